// MailMessage: the one in-memory form of a message that every path of the program passes around, with its
// body in 10,000-byte chunks, its kludge values, and its SEEN-BY set and PATH lines (seenby.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "base/list.h"
#include "base/node_addr.h"
#include "message/seenby.h"

namespace tw {

constexpr std::uint32_t TEXT_CHUNK_SIZE = 10000;

struct TextChunk {
  TextChunk() {}  // the bytes are not cleared: only used counts
  std::uint32_t used = 0;
  char data[TEXT_CHUNK_SIZE];
};

// Attribute bits of the message header.
constexpr std::uint16_t MSG_PRIVATE = 0x0001;
constexpr std::uint16_t MSG_CRASH = 0x0002;
constexpr std::uint16_t MSG_RECEIVED = 0x0004;
constexpr std::uint16_t MSG_SENT = 0x0008;
constexpr std::uint16_t MSG_FILEATTACH = 0x0010;
constexpr std::uint16_t MSG_INTRANSIT = 0x0020;
constexpr std::uint16_t MSG_ORPHAN = 0x0040;
constexpr std::uint16_t MSG_KILLSENT = 0x0080;
constexpr std::uint16_t MSG_LOCAL = 0x0100;
constexpr std::uint16_t MSG_HOLD = 0x0200;
constexpr std::uint16_t MSG_FILEREQUEST = 0x0800;
constexpr std::uint16_t MSG_RECEIPTREQ = 0x1000;
constexpr std::uint16_t MSG_ISRECEIPT = 0x2000;
constexpr std::uint16_t MSG_AUDITREQ = 0x4000;
constexpr std::uint16_t MSG_FILEUPDATEREQ = 0x8000;

struct MailMessage {
  std::uint32_t number = 0;  // within its messagebase area when read from one; else 0
  NodeAddr orig;
  NodeAddr dest;
  NodeAddr pkt_orig;  // tossing only
  NodeAddr pkt_dest;
  char area[80];  // as long as a configured tag; empty for netmail: that makes a message netmail everywhere
  char to[36];
  char from[36];
  char subject[72];
  char date[20];
  char msgid[80];
  char reply[80];
  std::uint16_t attributes = 0;
  std::uint16_t cost = 0;
  std::uint8_t flavour = 0;
  int rescanned = 0;
  int unchecked = 0;   // tossed without security checks: echomail access checks are skipped
  int generated = 0;   // composed by the program itself (bounces, receipts, AreaFix replies)
  int empty_area = 0;  // came with an "AREA:" line that named no tag: not netmail, yet no echo either
  List<TextChunk> text;
  SeenBySet seenby;
  List<PathBlock> path;
};

using MailMessagePtr = std::unique_ptr<MailMessage>;

// A zeroed message, or nothing when memory runs out (the out-of-memory flag is then set).
MailMessagePtr msg_new();
// Frees the chunks of the three lists and the record (letting the pointer go does the same).
void msg_free(MailMessagePtr message);
// Empty again for the next message; the number stays.
void msg_reset(MailMessage& message);
// Appends raw bytes to the body; a piece of up to 10,000 bytes never splits across chunks. 0 when memory ran
// out (what was appended before stays).
[[nodiscard]] int msg_add_text(MailMessage& message, const char* bytes, std::size_t length);
// Adds one line (normally ending with a carriage return): SEEN-BY and PATH of echomail go to their sets,
// kludges are recognised, everything else goes to the body. 0 when memory ran out.
[[nodiscard]] int msg_add_line(MailMessage& message, std::string_view line);
// The program's TID kludge line.
[[nodiscard]] int msg_add_tid(MailMessage& message);
// FMPT, TOPT and INTL as the addresses need them; force_intl (the FORCEINTL switch) adds INTL also within a zone.
[[nodiscard]] int msg_add_addressing(MailMessage& message, bool force_intl);
// The MSGID of a message the program writes itself, "<origin> <8 hex digits>" with a serial that never repeats,
// and a REPLY with reply_to when that is not empty (the MSGID of the message answered). 0 when memory ran out.
[[nodiscard]] int msg_add_msgid(MailMessage& message, const char* reply_to);
// "dd Mon yy  hh:mm:ss" in local time, into at least 20 bytes.
void format_msg_date(std::time_t time, char* text);

// Bytes of body text (the sum of the chunks' used counts).
std::uint32_t msg_text_size(const MailMessage& message);
// The whole body as one string.
std::string msg_text(const MailMessage& message);

}  // namespace tw
