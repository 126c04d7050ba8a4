#include "outbound/scan.h"

#include <cstdio>
#include <string>

#include "base/buf_file.h"
#include "base/node_addr.h"
#include "base/process_state.h"
#include "config/config.h"
#include "driver/log.h"
#include "driver/run_frame.h"
#include "mb/messagebase.h"
#include "message/message.h"
#include "toss/dispatch.h"

namespace tw {
namespace {

bool scannable_kind(const AreaEntry& area) { return area.kind == AREA_ECHOMAIL || area.kind == AREA_NETMAIL; }

int scan_with_format(AreaEntry& area) {
  std::printf("Scanning area %s\n", area.tag);
  std::fflush(stdout);
  return area.format->scan_area(area, export_message);
}

// The frame shared by the three jobs around work, which returns 0 for a failed area.
template <typename Work>
int scan_job(Work work) {
  g_flags.tossing = 0;
  g_flags.scanning = 1;
  g_run.exported = 0;
  if (!run_begin()) return 0;
  if (!work()) return run_end(0);
  std::printf("\n");
  std::fflush(stdout);
  if (g_run.exported == 0)
    log_message(2, LOG_TRAFFIC, "No messages exported");
  else if (g_run.exported == 1)
    log_message(2, LOG_TRAFFIC, "1 message exported");
  else
    log_message(2, LOG_TRAFFIC, "%lu messages exported", static_cast<unsigned long>(g_run.exported));
  return run_end(1);
}

}  // namespace

int export_message(MailMessage& message) {
  if (message.area[0])
    log_message(4, LOG_TRAFFIC, "Exporting message #%lu from \"%s\" to \"%s\" in %s",
                static_cast<unsigned long>(message.number), message.from, message.to, message.area);
  else
    log_message(4, LOG_TRAFFIC, "Exporting message #%lu from \"%s\" to \"%s\" at %s",
                static_cast<unsigned long>(message.number), message.from, message.to,
                node_to_string(message.dest).c_str());
  return HandleMessage(message);
}

int scan_one(const char* tag) {
  AreaEntry* area = config_find_area(g_cfg, tag);
  if (!area) {
    log_message(1, LOG_COMMAND, "Unknown area %s", tag);
    return 0;
  }
  if (!scannable_kind(*area)) {
    log_message(1, LOG_COMMAND, "You cannot scan area %s, not an echomail or netmail area", area->tag);
    return 0;
  }
  if (!area->format) {
    log_message(1, LOG_COMMAND, "You cannot scan area %s, area is pass-through", area->tag);
    return 0;
  }
  if (!area->format->scan_area) {
    log_message(1, LOG_COMMAND, "You cannot scan area %s, scanning is not supported for this type of messagebase",
                area->tag);
    return 0;
  }
  return scan_with_format(*area);
}

int scan_all() {
  return scan_job([] {
    log_message(2, LOG_PROGRESS, "Scanning areas for messages to export");
    for (AreaEntry& area : g_cfg.areas) {
      if (!scannable_kind(area) || !area.format || !area.format->scan_area) continue;
      if (!scan_with_format(area)) return 0;
    }
    return 1;
  });
}

int scan_area(const char* tag) {
  return scan_job([tag] { return scan_one(tag); });
}

int scan_list(const char* path) {
  return scan_job([path] {
    BufFilePtr file = bf_open(path, FILE_MODE_READ);
    if (!file) {
      log_message(1, LOG_COMMAND, "Unable to open %s", path);
      return 0;
    }
    char line[100];
    while (std::size_t n = bf_gets(*file, line, sizeof line)) {
      if (n < 3) continue;  // too short to be a tag with its line feed
      if (static_cast<unsigned char>(line[n - 1]) < 32 || line[n - 1] == 127) line[n - 1] = '\0';
      if (!scan_one(line)) return 0;
    }
    return 1;
  });
}

}  // namespace tw
