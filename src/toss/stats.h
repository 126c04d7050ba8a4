// Traffic statistics of areas and nodes, kept in the statistics file, and the run summary.
#pragma once

#include <cstdint>

namespace tw {

// Whole days since the epoch at which the per-day counters were last rolled; 0 = not yet known.
extern std::int32_t stats_day;

int stats_load(const char* path);  // 0 only for a file of another format
int stats_save(const char* path);
void stats_print_summary();

}  // namespace tw
