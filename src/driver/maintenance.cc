/*
 * Prints the version report and carries out the rescan, send, remove and purge jobs on the areas
 * and nodes in g_cfg. Rescan and purge check their arguments before run_begin, so a refusal leaves
 * nothing to end; send and remove check theirs after it and refuse through run_end(0). Once
 * run_begin has succeeded, every return goes through run_end, and new exits must keep to that. The
 * jobs return 1 when done and 0 otherwise, with the reasons for refusals in the log.
 */
#include "driver/maintenance.h"

#include <cstdio>
#include <vector>

#include "areafix/areafix.h"
#include "areafix/areafix_reply.h"
#include "areafix/uplink.h"
#include "base/files.h"
#include "base/log.h"
#include "base/node_addr.h"
#include "base/patterns.h"
#include "base/process_state.h"
#include "base/text.h"
#include "base/version.h"
#include "config/config.h"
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
  // Both format tables end with an entry whose name is null.
  for (const MessagebaseFormat* f = messagebase_formats(); f->name; ++f)
    std::printf(" %-10.10s %s\n", f->name, f->description);
  std::printf("\n");
  std::printf("Available nodelist formats:\n");
  for (const NodelistFormat* f = nodelist_formats(); f->name; ++f)
    std::printf(" %-10.10s %s\n", f->name, f->description);
}

namespace {

bool job_stopped() { return g_flags.out_of_memory || g_flags.job_abort; }

// Finds the first echomail area with this tag, ignoring case, or null. A netmail, local or removed
// area of the same tag is not found, so rescan and remove report it as unknown.
AreaEntry* find_echomail_area(const char* tag) {
  for (AreaEntry& area : g_cfg.areas) {
    if (area.kind == AREA_ECHOMAIL && str_ieq(area.tag, tag)) return &area;
  }
  return nullptr;
}

void log_unknown_node(const NodeAddr& a) {
  log_message(1, LOG_COMMAND, "Unknown node %lu:%lu/%lu.%lu", static_cast<unsigned long>(a.zone),
              static_cast<unsigned long>(a.net), static_cast<unsigned long>(a.node),
              static_cast<unsigned long>(a.point));
}

}  // namespace

int rescan_job(const char* tag, const char* node_text, long count) {
  NodeAddr address;
  if (!node_parse_plain(node_text, address)) {
    log_message(1, LOG_COMMAND, "Invalid node number %s", node_text);
    return 0;
  }
  NodeEntry* node = config_find_node(g_cfg, address);
  if (!node) {
    log_unknown_node(address);
    return 0;
  }
  AreaEntry* area = find_echomail_area(tag);
  if (!area) {
    log_message(1, LOG_COMMAND, "Unknown area %s", tag);
    return 0;
  }
  // A pass-through area has a null format, so this test must come before the one that reads
  // rescan_area through it.
  if (!area->format) {
    log_message(1, LOG_COMMAND, "Can't rescan %s, area is pass-through", tag);
    return 0;
  }
  if (!area->format->rescan_area) {
    log_message(1, LOG_COMMAND, "Can't rescan %s, messagebase does not support rescan", tag);
    return 0;
  }
  if (!run_begin()) return 0;
  unsigned long rescanned = 0;
  const int ok = rescan_to_node(*area, *node, count, rescanned);
  if (ok) log_message(4, LOG_TRAFFIC, "Rescanned %lu messages", rescanned);
  return run_end(ok);
}

// Sends one kind of reply to a node, using the aka of its route as the sender address. Without a
// usable route it logs the problem and sends nothing.
void send_to_node(int kind, const NodeEntry& node) {
  const RouteEntry* route = nullptr;
  for (const RouteEntry& r : g_cfg.routes) {
    // The first matching route that has an aka wins, so order in the configuration matters. If the
    // first match has no aka and the third does, the third supplies the address.
    if (r.aka && pattern_match(r.pattern, node.address)) {
      route = &r;
      break;
    }
  }
  if (!route) {
    const NodeAddr& a = node.address;
    log_message(1, LOG_PROBLEM, "No route found for %ld:%ld/%ld.%ld", static_cast<long>(a.zone),
                static_cast<long>(a.net), static_cast<long>(a.node), static_cast<long>(a.point));
    return;
  }
  const NodeAddr& origin = route->aka->address;
  switch (kind) {
    case SEND_LIST:
    case SEND_QUERY:
    case SEND_UNLINKED:
      // The three list kinds share one function, which tells them apart by kind.
      send_area_list(kind, origin, node.remote_sysop, node);
      break;
    case SEND_HELP:
      send_help_file(origin, node.remote_sysop, node);
      break;
    case SEND_INFO:
      send_config_info(origin, node.remote_sysop, node);
      break;
    default:
      break;
  }
}

