// How this system talks to other systems' AreaFix robots: requests queued for uplinks during a request and sent
// at its end, the uplinks' area lists that forward requests are looked up in, and the notices sent to the links
// of a removed area.
#pragma once

#include "config/config.h"

namespace tw {

// The longest line that a request to another system's robot carries.
constexpr std::size_t UPLINK_LINE_MAX = sizeof ReplyLine{}.text - 1;

// Appends a line (cut to 70 characters) to the node's queued AreaFix lines. 0 when memory ran out (the
// out-of-memory flag is then set).
[[nodiscard]] int queue_uplink_line(const char* text, NodeEntry& node);
// Sends every node's queued lines as one message to its robot and empties the queues. A node that no route
// matches gets its request from the main AKA (logged).
void send_uplink_requests();
// For every link of the area: a request to drop it to the linked node's robot (SENDAREAFIX) and a text notice
// to its sysop (SENDTEXT, never to the feed). The area itself is not changed.
void notify_area_removed(const AreaEntry& area);
// The first AREALIST entry with FORWARD whose group is one of groups and whose file lists tag, or nullptr.
const AreaListEntry* find_forward_list(const char* tag, const char* groups);

}  // namespace tw
