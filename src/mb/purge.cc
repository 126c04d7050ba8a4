/*
 * Turns an area's purge rules into a cutoff time and one mark per message, walking from the newest
 * back so that KEEPNUM counts only young ones.
 */
#include "mb/purge.h"

namespace tw {

std::time_t purge_cutoff(const PurgeRules& rules) {
  if (rules.keep_days <= 0) return 0;
  // Widened before multiplying, as a 32-bit product overflows from 24,856 days on.
  return rules.now - static_cast<std::time_t>(rules.keep_days) * 86400;
}

std::vector<bool> purge_due(const PurgeRules& rules, const std::vector<bool>& expired) {
  std::vector<bool> due(expired.size(), false);
  std::size_t young = 0;  // messages KEEPDAYS left, counted from the newest
  for (std::size_t i = expired.size(); i-- > 0;) {
    if (expired[i]) {
      due[i] = true;
    } else if (rules.keep_num > 0 && young++ >= static_cast<std::size_t>(rules.keep_num)) {
      due[i] = true;
    }
  }
  return due;
}

bool purge_spares_unsent(const AreaEntry& area) { return area.kind == AREA_ECHOMAIL || area.kind == AREA_NETMAIL; }

}  // namespace tw
