// How a MailMessage becomes a JAM message and back: kludges to subfields, attribute bits through the flags
// table, addresses, and JAM's local-time dates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "base/node_addr.h"
#include "config/config.h"
#include "mb/jam_files.h"
#include "message/message.h"

namespace tw {

// A FLAGS word with its JAM and FTS-1 attribute bits; a row without name has no FLAGS word, a row without FTS-1
// bits travels in the FLAGS kludge.
struct JamFlag {
  const char* name;
  std::uint32_t jam_bits;
  std::uint16_t fts_bits;
};
std::span<const JamFlag> jam_flags_table();

// FTS-1 attributes that a message read from a messagebase keeps (Private, Crash, FileAttached, HoldForPickup,
// FileRequest, ReturnReceiptRequest, IsReturnReceipt, AuditRequest).
constexpr std::uint16_t MSG_READ_ATTRIBUTES = 0x7A13;

// JAM dates count the local wall-clock time in seconds as if it were UTC. Each time is converted with the
// daylight-saving state in force at that time, so a summer date is not an hour off when written in winter.
std::uint32_t jam_local_time(std::time_t t);
// The local time in a date text (both forms of parse_fts_date); the current time when the text is not a date.
std::uint32_t jam_date_from_text(const char* text);
// "dd Mon yy  hh:mm:ss" of a stored JAM date, into at least 20 bytes.
void jam_format_date(std::uint32_t stored, char* text);

// The calendar time of a date text in the FTS-1 form ("dd Mon yy  hh:mm:ss") or the weekday form ("Www dd Mon yy
// hh:mm"), read as local time; the current time when the text is not a date.
std::time_t parse_fts_date(const char* text);
// "z:n/f.p@domain": the address part parsed plainly, the domain (at most 19 characters) into domain when it is
// not null (at least 20 bytes). 1 when the address parsed; address is left alone otherwise.
int parse_address_domain(std::string_view text, NodeAddr& address, char* domain);
// The address in the last parentheses of an origin line.
int parse_origin_address(std::string_view text, NodeAddr& address, char* domain);

// Builds the header (dates, CRCs, attribute, cost), the subfields and the text that remains once the kludges
// went into subfields. 0 only when memory ran out.
[[nodiscard]] int jam_build_message(const MailMessage& message, JamMsgHeader& header, JamSubfields& subfields,
                                    std::string& text);

// Fills a fresh message from a JAM message read from area: area tag, addresses, names, kludge lines, FLAGS,
// addressing kludges, TID or RESCANNED, then the text. full_attributes gets the FTS-1 attributes before they
// are cut to MSG_READ_ATTRIBUTES. 0 only when memory ran out.
[[nodiscard]] int jam_fill_message(const JamMsgHeader& header, const JamSubfields& subfields, std::string_view text,
                     const AreaEntry& area, MailMessage& message, std::uint16_t& full_attributes);

}  // namespace tw
