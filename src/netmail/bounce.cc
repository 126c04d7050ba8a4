/*
 * Composes the automatic answers to a netmail. Each public function first looks up the route back
 * to m.orig; without one it logs a line and returns 1 with nothing composed. With a route, the
 * matching compose function runs inside guarded, starts from new_reply, appends its text and ends
 * in send. A failed building step comes back to the caller as 0, while send gives 1 whatever
 * routing answered.
 */
#include "netmail/bounce.h"

#include <new>
#include <string>

#include "base/log.h"
#include "base/patterns.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "message/message.h"
#include "netmail/netmail.h"
#include "netmail/routing.h"
#include "platform/platform.h"

namespace tw {
namespace {

// A reply to the sender of m from the AKA of route, with its addressing kludges and TID.
MailMessagePtr new_reply(const MailMessage& m, const RouteEntry& route, const char* subject, std::uint16_t attributes) {
  // A null result stands for a failure at any step below, so callers need just one check before
  // they add text.
  MailMessagePtr reply = msg_new();
  if (!reply) return nullptr;
  reply->dest = m.orig;
  // The reply comes from the AKA of the route that leads back to the sender, not from the address
  // the message was written to.
  reply->orig = route.aka->address;
  copy_bounded(reply->to, m.from);
  copy_bounded(reply->from, g_cfg.sysop);
  copy_bounded(reply->subject, subject);
  reply->attributes = attributes;
  format_msg_date(platform().now(), reply->date);
  // Routing treats generated mail differently: it skips the check on points, so a bounce to an
  // unknown point is not bounced in its turn.
  reply->generated = 1;
  if (!msg_add_addressing(*reply, (g_cfg.switches & CFG_FORCEINTL) != 0)) return nullptr;
  // A reader shows the answer under the message it answers.
  if (!msg_add_msgid(*reply, m.msgid)) return nullptr;
  if ((g_cfg.switches & CFG_ADDTID) && !msg_add_tid(*reply)) return nullptr;
  return reply;
}

// Routes the reply; its own fate does not concern the message it answers, but a reply that could not be sent
// leaves the job not done.
int send(MailMessagePtr reply) {
  if (!handle_netmail(*reply)) g_flags.job_incomplete = 1;  // not every failure there sets a flag
  msg_free(std::move(reply));
  return 1;
}

// Point 0 is written out too: 2:280/9 gives "2:280/9.0", where node_to_string in the log lines
// leaves the point off.
std::string address_4d(const NodeAddr& a) { return str_printf("%u:%u/%u.%u", a.zone, a.net, a.node, a.point); }

int compose_bounce(const MailMessage& m, const RouteEntry& route, const char* reason) {
  MailMessagePtr reply = new_reply(m, route, "Bounced message", MSG_PRIVATE);
  if (!reply) return 0;
  const bool header_only = (g_cfg.switches & CFG_BOUNCEHEADERONLY) != 0;
  std::string block = header_only ? "This is the header of the message that was bounced:\r\r"
                                  : "This is the message that was bounced:\r\r";
  // The name is padded and cut to exactly 40 characters, so the addresses of this line and the
  // next start in the same column: "Alice" is followed by 35 blanks of padding, "Bob" by 37.
  block += str_printf("From: %-40.40s (%s)\r", m.from, address_4d(m.orig).c_str());
  block += str_printf("  To: %-40.40s (%s)\r", m.to, address_4d(m.dest).c_str());
  block += str_printf("Subj: %s\r", m.subject);
  block += str_printf("Date: %s\r\r", m.date);
  // The reason brings its own line ends; the block follows it directly.
  if (!msg_add_line(*reply, reason) || !msg_add_line(*reply, block)) return 0;
  if (!header_only) {
    // The kludges of the bounced message become visible lines.
    std::string text = msg_text(m);
    // This changes a copy of the text, not m. Left as they are, the 0x01 bytes would make the old
    // kludges, such as MSGID, count as kludges of the reply.
    for (char& c : text) {
      if (c == '\x01') c = '@';
    }
    if (!msg_add_text(*reply, text.data(), text.size())) return 0;
  }
  return send(std::move(reply));
}

// Of the three replies, only this one carries MSG_ISRECEIPT beside MSG_PRIVATE.
int compose_receipt(const MailMessage& m, const RouteEntry& route) {
  MailMessagePtr reply = new_reply(m, route, "Receipt", MSG_PRIVATE | MSG_ISRECEIPT);
  if (!reply) return 0;
  const std::string body = str_printf(
      "Your message to %s dated %s with the subject \"%s\" has reached its final destination. This message "
      "doesn't mean that the message has been read, it just tells you that it has arrived at this system.\r\r",
      m.to, m.date, m.subject);
  if (!msg_add_line(*reply, body)) return 0;
  return send(std::move(reply));
}

// Two routes are at work here: route leads back to the sender and supplies the AKA, while onward,
// looked up for m.dest, only decides what the text says.
int compose_audit(const MailMessage& m, const RouteEntry& route) {
  MailMessagePtr reply = new_reply(m, route, "Audit", MSG_PRIVATE);
  if (!reply) return 0;
  std::string body;
  if (const RouteEntry* onward = find_route(m.dest)) {
    // The next hop is worked out from the via of the route together with the destination, so it
    // can differ between messages that share a route.
    NodeAddr next;
    pattern_resolve(onward->via, m.dest, next);
    body = str_printf(
        "Your message to %s dated %s with the subject \"%s\" has just been routed to %u:%u/%u.%u by "
        "this system.\r\r",
        m.to, m.date, m.subject, next.zone, next.net, next.node, next.point);
  } else {
    body = str_printf(
        "Your message to %s dated %s with the subject \"%s\" could not be routed since no routing "
        "for %u:%u/%u.%u was configured at this system. Message lost! \r\r",
        m.to, m.date, m.subject, m.dest.zone, m.dest.net, m.dest.node, m.dest.point);
  }
  if (!msg_add_line(*reply, body)) return 0;
  return send(std::move(reply));
}

// Replies are built in strings; running out of memory there stops the job like any other shortage.
template <class F>
int guarded(F compose) {
  // Only std::bad_alloc becomes a 0; another exception would pass through to the caller.
  try {
    return compose();
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return 0;
  }
}

}  // namespace

int send_bounce(const MailMessage& m, const char* reason) {
  const RouteEntry* route = find_route(m.orig);
  if (!route) {
    log_message(1, LOG_PROBLEM, "Can't bounce message, no routing for %s", node_to_string(m.orig).c_str());
    return 1;
  }
  // Capturing by reference is sound because guarded calls the lambda before it returns.
  return guarded([&] { return compose_bounce(m, *route, reason); });
}

int send_receipt(const MailMessage& m) {
  log_message(4, LOG_TRAFFIC, "Answering to a receipt request");
  const RouteEntry* route = find_route(m.orig);
  if (!route) {
    log_message(1, LOG_PROBLEM, "Can't send receipt, no routing for %s", node_to_string(m.orig).c_str());
    return 1;
  }
  return guarded([&] { return compose_receipt(m, *route); });
}

// Only a missing route back to the sender ends this early. A missing route to m.dest is found
// later, in compose_audit, and still produces a reply.
int send_audit(const MailMessage& m) {
  log_message(4, LOG_TRAFFIC, "Answering to an audit request");
  const RouteEntry* route = find_route(m.orig);
  if (!route) {
    log_message(1, LOG_PROBLEM, "Can't send  receipt, no routing for %s", node_to_string(m.orig).c_str());
    return 1;
  }
  return guarded([&] { return compose_audit(m, *route); });
}

}  // namespace tw
