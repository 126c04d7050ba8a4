/*
 * Decides what becomes of one netmail message: a robot command or AreaFix takes it, a netmail area
 * stores it, a packet carries it to the next hop, or it ends as a bounce or in the BAD area.
 * handle_netmail runs netmail_steps, which completes the addresses, applies the remaps and then
 * chooses between import and routing. The message is edited in place, so each later step sees the
 * destination, name and text that earlier ones left. All steps share the configuration g_cfg, the
 * job state g_flags and the counters g_run; a failure travels up as 0, and running out of memory
 * also sets g_flags.out_of_memory.
 */
#include "netmail/netmail.h"

#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "areafix/areafix.h"
#include "base/files.h"
#include "base/log.h"
#include "base/patterns.h"
#include "base/process_state.h"
#include "base/text.h"
#include "base/version.h"
#include "config/config.h"
#include "mb/messagebase.h"
#include "message/message.h"
#include "netmail/attach.h"
#include "netmail/bounce.h"
#include "netmail/external.h"
#include "netmail/routing.h"
#include "nodelist/nodelist.h"
#include "outbound/packet_writer.h"
#include "platform/platform.h"
#include "toss/dispatch.h"

namespace tw {
namespace {

constexpr int EXTERNAL_STATUS_FATAL = 19;  // a status above this stops the job

// Addresses in "%lu" log lines.
unsigned long ul(unsigned value) { return value; }

// The length is tested first, so a text shorter than the prefix gives false.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Calls f for every line of text with its carriage return; a last piece without one counts too.
template <class F>
bool for_each_line(const std::string& text, F f) {
  // For "a\rb" f gets "a\r" and then "b"; an empty text never calls f. The views point into text,
  // so f must not keep them longer than text lives.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\r', start);
    end = end == std::string::npos ? text.size() : end + 1;
    // A false from f stops the walk and becomes the result, which is how change_destination learns
    // that a line could not be added.
    if (!f(std::string_view(text.data() + start, end - start))) return false;
    start = end;
  }
  return true;
}

// The text ends with a carriage return (or the zero byte of a packed message) so later lines start afresh.
int end_last_line(MailMessage& m) {
  // Chunks without used bytes are passed over, so the test below looks at the last real character.
  const TextChunk* last = nullptr;
  for (const TextChunk& chunk : m.text) {
    if (chunk.used > 0) last = &chunk;
  }
  // A message without text stays as it is. An added return would count as a blank line, and
  // is_empty_netmail would then no longer call the message empty.
  if (!last) return 1;
  const char c = last->data[last->used - 1];
  if (c == '\r' || c == '\0') return 1;
  return msg_add_text(m, "\r", 1);
}

// Empty: every line begins with the byte 1 (a text without lines is empty too).
bool is_empty_netmail(const MailMessage& m) {
  // Kept across chunks, because a line may begin in one chunk and end in the next. In "\x01PID:
  // x\r\r" the second return stands at a line start and is not the byte 1, so that text is not
  // empty.
  bool line_start = true;
  for (const TextChunk& chunk : m.text) {
    for (std::uint32_t i = 0; i < chunk.used; ++i) {
      const char c = chunk.data[i];
      if (line_start && c != '\x01') return false;
      line_start = c == '\r';
    }
  }
  return true;
}

// netmail_steps asks this before the name remaps and again after them, since a remap may have
// turned our mail into mail for another system.
bool is_for_us(const NodeAddr& address) { return config_find_aka(g_cfg, address) != nullptr; }

// The first area whose own AKA or one of whose links equals dest wins. Failing that, the first
// netmail area takes mail for our AKAs and, with CFG_NOROUTE during tossing, mail for others too.
// Null means that no area takes the message, and the caller chooses between BAD and routing.
AreaEntry* find_netmail_area(const NodeAddr& dest) {
  const std::vector<AreaEntry*>& areas = config_netmail_areas(g_cfg);
  // Without netmail areas this is null, so the fallback below also reports that there is no area.
  AreaEntry* first = areas.empty() ? nullptr : areas.front();
  for (AreaEntry* area : areas) {
    if (area->aka && node_equal(area->aka->address, dest)) return area;
    for (const AreaLink& link : area->links) {
      if (node_equal(link.address, dest)) return area;
    }
  }
  if (is_for_us(dest) || (g_flags.tossing && (g_cfg.switches & CFG_NOROUTE))) return first;
  return nullptr;
}

// ROBOTNAME: 1 when the message goes on to the next step; 0 when it is done, with the handler's answer in result.
int run_robot(MailMessage& m, int& result) {
  for (const RobotNameEntry& robot : g_cfg.robot_names) {
    // Just the first matching entry runs its command; the loop returns on every path after it.
    if (!wildcard_match(robot.name_pattern, m.to)) continue;
    std::string command;
    const int status = run_external_command(m, robot.command, command);
    // Tested before the status, so that lack of memory ends the job whatever status came back.
    if (g_flags.out_of_memory) {
      result = 0;
      return 0;
    }
    // The command has dealt with the message. The job goes on with result 1, while the returned 0
    // keeps netmail_steps from importing or routing it.
    if (status == 0) {
      result = 1;
      return 0;
    }
    // Status 20 and above end the job. Statuses 1 to 19 reach the return of 1 below, and the
    // message is handled as if no robot had matched.
    if (status > EXTERNAL_STATUS_FATAL) {
      log_message(1, LOG_ERROR, "External command \"%s\" failed with error %lu, exiting...", command.c_str(),
                  static_cast<unsigned long>(status));
      result = 0;
      return 0;
    }
    return 1;
  }
  return 1;
}

// An empty message that is killed still counts as success, and only a failing import or a failing
// receipt gives 0.
int import_netmail(MailMessage& m, AreaEntry& area) {
  // "Re: Re^2: Plans" becomes "Plans" before the message is stored.
  if (g_cfg.switches & CFG_STRIPRE) {
    const std::string stripped = strip_re(m.subject);
    copy_bounded(m.subject, stripped);
  }
  if (!(g_cfg.switches & CFG_IMPORTEMPTYNETMAIL) && is_empty_netmail(m)) {
    log_message(4, LOG_TRAFFIC, "Killed empty netmail from %s at %s", m.from, node_to_string(m.orig).c_str());
  } else {
    if (g_flags.scanning) log_message(3, LOG_TRAFFIC, "Importing message");
    ++area.run_messages;
    // Without a format nothing is stored, yet run_messages has counted the message and the
    // function goes on to the receipt.
    if (area.format) {
      ++g_run.imported;
      // Private and Local become Private and Sent. This has to happen before import_message so
      // that the stored message carries the new bits.
      m.attributes = static_cast<std::uint16_t>((m.attributes | MSG_SENT) & ~MSG_LOCAL);
      if (!area.format->import_message(m, area).ok()) return 0;
    }
  }
  // The receipt comes after the import, so the sender gets none when storing failed.
  if ((m.attributes & MSG_RECEIPTREQ) && (g_cfg.switches & CFG_ANSWERRECEIPT) && !send_receipt(m)) return 0;
  return 1;
}

// The text of the loopmail copy: the kludge lines, made visible with '@'.
std::string visible_kludges(const MailMessage& m) {
  std::string out;
  // Lines of the body are dropped: "Hi\r\x01Via x\r" gives "@Via x\r".
  for_each_line(msg_text(m), [&](std::string_view line) {
    if (!line.empty() && line[0] == '\x01') {
      out += '@';
      out.append(line.substr(1));
    }
    return true;
  });
  return out;
}

// LOOPMODE LOG+BAD: a copy of the looping message, kludges only, goes to the BAD area.
int set_aside_loopmail(const MailMessage& m) {
  // A separate message is filled, because the original continues on its route with its full text
  // after this.
  MailMessagePtr copy = msg_new();
  if (!copy) return 0;
  copy->orig = m.orig;
  copy->dest = m.dest;
  copy->pkt_orig = m.pkt_orig;
  copy->pkt_dest = m.pkt_dest;
  copy_bounded(copy->to, m.to);
  copy_bounded(copy->from, m.from);
  copy_bounded(copy->subject, m.subject);
  copy_bounded(copy->date, m.date);
  copy_bounded(copy->msgid, m.msgid);
  copy_bounded(copy->reply, m.reply);
  copy->attributes = m.attributes;
  copy->cost = m.cost;
  copy->flavour = m.flavour;
  copy->rescanned = m.rescanned;
  copy->unchecked = m.unchecked;
  copy->generated = m.generated;
  const std::string text = visible_kludges(m);
  if (!msg_add_text(*copy, text.data(), text.size())) return 0;
  // The original may still be routed and counted in g_run.routed, so one looping message can raise
  // both counters.
  ++g_run.bad;
  return move_to_bad_area(*copy, "Possible loopmail");
}

// The line goes at the end of the text, so the Via lines of successive systems stand in the order
// of travel. A 0 means that it could not be added.
int add_via_line(MailMessage& m, const AkaEntry& aka) {
  std::tm tm{};
  platform().local_time(platform().now(), tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as 202601; 11:53:04 on the
  // first of that month gives "@20260101.115304".
  const std::string line =
      str_printf("\x01Via %s @%04u%02u%02u.%02u%02u%02u %s/%s %s    \r", node_to_string(aka.address).c_str(),
                 static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                 static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                 static_cast<unsigned>(tm.tm_sec), PROGRAM_NAME, PLATFORM_NAME, PROGRAM_VERSION);
  return msg_add_line(m, line);
}

// Both a format and a lookup must be present. bounce_reason calls through g_cfg.nodelist_format
// only after this has returned true.
bool nodelist_open() { return g_cfg.nodelist_format && nodelist_lookup(); }

// An empty list matches nothing: without BOUNCE patterns the nodelist is not asked, and without
// file-attach patterns a file-attach outside a scan is refused.
bool matches_any(const List<PatternEntry>& patterns, const NodeAddr& address) {
  for (const PatternEntry& p : patterns) {
    if (pattern_match(p.pattern, address)) return true;
  }
  return false;
}

// A point of one of our (non-point) AKAs that is not configured as a node.
bool is_unknown_point(const NodeAddr& dest) {
  // With the AKA 2:280/1 and only point 5 configured, 2:280/1.6 has the boss 2:280/1.0 and counts
  // as unknown, while 2:280/1.5 is found here and does not.
  if (dest.point == 0 || config_find_node(g_cfg, dest)) return false;
  NodeAddr boss = dest;
  boss.point = 0;
  for (const AkaEntry& aka : g_cfg.akas) {
    if (aka.address.point == 0 && node_equal(boss, aka.address)) return true;
  }
  return false;
}

// Serves both refusals in route_netmail: no pattern allows the destination, or
// route_attached_files declined. The result is that of send_bounce, so a bounce that went out ends
// the message without ending the job.
int bounce_file_attach(const MailMessage& m) {
  log_message(3, LOG_PROBLEM, "Refused to route file-attach from %lu:%lu/%lu.%lu to %lu:%lu/%lu.%lu", ul(m.orig.zone),
              ul(m.orig.net), ul(m.orig.node), ul(m.orig.point), ul(m.dest.zone), ul(m.dest.net), ul(m.dest.node),
              ul(m.dest.point));
  const std::string reason = str_printf(
      "Warning! Your message has been bounced because routing of file-attaches to %u:%u/%u.%u is not allowed.\r\r",
      m.dest.zone, m.dest.net, m.dest.node, m.dest.point);
  return send_bounce(m, reason.c_str());
}

// The flavour that the message's attributes ask for.
unsigned wanted_flavour(const MailMessage& m) {
  // The later test wins, so Crash together with Hold gives Hold. Direct is chosen for a
  // file-attach only when neither bit has changed the flavour.
  unsigned flavour = FLAVOUR_NORMAL;
  if (m.attributes & MSG_CRASH) flavour = FLAVOUR_CRASH;
  if (m.attributes & MSG_HOLD) flavour = FLAVOUR_HOLD;
  if ((m.attributes & MSG_FILEATTACH) && !(g_cfg.switches & CFG_NODIRECTATTACH) && flavour == FLAVOUR_NORMAL)
    flavour = FLAVOUR_DIRECT;
  return flavour;
}

// Where the message goes next: through the route for normal mail, else straight to dest; the flavour as the
// CHANGE lines make it. Direct and crash mail cannot go to a point, so it goes to the point's boss.
NodeAddr next_hop(const NodeAddr& dest, const RouteEntry& route, unsigned& flavour) {
  NodeAddr next = dest;
  if (flavour == FLAVOUR_NORMAL) {
    log_message(6, LOG_DEBUG, "Uses this route statement: ROUTE \"%s\" \"%s\" \"%s\"",
                pattern_format(route.pattern).c_str(), pattern_format_dest(route.via).c_str(),
                node_to_string(route.aka->address).c_str());
    pattern_resolve(route.via, dest, next);
  }
  // CHANGE lines are matched against the next hop, not the final destination: mail for 2:5020/7
  // routed through 2:280/2 is looked up as 2:280/2. A new flavour does not undo the routing, so
  // next stays that hop.
  const unsigned changed = change_flavour(next, flavour);
  if (changed != flavour) {
    log_message(4, LOG_TRAFFIC, "Changed priority for netmail to %lu:%lu/%lu.%lu from %s to %s", ul(next.zone),
                ul(next.net), ul(next.node), ul(next.point), route_flavour_name(flavour), route_flavour_name(changed));
    flavour = changed;
  }
  // Follows the CHANGE step because that step can turn other mail into direct or crash mail. Crash
  // for 2:5020/7.3 goes to 2:5020/7.0; Hold keeps the point.
  if (next.point != 0 && (flavour == FLAVOUR_DIRECT || flavour == FLAVOUR_CRASH)) {
    next.point = 0;
    log_message(4, LOG_TRAFFIC, "Cannot send %s to a point, sending to %lu:%lu/%lu.%lu instead",
                route_flavour_name(flavour), ul(next.zone), ul(next.net), ul(next.node), ul(next.point));
  }
  return next;
}

// Why the message must bounce instead of going on, logged; empty when it may go on. Only mail that a person
// wrote bounces: a destination the nodelist does not know (for BOUNCE patterns), a point of ours that is no
// configured node (BOUNCEPOINTS).
std::string bounce_reason(const MailMessage& m, const NodeAddr& dest) {
  if (m.generated) return {};
  if (nodelist_open() && matches_any(g_cfg.bounce_patterns, dest)) {
    // The nodelist is asked about the boss, so mail to 2:5020/7.4 passes when 2:5020/7 is listed.
    NodeAddr boss = dest;
    boss.point = 0;
    if (!g_cfg.nodelist_format->node_exists(boss)) {
      log_message(3, LOG_PROBLEM, "Bounced message from %u:%u/%u.%u to %u:%u/%u.%u -- not in nodelist", m.orig.zone,
                  m.orig.net, m.orig.node, m.orig.point, dest.zone, dest.net, dest.node, dest.point);
      return str_printf(
          "Warning! Your message has been bounced because the node %u:%u/%u doesn't exist in the nodelist.\r\r",
          dest.zone, dest.net, dest.node);
    }
  }
  // This check needs no nodelist and no BOUNCE pattern; the switch alone turns it on.
  if ((g_cfg.switches & CFG_BOUNCEPOINTS) && is_unknown_point(dest)) {
    log_message(3, LOG_PROBLEM, "Bounced message from %u:%u/%u.%u to %u:%u/%u.%u -- unknown point", m.orig.zone,
                m.orig.net, m.orig.node, m.orig.point, dest.zone, dest.net, dest.node, dest.point);
    return str_printf("Warning! Your message has been bounced because the point %u:%u/%u.%u doesn't exist.\r\r",
                      dest.zone, dest.net, dest.node, dest.point);
  }
  return {};
}

// Writes the message into the packet for next, with our Via line, and answers an audit request when tossing.
int send_routed(MailMessage& m, const NodeAddr& dest, const NodeAddr& next, unsigned flavour, const AkaEntry& aka) {
  // The Via line must be in the text before write_netmail puts the message into the packet.
  if (!add_via_line(m, aka)) return 0;
  if (flavour == FLAVOUR_NORMAL)
    log_message(5, LOG_TRAFFIC, "Routing message to %lu:%lu/%lu.%lu via %lu:%lu/%lu.%lu", ul(dest.zone), ul(dest.net),
                ul(dest.node), ul(dest.point), ul(next.zone), ul(next.net), ul(next.node), ul(next.point));
  else
    log_message(5, LOG_TRAFFIC, "Sending message directly to %lu:%lu/%lu.%lu", ul(next.zone), ul(next.net),
                ul(next.node), ul(next.point));
  // write_netmail has no flavour parameter, so the final flavour is put into the message first.
  m.flavour = static_cast<std::uint8_t>(flavour);
  if (!write_netmail(m, next, aka).ok()) return 0;
  // The audit is sent only after the message has been written, so it does not announce a delivery
  // that failed.
  if ((m.attributes & MSG_AUDITREQ) && (g_cfg.switches & CFG_ANSWERAUDIT) && g_flags.tossing && !send_audit(m))
    return 0;
  ++g_run.routed;
  return 1;
}

int route_netmail(MailMessage& m) {
  // Kept as the final destination for the log lines and checks below, while next holds the system
  // that gets the packet.
  const NodeAddr dest = m.dest;
  // Every other bit is cleared, for example Local and KillSent, which have no meaning for the next
  // system.
  m.attributes &= MSG_PRIVATE | MSG_CRASH | MSG_FILEATTACH | MSG_HOLD | MSG_RECEIPTREQ | MSG_ISRECEIPT | MSG_AUDITREQ;
  // Mail in transit does not keep the sender's wish for a direct or held delivery.
  if (g_flags.tossing) m.attributes &= static_cast<std::uint16_t>(~(MSG_CRASH | MSG_HOLD));
  // Must follow the clearing above: tossed crash mail has lost its bit by now, comes out as Normal
  // and takes the route.
  unsigned flavour = wanted_flavour(m);

  // Crash and held mail need a route too, although they do not follow its via, because the route's
  // AKA is used for the Via line and the packet.
  const RouteEntry* route = find_route(dest);
  if (!route) {
    log_message(1, LOG_PROBLEM, "No routing configured for %lu:%lu/%lu.%lu - message lost", ul(dest.zone), ul(dest.net),
                ul(dest.node), ul(dest.point));
    ++g_run.bad;
    return move_to_bad_area(m, "No routing for destination node");
  }
  const NodeAddr next = next_hop(dest, *route, flavour);

  // A loop is reported but does not stop the message. The test has to come before send_routed adds
  // our own Via line, which would look like a sign of an earlier pass.
  if (g_cfg.loop_mode != LOOP_IGNORE && !g_flags.scanning && shows_loop(m)) {
    log_message(1, LOG_PROBLEM, "Possible loopmail detected: Received from %lu:%lu/%lu.%lu, to %lu:%lu/%lu.%lu",
                ul(m.pkt_orig.zone), ul(m.pkt_orig.net), ul(m.pkt_orig.node), ul(m.pkt_orig.point), ul(dest.zone),
                ul(dest.net), ul(dest.node), ul(dest.point));
    if (g_cfg.loop_mode == LOOP_LOG_BAD && !set_aside_loopmail(m)) return 0;
  }

  // An empty string means no bounce, so each reason that bounce_reason gives has to contain text.
  if (const std::string reason = bounce_reason(m, dest); !reason.empty()) return send_bounce(m, reason.c_str());

  if (m.attributes & MSG_FILEATTACH) {
    log_message(6, LOG_DEBUG, "Netmail is fileattach");
    // Scanned mail skips the pattern test, but route_attached_files can still refuse it below.
    if (!g_flags.scanning && !matches_any(g_cfg.file_attach_patterns, dest)) return bounce_file_attach(m);
    // The files are settled before the message is written, so a refusal leads to a bounce and not
    // to a packet without its attachment.
    const int attached = route_attached_files(m, next, flavour);
    if (attached == ATTACH_FAILED) return 0;
    if (attached == ATTACH_REFUSED) return bounce_file_attach(m);
  }
  return send_routed(m, dest, next, flavour, *route->aka);
}

int netmail_steps(MailMessage& m) {
  // Zones are filled in before any pattern or AKA is compared: 0:280/1 in a packet for zone 2
  // becomes 2:280/1 and is then recognised as ours.
  if (m.dest.zone == 0) m.dest.zone = m.pkt_dest.zone;
  if (m.orig.zone == 0) m.orig.zone = m.pkt_orig.zone;
  if (!end_last_line(m)) return 0;

  // Runs before the test for our own addresses, so it can move mail away from this system as well
  // as to it. The break lets one entry apply, and the new address is not remapped again.
  for (const RemapNodeEntry& remap : g_cfg.remap_nodes) {
    if (!pattern_match(remap.pattern, m.dest)) continue;
    // A copy, because change_destination overwrites m.dest and the log line needs both addresses.
    const NodeAddr old = m.dest;
    NodeAddr to;
    pattern_resolve(remap.dest, old, to);
    if (!change_destination(m, to, "*")) return 0;
    log_message(4, LOG_TRAFFIC, "Remapped message to %lu:%lu/%lu.%lu to %lu:%lu/%lu.%lu", ul(old.zone), ul(old.net),
                ul(old.node), ul(old.point), ul(to.zone), ul(to.net), ul(to.node), ul(to.point));
    break;
  }

  if (is_for_us(m.dest)) {
    int result = 1;
    // result has a meaning only when run_robot returns 0.
    if (!run_robot(m, result)) return result;
    // Mail that this system wrote is not handed to AreaFix even when its addressee bears an
    // AreaFix name; it goes on as ordinary mail.
    if (!m.generated) {
      for (const AreafixNameEntry& name : g_cfg.areafix_names) {
        if (!str_ieq(name.name, m.to)) continue;
        if (!areafix_handle(m)) return 0;
        // Without this switch the request ends here. With it the message goes on to the remaps and
        // the import, and the break keeps a second matching name from handling it twice.
        if (!(g_cfg.switches & CFG_IMPORTAREAFIX)) return 1;
        break;
      }
    }
    // Comes after the robots and AreaFix, which therefore see the original addressee. The first
    // matching entry is the one that applies.
    for (const RemapEntry& remap : g_cfg.remaps) {
      if (!wildcard_match(remap.name_pattern, m.to)) continue;
      // A copy, because change_destination writes the new name into m.to.
      const std::string old_name = m.to;
      NodeAddr to;
      pattern_resolve(remap.dest, m.dest, to);
      if (!change_destination(m, to, remap.new_name)) return 0;
      log_message(4, LOG_TRAFFIC, "Remapped message to %s to %s at %lu:%lu/%lu.%lu", old_name.c_str(), m.to,
                  ul(to.zone), ul(to.net), ul(to.node), ul(to.point));
      break;
    }
  }

  // Uses the destination as the remaps left it, so mail once meant for us can fall through to
  // route_netmail.
  if (AreaEntry* area = find_netmail_area(m.dest)) return import_netmail(m, *area);
  if (is_for_us(m.dest)) {
    // Mail for this system is never routed away, even when there is nowhere to store it.
    log_message(1, LOG_PROBLEM, "No netmail area configured for %s", node_to_string(m.dest).c_str());
    ++g_run.bad;
    return move_to_bad_area(m, "No netmail area");
  }
  return route_netmail(m);
}

}  // namespace

int change_destination(MailMessage& m, const NodeAddr& address, const char* name) {
  try {
    // The whole text is saved first, because it is rebuilt from nothing: new addressing kludges,
    // then the old lines without their former ones, then the remap note.
    const std::string old = msg_text(m);
    m.text.clear();
    m.dest = address;
    if (std::strcmp(name, "*") != 0) copy_bounded(m.to, name);
    if (!msg_add_addressing(m, (g_cfg.switches & CFG_FORCEINTL) != 0)) return 0;
    const bool kept = for_each_line(old, [&](std::string_view line) {
      // A line of up to five bytes is kept whatever it says. FMPT stands in a literal of its own
      // because F is a hex digit and would be read as part of the \x escape.
      if (line.size() > 5 && (starts_with(line, "\x01INTL") ||
                              starts_with(line,
                                          "\x01"
                                          "FMPT") ||
                              starts_with(line, "\x01TOPT")))
        return true;
      return msg_add_line(m, line) != 0;
    });
    if (!kept) return 0;
    // No route is no error here: the message only lacks the note. With a route through 2:280/1 the
    // line reads "Remapped to 1:100/1.3 at 2:280/1.0".
    if (const RouteEntry* route = find_route(address)) {
      const NodeAddr& aka = route->aka->address;
      const std::string line = str_printf("\x01Remapped to %u:%u/%u.%u at %u:%u/%u.%u\r", address.zone, address.net,
                                          address.node, address.point, aka.zone, aka.net, aka.node, aka.point);
      if (!msg_add_line(m, line)) return 0;
    }
  } catch (const std::bad_alloc&) {
    // The text may be only partly rebuilt at this point, and the 0 keeps callers from going on
    // with it.
    g_flags.out_of_memory = 1;
    return 0;
  }
  return 1;
}

// An allocation failure in any step becomes a flag and a 0 here, so the steps need no handling of
// their own. Other exceptions pass through.
int handle_netmail(MailMessage& m) {
  try {
    return netmail_steps(m);
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return 0;
  }
}

}  // namespace tw
