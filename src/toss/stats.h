// Traffic statistics of areas and nodes, kept in the statistics file across runs, and the summary of a toss.
// The run frame rolls the per-day counters and folds the run counters into the totals; the counting modules
// increment the fields of AreaEntry, NodeEntry and g_run directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw {

// Whole days since the epoch at which the per-day counters were last rolled; 0 = not yet known.
extern std::int32_t stats_day;

// The file: "TST3", stats_day, the area count and records, the node count and records, little-endian.
constexpr std::size_t STATS_HEADER_SIZE = 12;
constexpr std::size_t STATS_AREA_RECORD_SIZE = 124;
constexpr std::size_t STATS_NODE_RECORD_SIZE = 48;

// Sets the counters of the configured areas and nodes from the file. A missing file is no error (1); a file of
// another format is logged and gives 0. A truncated file is loaded as far as whole records go.
int stats_load(const char* path);
// Writes the file through a temporary file and a rename; on failure (logged) the old file stays. 1 or 0.
int stats_save(const char* path);
// The areas with traffic in this run and the run counters, on the console and in the log.
void stats_print_summary();

}  // namespace tw
