// Message-base upkeep: which messages of an area the KEEPDAYS and KEEPNUM rules take away. Both formats decide
// the same way; each knows how to tell a message's arrival and whether it still waits to be exported.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

#include "config/config.h"

namespace tw {

// An area's rules for one purge. 0 switches a rule off.
struct PurgeRules {
  std::int32_t keep_num = 0;   // keep only the newest keep_num messages
  std::int32_t keep_days = 0;  // remove messages that arrived more than keep_days days before now
  std::time_t now = 0;         // the time of the run
};

// What one area's purge did, added up over the job for the totals.
struct PurgeCounts {
  unsigned long removed = 0;
  unsigned long kept = 0;
  std::uint64_t bytes_freed = 0;
  void add(const PurgeCounts& other) {
    removed += other.removed;
    kept += other.kept;
    bytes_freed += other.bytes_freed;
  }
};

// The earliest calendar time at which a message still counts as young under KEEPDAYS; 0 when the rule is off.
std::time_t purge_cutoff(const PurgeRules& rules);

// For the messages of an area in the order they arrived (oldest first), given which ones KEEPDAYS expired:
// true for every message the rules take away. KEEPNUM keeps the newest keep_num of those KEEPDAYS left.
// Messages that still wait to be exported are the caller's to spare.
std::vector<bool> purge_due(const PurgeRules& rules, const std::vector<bool>& expired);

// True for the areas that scans export from: only there does a message written here wait to be sent, and a
// purge spares it until it was. In local and BAD areas nothing is ever exported, so the rules take all.
bool purge_spares_unsent(const AreaEntry& area);

}  // namespace tw
