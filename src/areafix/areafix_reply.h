// What AreaFix says to a node: replies that grow line by line and are cut into numbered parts under
// AREAFIXMAXLINES, and the separate messages with the area list, the query, the unlinked areas, the help file
// and the node's configuration. Every finished message is handed to netmail routing.
#pragma once

#include <cstdint>
#include <memory>

#include "base/node_addr.h"
#include "config/config.h"
#include "message/message.h"

namespace tw {

struct AreafixReply {
  MailMessagePtr message;   // the part being composed
  char subject[72];         // base subject of every part
  std::uint32_t lines = 0;  // in the current part, continuation lines included
  std::int32_t part = 1;
  char reply_to[80] = {};  // the MSGID of the request answered: every part carries it as REPLY
  bool lost_line = false;  // memory ran out while a part was composed: no part with a gap in it is sent
};
using AreafixReplyPtr = std::unique_ptr<AreafixReply>;

// Where every message that AreaFix composes goes: netmail routing, unless a test has put a sink in its place
// (nullptr puts routing back). 1 go on, 0 the job must stop.
using AreafixSender = int (*)(MailMessage& message);
void areafix_set_sender(AreafixSender sender);
[[nodiscard]] int areafix_send(MailMessage& message);

// A private, generated netmail from from_name at origin to to_name at dest, dated now, with its addressing
// kludges and a MSGID of its own; reply_to, when not empty, is the MSGID of the request it answers. Nothing when
// memory runs out (the out-of-memory flag is then set).
AreafixReplyPtr reply_new(const char* from_name, const NodeAddr& origin, const char* to_name, const NodeAddr& dest,
                          const char* subject, const char* reply_to = "");
// Adds one formatted line (cut to 267 characters), first sending the part when it is full.
void reply_printf(AreafixReply& reply, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A command echo: text in a 30-column field, then the result; a longer text goes on a line of its own first.
void reply_item(AreafixReply& reply, const char* text, const char* result);
// Sends the current part under the base subject, or "<subject> (part n)" from the second part on. 0, sending
// nothing, once a line of the reply was lost for want of memory (the out-of-memory flag is set).
[[nodiscard]] int reply_send(AreafixReply& reply);
void reply_free(AreafixReplyPtr reply);

// The line limit in force: 0 for none; a limit below 10 counts as 10, so a reply never becomes one message per
// line.
std::uint32_t reply_max_lines();

constexpr int LIST_ALL = 1;
constexpr int LIST_QUERY = 2;
constexpr int LIST_UNLINKED = 3;

// Each goes from the sysop at origin (one of our AKAs) to to_name at the node's address; reply_to as for
// reply_new.
void send_area_list(int kind, const NodeAddr& origin, const char* to_name, const NodeEntry& node,
                    const char* reply_to = "");
void send_help_file(const NodeAddr& origin, const char* to_name, const NodeEntry& node, const char* reply_to = "");
void send_config_info(const NodeAddr& origin, const char* to_name, const NodeEntry& node, const char* reply_to = "");

// Average messages per day over the last (up to seven) whole days, or -1 when the area has no statistics.
long messages_per_day(const AreaEntry& area);

// 1 when letter (0: no group) is one of the group letters.
int group_in(char letter, const char* groups);

}  // namespace tw
