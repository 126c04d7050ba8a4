/*
 * Decides whether a message goes to echomail, to the bad area or to netmail. Netmail goes through
 * a handler set from outside, which has to be registered before the first such message comes.
 * Failures found here give 0, while the results of the handlers are passed on unchanged.
 */
#include "toss/dispatch.h"

#include <cstring>
#include <new>

#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "mb/messagebase.h"
#include "message/message.h"

namespace tw {
namespace {

NetmailHandler g_netmail_handler = nullptr;

}  // namespace

void set_netmail_handler(NetmailHandler handler) { g_netmail_handler = handler; }

int pass_to_netmail(MailMessage& message) {
  if (!g_netmail_handler) {
    log_message(1, LOG_ERROR, "No netmail handler for the message from %s", message.from);
    return 0;
  }
  return g_netmail_handler(message);
}

int HandleMessage(MailMessage& message) {
  log_message(6, LOG_DEBUG, "Is in HandleMessage()");
  if (g_flags.tossing) ++g_run.read;
  if (message.area[0]) return handle_echomail(message);
  // Has to come before netmail: with an empty tag the area name is empty as well, and the message
  // would pass for netmail.
  if (message.empty_area) {
    ++g_run.bad;
    return move_to_bad_area(message, "Empty area tag");
  }
  return pass_to_netmail(message);
}

int move_to_bad_area(MailMessage& m, const char* reason) {
  // The reader gives the kind BAD to the area tagged "BAD", so the index finds it; the walk is for areas made
  // otherwise, and for configurations without a BAD area.
  AreaEntry* bad = config_find_area(g_cfg, "BAD");
  if (bad && bad->kind != AREA_BAD) bad = nullptr;
  for (auto it = g_cfg.areas.begin(); !bad && it != g_cfg.areas.end(); ++it) {
    if (it->kind == AREA_BAD) bad = &*it;
  }
  if (!bad) {
    log_message(2, LOG_PROBLEM, "No BAD area configured, message lost");
    // Gives 1 although nothing was stored; 0 is kept for a failed allocation or import.
    return 1;
  }
  const NodeAddr& po = m.pkt_orig;
  const NodeAddr& pd = m.pkt_dest;
  std::string block;
  if (m.area[0] || m.empty_area)
    block = str_printf("AREA:%s\rPKTORIG:%u:%u/%u.%u\rPKTDEST:%u:%u/%u.%u\rERROR:%s\r", m.area, po.zone, po.net,
                       po.node, po.point, pd.zone, pd.net, pd.node, pd.point, reason);
  else
    block = str_printf("DEST:%u:%u/%u.%u\rORIG:%u:%u/%u.%u\rPKTORIG:%u:%u/%u.%u\rPKTDEST:%u:%u/%u.%u\rERROR:%s\r",
                       m.dest.zone, m.dest.net, m.dest.node, m.dest.point, m.orig.zone, m.orig.net, m.orig.node,
                       m.orig.point, po.zone, po.net, po.node, po.point, pd.zone, pd.net, pd.node, pd.point, reason);
  try {
    // The block is copied into the single chunk put before the text, so it is cut to what one
    // chunk holds.
    if (block.size() > TEXT_CHUNK_SIZE) block.resize(TEXT_CHUNK_SIZE);
    TextChunk& head = m.text.prepend();
    std::memcpy(head.data, block.data(), block.size());
    head.used = static_cast<std::uint32_t>(block.size());
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return 0;
  }
  if (bad->format && !bad->format->import_message(m, *bad).ok()) return 0;
  ++bad->run_messages;
  return 1;
}

// Returns a pointer into the subject itself. "Re: Re^2: Re[3]:Hi" loses 3, 5 and 6 characters in
// turn, with one space after each of the first two, and leaves "Hi". A count is a single
// character, so "Re^10: Hi" stays whole.
const char* strip_re(const char* subject) {
  for (;;) {
    if (str_istarts_with(subject, "Re:")) {
      subject += 3;
    } else if (str_istarts_with(subject, "Re^") && subject[3] != '\0' && subject[4] == ':') {
      subject += 5;
    } else if (str_istarts_with(subject, "Re[") && subject[3] != '\0' && subject[4] == ']' && subject[5] == ':') {
      subject += 6;
    } else {
      return subject;
    }
    if (*subject == ' ') ++subject;
  }
}

}  // namespace tw
