#include "driver/maintenance.h"

#include <cstdio>

#include "base/version.h"
#include "driver/run_frame.h"
#include "mb/messagebase.h"
#include "nodelist/nodelist.h"
#include "platform/platform.h"

namespace tw {

void print_version() {
  std::printf("This is %s version %s\n", PROGRAM_NAME, PROGRAM_VERSION);
  std::printf("\n");
  std::printf("Operating system: %s\n", PLATFORM_NAME);
  std::printf("Compilation date: %s\n", __DATE__);
  std::printf("Compilation time: %s\n", __TIME__);
  std::printf("\n");
  std::printf("Available messagebase formats:\n");
  for (const MessagebaseFormat* f = messagebase_formats(); f->name; ++f)
    std::printf(" %-10.10s %s\n", f->name, f->description);
  std::printf("\n");
  std::printf("Available nodelist formats:\n");
  for (const NodelistFormat* f = nodelist_formats(); f->name; ++f)
    std::printf(" %-10.10s %s\n", f->name, f->description);
}

namespace {

int frame_only() {
  if (!run_begin()) return 0;
  run_end(1);
  return 1;
}

}  // namespace

// AreaFix is not built yet: these jobs run the run frame around no work.
int rescan_job(const char*, const char*, long) { return frame_only(); }
int send_job(const char*, int) { return frame_only(); }
int remove_job(const char*) { return frame_only(); }

}  // namespace tw
