#include "toss/stats.h"

namespace tw {

std::int32_t stats_day = 0;

// The statistics file is not kept yet.
int stats_load(const char*) { return 1; }
int stats_save(const char*) { return 1; }
void stats_print_summary() {}

}  // namespace tw
