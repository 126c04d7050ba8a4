/*
 * Joins the MSG and JAM storage code to the rest of the program through one constant table of
 * function pointers. Lookups registered at load let configuration code turn names into table
 * entries and back. Marking a configuration's areas sets the flags that decide which formats get
 * their run hooks, so it must come before the run starts.
 */
#include "mb/messagebase.h"

#include "base/text.h"
#include "config/formats.h"
#include "mb/jam_base.h"
#include "mb/msg_base.h"

namespace tw {
namespace {

const MessagebaseFormat FORMATS[] = {
    {"MSG", "Standard *.msg messagebase as specified in FTS-1", msg_before_run, msg_after_run, msg_import_message,
     msg_scan_area, msg_rescan_area, msg_purge_area},
    {"JAM", "JAM Messagebase", jam_before_run, jam_after_run, jam_import_message, jam_scan_area, jam_rescan_area,
     jam_purge_area},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
// Counts the entries before the null one; a format added without raising it is found by name but
// never gets its run hooks.
constexpr int FORMAT_COUNT = 2;
bool g_in_use[FORMAT_COUNT] = {};

const char* name_of(const MessagebaseFormat& format) { return format.name; }

// Registered when the program loads, so every configuration read in this process knows the formats.
[[maybe_unused]] const bool g_registered = [] {
  format_lookups().find_messagebase = mb_find_format;
  format_lookups().messagebase_name = name_of;
  return true;
}();

// Compares addresses, so only pointers into the table match; null gives -1.
int index_of(const MessagebaseFormat* format) {
  for (int i = 0; i < FORMAT_COUNT; ++i) {
    if (&FORMATS[i] == format) return i;
  }
  return -1;
}

}  // namespace

const MessagebaseFormat* messagebase_formats() { return FORMATS; }

const MessagebaseFormat* mb_find_format(const char* name) {
  for (const MessagebaseFormat* f = FORMATS; f->name; ++f) {
    if (str_ieq(f->name, name)) return f;
  }
  return nullptr;
}

// Only sets flags: marks from an earlier configuration remain unless cleared first.
void mb_mark_in_use(const Config& config) {
  for (const AreaEntry& area : config.areas) {
    const int i = index_of(area.format);
    if (i >= 0) g_in_use[i] = true;
  }
}

bool mb_in_use(const MessagebaseFormat* format) {
  const int i = index_of(format);
  return i >= 0 && g_in_use[i];
}

void mb_clear_in_use() {
  for (bool& b : g_in_use) b = false;
}

int mb_before_run() {
  for (int i = 0; i < FORMAT_COUNT; ++i) {
    if (g_in_use[i] && FORMATS[i].before_run && !FORMATS[i].before_run()) return 0;
  }
  return 1;
}

// Goes straight to JAM, whatever its in-use flag says.
int mb_flush() { return jam_write_pending(); }

void mb_after_run(int success) {
  for (int i = 0; i < FORMAT_COUNT; ++i) {
    if (g_in_use[i] && FORMATS[i].after_run) FORMATS[i].after_run(success);
  }
}

}  // namespace tw
