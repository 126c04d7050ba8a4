// The statistics file as a sysop reads it (twstats): every area and every node with the counters the file
// holds, the busiest first, as an aligned text table or as JSON.
#pragma once

#include <string>

#include "toss/stats.h"

namespace tw {

// Areas by messages, then duplicates, then tag; nodes by messages received and sent, then address. Times are
// shown in local time in the table and as seconds since the epoch (null for never) in JSON.
std::string stats_report_text(const StatsFile& file);
std::string stats_report_json(const StatsFile& file);

// "YYYY-MM-DD" of a count of whole days since the epoch.
std::string stats_day_date(std::int32_t day);

}  // namespace tw
