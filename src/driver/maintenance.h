// Jobs a sysop starts by hand: the version block, rescanning an area to a node, sending AreaFix lists, help or
// information, removing an area, and purging areas by their KEEPNUM and KEEPDAYS.
#pragma once

#include "config/config.h"

namespace tw {

// What send_job and send_to_node send.
constexpr int SEND_LIST = 1;
constexpr int SEND_QUERY = 2;
constexpr int SEND_UNLINKED = 3;
constexpr int SEND_HELP = 4;
constexpr int SEND_INFO = 5;

void print_version();
// Each job returns 1 when it was done, 0 when it failed or refused what was asked (logged); a 0 makes the
// program's return code 1.
[[nodiscard]] int rescan_job(const char* tag, const char* node_text, long count);
// kind: 1 list, 2 query, 3 unlinked, 4 help, 5 info; node_text may be "ALL".
[[nodiscard]] int send_job(const char* node_text, int kind);
[[nodiscard]] int remove_job(const char* tag);
// Purges every area that has a messagebase and KEEPNUM or KEEPDAYS and whose tag matches pattern (a tag, or a
// pattern with * and ?), logging each area and the totals. 0 also when an area could not be purged.
[[nodiscard]] int purge_job(const char* pattern);
// One list, the help file or the info for one node, from the AKA of the route that serves it.
void send_to_node(int kind, const NodeEntry& node);

}  // namespace tw
