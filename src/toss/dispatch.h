// The dispatcher every message passes through, echomail handling, and the BAD area.
#pragma once

#include <string_view>

#include "base/list.h"
#include "base/node_addr.h"
#include "config/config.h"

namespace tw {

struct MailMessage;
struct PathBlock;

// 1 go on, 0 abort the job: echomail to handle_echomail, netmail to handle_netmail.
int HandleMessage(MailMessage& message);
// 0 only when memory ran out or a writer failed.
int handle_echomail(MailMessage& message);
// Puts the message, with an explanation block in front of its text, into the first BAD area. 1, or 0 when
// memory ran out or the BAD area could not store it. Without a BAD area the message is lost with a log line.
int move_to_bad_area(MailMessage& message, const char* reason);
// A new area for an unknown tag, appended to the configuration; nullptr when memory ran out.
AreaEntry* auto_add_area(const char* tag, const NodeAddr& origin, const NodeAddr& destination, int confirmed,
                         int keep_format);
// Appends address to the PATH lines unless it already ends them; 0 when memory ran out.
int add_own_path(List<PathBlock>& path, const NodeAddr& address);
// The subject without its reply prefixes ("Re:", "Re^2:", "Re[2]:").
const char* strip_re(const char* subject);

}  // namespace tw
