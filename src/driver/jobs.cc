/*
 * Pairs the start step of each toss or scan job with its work, which runs as a callback inside the
 * run frame and comes back as 1 or 0.
 */
#include "driver/jobs.h"

#include "base/files.h"
#include "driver/run_frame.h"
#include "outbound/scan.h"
#include "toss/dispatch.h"
#include "toss/inbound.h"

namespace tw {

int toss_dir_job(const char* dir) {
  toss_dir_start(dir);
  return in_run_frame([dir] { return toss_dir(dir).ok() ? 1 : 0; });
}

int toss_file_job(const char* path) {
  DirEntry entry;
  // A path refused here returns before the frame is entered, so no run is begun for it.
  if (!toss_file_start(path, entry)) return 0;
  return in_run_frame([path, &entry] { return toss_file(path, entry).ok() ? 1 : 0; });
}

int scan_all_job() {
  scan_start();
  return in_run_frame([] { return scan_all(HandleMessage); });
}

int scan_area_job(const char* tag) {
  scan_start();
  return in_run_frame([tag] { return scan_area(tag, HandleMessage); });
}

int scan_list_job(const char* path) {
  scan_start();
  return in_run_frame([path] { return scan_list(path, HandleMessage); });
}

}  // namespace tw
