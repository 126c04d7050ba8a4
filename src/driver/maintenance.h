// Jobs a sysop starts by hand: the version block, rescanning an area to a node, sending AreaFix lists, help or
// information, and removing an area.
#pragma once

namespace tw {

void print_version();
int rescan_job(const char* tag, const char* node_text, long count);
// kind: 1 list, 2 query, 3 unlinked, 4 help, 5 info; node_text may be "ALL".
int send_job(const char* node_text, int kind);
int remove_job(const char* tag);

}  // namespace tw
