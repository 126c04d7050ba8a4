#include "outbound/scan.h"

#include "driver/run_frame.h"

namespace tw {

// Export is not built yet: each job runs the run frame around no work.
int scan_all() {
  if (!run_begin()) return 0;
  run_end(1);
  return 1;
}
int scan_area_job(const char*) { return scan_all(); }
int scan_list(const char*) { return scan_all(); }

}  // namespace tw
