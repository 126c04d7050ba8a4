// The "MSG" messagebase: one directory per area and one FTS-1 message file "<number>.msg" per message, with the
// highwater mark of the last scan kept in 1.msg. These are the format's five hooks and its header record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "mb/messagebase.h"

namespace tw {

struct MailMessage;

constexpr std::size_t MSG_HEADER_SIZE = 190;

// The header at the start of every message file. Texts are zero-terminated and zero-filled in the file; a text
// that fills its whole field there is cut by one character here.
struct MsgHeader {
  char from[36] = {};
  char to[36] = {};
  char subject[72] = {};
  char date[20] = {};
  std::uint16_t times_read = 0;
  std::uint16_t dest_node = 0;
  std::uint16_t orig_node = 0;
  std::uint16_t cost = 0;
  std::uint16_t orig_net = 0;
  std::uint16_t dest_net = 0;
  std::uint16_t dest_zone = 0;
  std::uint16_t orig_zone = 0;
  std::uint16_t dest_point = 0;
  std::uint16_t orig_point = 0;
  std::uint16_t reply_to = 0;  // in 1.msg: the highwater mark
  std::uint16_t attributes = 0;
  std::uint16_t next_reply = 0;
};

void msg_header_decode(const unsigned char* raw, MsgHeader& header);  // MSG_HEADER_SIZE bytes
void msg_header_encode(const MsgHeader& header, unsigned char* raw);  // MSG_HEADER_SIZE bytes
// The header fields a stored message takes from m; only netmail keeps its addresses.
void header_from_message(const MailMessage& m, MsgHeader& h);

// Empties the per-area state; 1.
[[nodiscard]] int msg_before_run();
// After a completed job, with MSG_HIGHWATER, stores the highwater marks that scans moved; always drops the
// per-area state.
void msg_after_run(int success);
// Stores the message as the next number of the area; on failure, after logging the cause, REFUSED when the
// area has no free number left, else why the area could not be read or the message written.
[[nodiscard]] Result msg_import_message(MailMessage& message, AreaEntry& area);
// Hands the local, unsent messages to handler and marks each one it accepted as sent. 0 when the handler
// stopped, the user broke off, or marking failed.
[[nodiscard]] int msg_scan_area(AreaEntry& area, const MessageHandler& handler);
// Hands the messages numbered from highest - count + 1 (all when count is 0) to handler, marked RESCANNED,
// without marking anything. 0 when the handler stopped or the user broke off.
[[nodiscard]] int msg_rescan_area(AreaEntry& area, long count, const MessageHandler& handler);
// Deletes the message files that KEEPDAYS and KEEPNUM take away; numbers are never changed. A message's
// arrival is its file's modification time: the file is written once when the message is stored and later
// only to mark it, so that time is never before the arrival. The header's date is the sender's and may be
// years old for mail that arrived today. A highwater mark above the highest remaining message is lowered
// first. 0 after logging why the area could not be purged.
[[nodiscard]] int msg_purge_area(AreaEntry& area, const PurgeRules& rules, PurgeCounts& counts);

}  // namespace tw
