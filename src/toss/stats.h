// Traffic statistics of areas and nodes, kept in the statistics file across runs, and the summary of a toss.
// The run frame rolls the per-day counters and folds the run counters into the totals; the counting modules
// increment the fields of AreaEntry, NodeEntry and g_run directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/node_addr.h"
#include "config/config.h"
#include "message/message.h"

namespace tw {

// Whole days since the epoch at which the per-day counters were last rolled; 0 = not yet known.
extern std::int32_t stats_day;

// The file: "TST3", stats_day, the area count and records, the node count and records, little-endian.
constexpr std::size_t STATS_HEADER_SIZE = 12;
constexpr std::size_t STATS_AREA_RECORD_SIZE = 124;
constexpr std::size_t STATS_NODE_RECORD_SIZE = 48;

// One area record as the file holds it. The AKA and the group are there for readers of the file only.
struct StatsAreaRecord {
  char tag[80];
  NodeAddr aka;
  char group = 0;
  std::uint32_t total_messages = 0;
  std::uint16_t day_messages[AREA_DAY_COUNT] = {};  // the day of the file first
  std::uint32_t total_dupes = 0;
  std::uint32_t first_time = 0;
  std::uint32_t last_time = 0;
};

// One node record: the address, the nine counters and the time of the first traffic.
struct StatsNodeRecord {
  NodeAddr address;
  std::uint32_t netmail_in = 0, netmail_in_bytes = 0;
  std::uint32_t netmail_out = 0, netmail_out_bytes = 0;
  std::uint32_t echomail_in = 0, echomail_in_bytes = 0;
  std::uint32_t echomail_out = 0, echomail_out_bytes = 0;
  std::uint32_t dupes_in = 0;
  std::uint32_t first_time = 0;
};

// A whole statistics file, read without a configuration.
struct StatsFile {
  std::int32_t day = 0;
  std::vector<StatsAreaRecord> areas;
  std::vector<StatsNodeRecord> nodes;
  // Empty when the file holds exactly the records its counts promise; else what is wrong with it. Reading stops
  // at the first record cut short.
  std::string damage;
  int io_error = 0;  // the system's code when a read failed
};

constexpr int STATS_READ_OK = 1;
constexpr int STATS_READ_NO_FILE = 0;   // cannot be opened (see last_os_error)
constexpr int STATS_READ_FOREIGN = -1;  // does not begin with the statistics magic
// Reads the file at path as far as whole records go. Throws std::bad_alloc only.
[[nodiscard]] int stats_read(const char* path, StatsFile& out);

// The average messages per day of an area as the AreaFix list shows it, from the day the counters were last
// rolled: the whole days before it (at most seven, today's counter left out), or the total over the days since
// the first message when those days are empty. -1 when there are no statistics for the area.
long stats_messages_per_day(std::int32_t day, std::time_t first_time, const std::uint16_t* day_messages,
                            std::uint32_t total_messages);

// Sets the counters of the configured areas and nodes from the file. A missing file is no error (1); a file of
// another format is logged and gives 0. A truncated file is loaded as far as whole records go.
[[nodiscard]] int stats_load(const char* path);
// Writes the file through a temporary file and a rename; on failure (logged) the old file stays. 1 or 0.
[[nodiscard]] int stats_save(const char* path);
// The areas with traffic in this run and the run counters, on the console and in the log.
void stats_print_summary();
// Counts a message that a configured node sent us: echomail or netmail, and the bytes of its text.
void stats_count_received(NodeEntry& sender, const MailMessage& m);

}  // namespace tw
