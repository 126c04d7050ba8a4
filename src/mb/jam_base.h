// The "JAM" messagebase format: the five hooks of the format table over the JAM base files, with a small cache
// of open bases, the per-area state of one job, the ".twhw" highwater file and reply linking after a job.
#pragma once

#include "config/config.h"
#include "mb/messagebase.h"

namespace tw {

// Starts a job with no area state and an empty cache of JAM_MAXOPEN bases (5 when not set). 0 when memory ran out.
[[nodiscard]] int jam_before_run();
// Writes the batches still waiting; after a successful job writes the changed highwater marks (JAM_HIGHWATER) and links
// the areas that got new messages (JAM_LINK); always closes every base and forgets the job's state.
void jam_after_run(int success);
// Stores the message at the end of the area's base, creating the base when its files do not exist yet. The
// message waits in the area's batch in memory, which is written when the batches grow too big, before the area
// is scanned, rescanned or purged, at jam_write_pending and at the end of the job. Each failure is logged;
// DAMAGED when the area's base turned out damaged in this job (a base header or index that cannot be trusted):
// the area is then left alone for the rest of the job, and every later message fails the same way.
[[nodiscard]] Result jam_import_message(MailMessage& message, AreaEntry& area);
// Writes every batch now. 0 when a batch could not be written, now or before in this job (each was logged):
// the job must fail, so that the inbound that holds those messages stays.
[[nodiscard]] int jam_write_pending();
// Hands every local message not yet sent to handler and marks those it took as sent.
[[nodiscard]] int jam_scan_area(AreaEntry& area, const MessageHandler& handler);
// Hands the last count messages (all for 0) to handler, oldest first, with a RESCANNED kludge.
[[nodiscard]] int jam_rescan_area(AreaEntry& area, long count, const MessageHandler& handler);
// Marks the messages that KEEPDAYS and KEEPNUM take away as deleted and packs the base, holding its lock
// throughout. A message's arrival is its processed date, set when it is stored. 0 after logging why not.
[[nodiscard]] int jam_purge_area(AreaEntry& area, const PurgeRules& rules, PurgeCounts& counts);

}  // namespace tw
