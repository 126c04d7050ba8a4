#include "toss/inbound.h"

#include "driver/run_frame.h"

namespace tw {

// Tossing is not built yet: each job runs the run frame around no work.
int toss_dir(const char*) {
  if (!run_begin()) return 0;
  run_end(1);
  return 1;
}
int toss_file(const char* path) { return toss_dir(path); }
int deletion_queue_flush() { return 1; }
void deletion_queue_free() {}

}  // namespace tw
