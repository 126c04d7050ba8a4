// The messagebase formats: a constant table of descriptors, found by name, each with the hooks through which
// the rest of the program stores, scans and rescans messages.
#pragma once

#include <functional>

#include "base/result.h"
#include "config/config.h"
#include "mb/purge.h"

namespace tw {

struct MailMessage;

// Non-zero: the message was handled, go on; 0: stop the whole scan or rescan. The handler neither keeps nor
// frees the message.
using MessageHandler = std::function<int(MailMessage& message)>;

struct MessagebaseFormat {
  const char* name;         // null ends the table
  const char* description;  // for the version listing
  int (*before_run)();      // may be null
  void (*after_run)(int success);
  Result (*import_message)(MailMessage& message, AreaEntry& area);
  int (*scan_area)(AreaEntry& area, const MessageHandler& handler);
  int (*rescan_area)(AreaEntry& area, long count, const MessageHandler& handler);
  // Removes the messages that the area's KEEPNUM and KEEPDAYS take away (never one still waiting to be
  // exported) and adds what it did to counts. 0 after logging why the area could not be purged. May be null.
  int (*purge_area)(AreaEntry& area, const PurgeRules& rules, PurgeCounts& counts) = nullptr;
};

// The table in its fixed order ("MSG", then "JAM"), ended by an entry with a null name.
const MessagebaseFormat* messagebase_formats();
// By name, ignoring case; null when unknown.
const MessagebaseFormat* mb_find_format(const char* name);

// In-use flags: set for every format that a configured area uses; only those get the run hooks.
void mb_mark_in_use(const Config& config);
bool mb_in_use(const MessagebaseFormat* format);
void mb_clear_in_use();
// before_run of every format in use, in table order; 0 at the first that fails.
[[nodiscard]] int mb_before_run();
void mb_after_run(int success);
// Writes what the formats keep in memory for their areas into the files (JAM batches). 0 when some of it could
// not be written in this job (logged): the job must not count as done, so that its inbound stays.
[[nodiscard]] int mb_flush();

}  // namespace tw