int send_job(const char* node_text, int kind) {
  if (!run_begin()) return 0;
  if (str_ieq(node_text, "ALL")) {
    for (const NodeEntry& node : g_cfg.nodes) {
      if (job_stopped()) break;
      // ALL reaches just the nodes flagged NODE_NOTIFY; a node named by its address is served
      // whatever its flags.
      if (node.flags & NODE_NOTIFY) send_to_node(kind, node);
    }
  } else {
    NodeAddr address;
    if (!node_parse_plain(node_text, address)) {
      log_message(1, LOG_COMMAND, "Invalid node number \"%s\"", node_text);
      return run_end(0);
    }
    const NodeEntry* node = config_find_node(g_cfg, address);
    if (!node) {
      log_unknown_node(address);
      return run_end(0);
    }
    send_to_node(kind, *node);
  }
  const int stopped = job_stopped();
  // run_end is called first and with 1, so the run is ended normally even after a stop; the stop
  // only turns the job's result into 0.
  return run_end(1) && !stopped ? 1 : 0;
}

int remove_job(const char* tag) {
  if (!run_begin()) return 0;
  AreaEntry* area = find_echomail_area(tag);
  if (!area) {
    log_message(1, LOG_COMMAND, "Unknown area %s", tag);
    return run_end(0);
  }
  log_message(1, LOG_AREAFIX, "AreaFix: Removing area %s", area->tag);
  // The notices go out while the area still has its echomail kind. purge_removed_areas is given no
  // area, so the AREA_REMOVED mark has to be set before it, and the pointer is not used
  // afterwards.
  notify_area_removed(*area);
  area->kind = AREA_REMOVED;
  purge_removed_areas();
  return run_end(1);
}

namespace {

void log_purged(const char* what, const PurgeCounts& c) {
  log_message(2, LOG_TRAFFIC, "%s: %lu messages removed, %lu kept, %llu bytes freed", what, c.removed, c.kept,
              static_cast<unsigned long long>(c.bytes_freed));
}

// An area with a messagebase that can be purged and a rule to purge by; say_why logs why not.
bool purgeable(const AreaEntry& area, bool say_why) {
  const char* tag = area.tag;
  // Must come first, since the next test reads through the format pointer.
  if (!area.format) {
    if (say_why) log_message(1, LOG_COMMAND, "Can't purge %s, area is pass-through", tag);
    return false;
  }
  if (!area.format->purge_area) {
    if (say_why) log_message(1, LOG_COMMAND, "Can't purge %s, messagebase does not support purging", tag);
    return false;
  }
  // Zero or a negative number means no limit. One limit is enough: keep_num 0 with keep_days 30
  // can be purged.
  if (area.keep_num <= 0 && area.keep_days <= 0) {
    if (say_why) log_message(1, LOG_COMMAND, "Nothing to purge in %s, it has neither KEEPNUM nor KEEPDAYS", tag);
    return false;
  }
  return true;
}

}  // namespace

// Collects the areas first and purges them afterwards, so a refused tag returns before the run
// begins or any messagebase is touched.
int purge_job(const char* pattern) {
  const bool wild = has_wildcard(pattern);
  std::vector<AreaEntry*> areas;
  bool matched = false;
  for (AreaEntry& area : g_cfg.areas) {
    if (area.kind == AREA_DEFAULT || area.kind == AREA_REMOVED) continue;
    if (wild ? !wildcard_match(pattern, area.tag) : !str_ieq(pattern, area.tag)) continue;
    // Set before the purge check, so a pattern that matches just unpurgeable areas is not reported
    // as unknown; the job then logs "Purge done in 0 of 0 areas".
    matched = true;
    // A pattern quietly passes over areas without a base or rules; an area named by its tag is refused.
    if (purgeable(area, !wild))
      areas.push_back(&area);
    else if (!wild)
      return 0;
  }
  if (!matched) {
    log_message(1, LOG_COMMAND, "Unknown area %s", pattern);
    return 0;
  }
  if (!run_begin()) return 0;
  // The time is read once, so that every area's age limit is measured from the same moment however
  // long the purge takes.
  const PurgeRules base_rules{0, 0, platform().now()};
  PurgeCounts total;
  unsigned long purged = 0;
  int ok = 1;
  for (AreaEntry* area : areas) {
    // job_stopped does not cover a user break, so it is tested separately. Areas purged before the
    // stop stay purged.
    if (g_flags.user_break || job_stopped()) {
      ok = 0;
      break;
    }
    PurgeRules rules = base_rules;
    rules.keep_num = area->keep_num;
    rules.keep_days = area->keep_days;
    PurgeCounts counts;
    const int done = area->format->purge_area(*area, rules, counts);
    total.add(counts);
    // One failed area does not stop the others, and what it did remove is already in the total. If
    // the second of three fails, the log says 2 of 3 areas and the job returns 0.
    if (!done) {
      ok = 0;
      continue;
    }
    ++purged;
    log_purged(str_printf("Purged %s", area->tag).c_str(), counts);
  }
  log_purged(str_printf("Purge done in %lu of %lu areas", purged, static_cast<unsigned long>(areas.size())).c_str(),
             total);
  // run_end stands first so that it runs even when ok is 0.
  return run_end(1) && ok ? 1 : 0;
}

}  // namespace tw
