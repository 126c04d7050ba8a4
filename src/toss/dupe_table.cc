#include "toss/dupe_table.h"

namespace tw {

// No keys are kept yet.
int dupe_init(std::int64_t) { return 1; }
int dupe_load(const char*) { return 1; }
int dupe_save(const char*) { return 1; }
void dupe_free() {}

}  // namespace tw
