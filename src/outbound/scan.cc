/*
 * Turns a request to scan message areas into calls of each area's messagebase format, and passes
 * every message found on to the caller's handler. Single-area and list requests go through the
 * checks that log a refusal, while the full scan passes over unsuitable areas without a word. A
 * zero from a scan travels straight up and ends the job. The closing summary reads the shared
 * export count, which is reset at the start and raised outside this code.
 */
#include "outbound/scan.h"

#include <cstdio>
#include <string>

#include "base/buf_file.h"
#include "base/log.h"
#include "base/node_addr.h"
#include "base/process_state.h"
#include "config/config.h"
#include "mb/messagebase.h"
#include "message/message.h"

namespace tw {
namespace {

bool scannable_kind(const AreaEntry& area) { return area.kind == AREA_ECHOMAIL || area.kind == AREA_NETMAIL; }

// Needs an area whose format and scan_area are both set, which both callers check first. The flush
// puts the area's name on the console before the scan begins.
int scan_with_format(AreaEntry& area, const MessageHandler& handler) {
  std::printf("Scanning area %s\n", area.tag);
  std::fflush(stdout);
  return area.format->scan_area(area, [&handler](MailMessage& message) { return export_message(message, handler); });
}

// The end of each job's work: after every area was scanned, the console's line feed and the summary.
int scan_done(int ok) {
  // A failure passes through without a summary, which lets scan_area wrap the result of scan_one
  // directly.
  if (!ok) return 0;
  std::printf("\n");
  std::fflush(stdout);
  if (g_run.exported == 0)
    log_message(2, LOG_TRAFFIC, "No messages exported");
  else if (g_run.exported == 1)
    log_message(2, LOG_TRAFFIC, "1 message exported");
  else
    log_message(2, LOG_TRAFFIC, "%lu messages exported", static_cast<unsigned long>(g_run.exported));
  return 1;
}

}  // namespace

void scan_start() {
  g_flags.tossing = 0;
  g_flags.scanning = 1;
  g_run.exported = 0;
}

int export_message(MailMessage& message, const MessageHandler& handler) {
  // An empty area field marks a message that belongs to no echo area, so the log names its
  // destination node instead.
  if (message.area[0])
    log_message(4, LOG_TRAFFIC, "Exporting message #%lu from \"%s\" to \"%s\" in %s",
                static_cast<unsigned long>(message.number), message.from, message.to, message.area);
  else
    log_message(4, LOG_TRAFFIC, "Exporting message #%lu from \"%s\" to \"%s\" at %s",
                static_cast<unsigned long>(message.number), message.from, message.to,
                node_to_string(message.dest).c_str());
  return handler(message);
}

int scan_one(const char* tag, const MessageHandler& handler) {
  AreaEntry* area = config_find_area(g_cfg, tag);
  if (!area) {
    log_message(1, LOG_COMMAND, "Unknown area %s", tag);
    return 0;
  }
  if (!scannable_kind(*area)) {
    log_message(1, LOG_COMMAND, "You cannot scan area %s, not an echomail or netmail area", area->tag);
    return 0;
  }
  // This test must stay ahead of the next one, which reads through the format pointer.
  if (!area->format) {
    log_message(1, LOG_COMMAND, "You cannot scan area %s, area is pass-through", area->tag);
    return 0;
  }
  if (!area->format->scan_area) {
    log_message(1, LOG_COMMAND, "You cannot scan area %s, scanning is not supported for this type of messagebase",
                area->tag);
    return 0;
  }
  return scan_with_format(*area, handler);
}

int scan_all(const MessageHandler& handler) {
  log_message(2, LOG_PROGRESS, "Scanning areas for messages to export");
  for (AreaEntry& area : g_cfg.areas) {
    // The same conditions that scan_one refuses are no failure here, so a setup with nothing to
    // scan still returns 1.
    if (!scannable_kind(area) || !area.format || !area.format->scan_area) continue;
    if (!scan_with_format(area, handler)) return 0;
  }
  return scan_done(1);
}

int scan_area(const char* tag, const MessageHandler& handler) { return scan_done(scan_one(tag, handler)); }

int scan_list(const char* path, const MessageHandler& handler) {
  BufFilePtr file = bf_open(path, FILE_MODE_READ);
  if (!file) {
    log_message(1, LOG_COMMAND, "Unable to open %s", path);
    return 0;
  }
  char line[100];
  while (std::size_t n = bf_gets(*file, line, sizeof line)) {
    if (n < 3) continue;  // too short to be a tag with its line feed
    // Only a control character is cut, so a last line "OTHER" without its line feed keeps its R.
    // The cast keeps characters above 127 from counting as negative, and so as control characters,
    // where char is signed.
    if (static_cast<unsigned char>(line[n - 1]) < 32 || line[n - 1] == 127) line[n - 1] = '\0';
    if (!scan_one(line, handler)) return 0;
  }
  return scan_done(1);
}

}  // namespace tw
