// AreaFix: requests by which linked nodes manage their echomail subscriptions by netmail, and the rescans and
// area removals that AreaFix and the maintenance commands share.
#pragma once

#include "config/config.h"

namespace tw {

struct MailMessage;

// Answers one request addressed to an AreaFix name: changes links and node settings, replies, sends the lists
// asked for and the requests queued for uplinks. 1 when the request was handled (also when refused), 0 when the
// job must stop (out of memory, a failing rescan, the job-abort flag).
[[nodiscard]] int areafix_handle(MailMessage& request);

// Takes every removed area out of use: its links and banned nodes go, and the configuration is marked changed
// so that its lines leave the file. The entry itself stays in the list, skipped by every lookup, because the
// messagebases may still hold state for it until the end of the job.
void purge_removed_areas();
// Frees the entries of removed areas. The run frame calls it once the messagebase hooks and the configuration
// rewrite are done with them.
void free_removed_areas();

// Hands the last count messages of the area (all for 0) to node as echomail, with the rescan flag set while
// it runs; rescanned counts them. 1, or 0 when the rescan failed.
[[nodiscard]] int rescan_to_node(AreaEntry& area, NodeEntry& node, long count, unsigned long& rescanned);

}  // namespace tw
