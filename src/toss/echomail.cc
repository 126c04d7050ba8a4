#include "toss/echomail.h"

#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/run_state.h"
#include "base/text.h"
#include "config/config.h"
#include "mb/messagebase.h"
#include "message/message.h"
#include "outbound/packet_writer.h"
#include "platform/crash_point.h"
#include "toss/auto_add.h"
#include "toss/dispatch.h"
#include "toss/dupe_table.h"

namespace tw {
namespace {

int to_bad_area(MailMessage& m, const char* reason) {
  ++g_run.bad;
  return move_to_bad_area(m, reason);
}

// Tags that name templates or the BAD area never stand for an echo, whatever areas exist.
bool reserved_tag(const char* tag) {
  return str_ieq(tag, "BAD") || str_ieq(tag, "DEFAULT") || str_istarts_with(tag, "DEFAULT_");
}

const AreaLink* link_of(const AreaEntry& area, const NodeAddr& address) {
  for (const AreaLink& link : area.links) {
    if (link.node && node_equal(link.node->address, address)) return &link;
  }
  return nullptr;
}

// The links that had seen the message before this system added its own SEEN-BY entries, one mark per link in
// list order. Reused from message to message, so it allocates only when an area has more links than any before.
struct EchoRun {
  std::vector<unsigned char> seen;
};
EchoRun& echo_run() { return run_state().part<EchoRun>(); }

// Returns the area for the message, or nullptr after the message went to the BAD area (result in handled).
AreaEntry* find_or_add_area(MailMessage& m, int& handled) {
  const bool reserved = reserved_tag(m.area);
  AreaEntry* area = reserved ? nullptr : config_find_area(g_cfg, m.area);
  if (reserved || (area && area->kind != AREA_ECHOMAIL)) {
    log_message(3, LOG_PROBLEM, "%s is not an echomail area", m.area);
    handled = to_bad_area(m, "Not an echomail area");
    return nullptr;
  }
  if (area) return area;
  NodeEntry* sender = config_find_node(g_cfg, m.pkt_orig);
  if (!sender) {
    // Anyone could otherwise grow the configuration file.
    log_message(3, LOG_PROBLEM, "Unknown area %s", m.area);
    handled = to_bad_area(m, "Unknown area (sending node is not configured)");
    return nullptr;
  }
  area = auto_add_area(m.area, m.pkt_orig, m.pkt_dest, (sender->flags & NODE_AUTOADD) ? 1 : 0, 0);
  if (!area) {
    handled = 0;
    return nullptr;
  }
  if (area->flags & AREA_UNCONFIRMED)
    log_message(3, LOG_PROBLEM, "Unknown area %s", m.area);
  else
    log_message(3, LOG_TRAFFIC, "Unknown area %s -- auto-adding", m.area);
  return area;
}

// A refused message (unknown, unconfirmed, not linked, read-only link): the BAD area's result, else -1.
int check_access(MailMessage& m, AreaEntry& area) {
  if (area.flags & AREA_UNCONFIRMED) return to_bad_area(m, "Unknown area (auto-added but not confirmed)");
  if (!g_flags.tossing || m.unchecked) return -1;
  const AreaLink* link = link_of(area, m.pkt_orig);
  const NodeAddr& o = m.pkt_orig;
  if (!link) {
    log_message(1, LOG_PROBLEM, "%lu:%lu/%lu.%lu doesn't receive %s", static_cast<unsigned long>(o.zone),
                static_cast<unsigned long>(o.net), static_cast<unsigned long>(o.node),
                static_cast<unsigned long>(o.point), area.tag);
    return to_bad_area(m, "Node does not receive this area");
  }
  if (link->mode & LINK_READONLY) {
    log_message(1, LOG_PROBLEM, "%lu:%lu/%lu.%lu is not allowed to write in %s", static_cast<unsigned long>(o.zone),
                static_cast<unsigned long>(o.net), static_cast<unsigned long>(o.node),
                static_cast<unsigned long>(o.point), area.tag);
    return to_bad_area(m, "Node is not allowed to write in this area");
  }
  return -1;
}

// Marks the links already in the SEEN-BY set, then adds this system's links, the AKA's ADDNODE entries and
// the AKA itself, and takes out its REMNODE patterns. 0 when memory ran out.
int update_seenby(MailMessage& m, const AreaEntry& area, const AkaEntry& aka, bool check_seen) {
  const NodeAddr& own = aka.address;
  if (own.zone != m.pkt_orig.zone && !m.seenby.blocks.empty()) m.seenby.clear();
  if (check_seen) {
    echo_run().seen.assign(area.links.size(), 0);
    std::size_t i = 0;
    for (const AreaLink& link : area.links) {
      const NodeEntry* node = link.node;
      echo_run().seen[i++] = node && node->address.zone == own.zone && node->address.point == 0 &&
                             seenby_contains(m.seenby, node->address);
    }
  }
  for (const AreaLink& link : area.links) {
    const NodeEntry* node = link.node;
    if (!node || node->address.zone != own.zone || node->address.point != 0 || (node->flags & NODE_PASSIVE) ||
        (link.mode & LINK_WRITEONLY))
      continue;
    if (!seenby_add(m.seenby, node->address.net, node->address.node)) return 0;
  }
  for (const NetPatternEntry& removed : aka.removed_nodes) {
    if (!seenby_remove_matching(m.seenby, removed.pattern)) return 0;
  }
  for (const AddrEntry& added : aka.added_nodes) {
    if (!seenby_add(m.seenby, added.address.net, added.address.node)) return 0;
  }
  if (own.point == 0 && !seenby_add(m.seenby, own.net, own.node)) return 0;
  return 1;
}

int forward(MailMessage& m, const AreaEntry& area, const AkaEntry& aka, bool check_seen) {
  std::size_t i = 0;
  for (const AreaLink& link : area.links) {
    const bool seen = check_seen && echo_run().seen[i++];
    NodeEntry* node = link.node;
    if (!node || seen || node_equal(node->address, m.pkt_orig) || (node->flags & NODE_PASSIVE) ||
        (link.mode & LINK_WRITEONLY))
      continue;
    if (!write_echomail(m, *node, aka).ok()) return 0;
  }
  return 1;
}

Result import(MailMessage& m, AreaEntry& area) {
  ++g_run.imported;
  if (g_cfg.switches & CFG_STRIPRE) {
    const std::string stripped = strip_re(m.subject);
    copy_bounded(m.subject, stripped);
  }
  m.attributes = static_cast<std::uint16_t>((m.attributes | MSG_SENT) & ~MSG_LOCAL);
  const Result stored = area.format->import_message(m, area);
  if (stored.ok()) crash_point(CrashPoint::IMPORTED);
  return stored;
}

int handle(MailMessage& m) {
  m.flavour = FLAVOUR_ECHOMAIL;
  int handled = 1;
  AreaEntry* area = find_or_add_area(m, handled);
  if (!area) return handled;
  const int refused = check_access(m, *area);
  if (refused >= 0) return refused;

  const AkaEntry& aka = *area->aka;
  const bool check_seen = (g_cfg.switches & CFG_CHECKSEENBY) && !(area->flags & AREA_IGNORESEENBY);
  if (!update_seenby(m, *area, aka, check_seen)) return 0;
  if ((aka.address.point == 0 || (g_cfg.switches & CFG_PATH3D)) && !add_own_path(m.path, aka.address)) return 0;

  bool new_key = false;
  if (g_cfg.dupe_mode != DUPE_IGNORE && g_flags.tossing && !(area->flags & AREA_IGNOREDUPES)) {
    if (dupe_check(m)) {
      log_message(4, LOG_PROBLEM, "Duplicate message in %s", area->tag);
      ++g_run.dupes;
      ++area->run_dupes;
      if (NodeEntry* sender = config_find_node(g_cfg, m.pkt_orig)) ++sender->dupes_in;
      if (g_cfg.dupe_mode == DUPE_BAD) return move_to_bad_area(m, "Duplicate message");
      return 1;
    }
    new_key = true;
  }

  ++area->run_messages;
  char subject[sizeof m.subject];
  std::memcpy(subject, m.subject, sizeof subject);
  const std::uint16_t attributes = m.attributes;
  const bool sent_on = seenby_sort(m.seenby) && (m.rescanned || forward(m, *area, aka, check_seen));
  const Result stored = sent_on && g_flags.tossing && area->format ? import(m, *area) : RESULT_OK;
  const bool ok = sent_on && stored.ok();
  if (stored.outcome == Outcome::DAMAGED && !g_flags.out_of_memory) {
    // One damaged base must not hold up every later toss: its messages wait in the BAD area, as they came. The
    // job still fails, so that the sysop hears of it.
    g_flags.job_incomplete = 1;
    --g_run.imported;
    --area->run_messages;
    std::memcpy(m.subject, subject, sizeof subject);
    m.attributes = attributes;
    return to_bad_area(m, "Messagebase of this area is damaged");
  }
  if (!ok && new_key) {
    // The job stops and its inbound files stay: the message must not count as a duplicate when tossed again.
    std::memcpy(m.subject, subject, sizeof subject);
    dupe_forget(m);
  }
  return ok ? 1 : 0;
}

// One word of a PATH line: "net/node", or "node" in the net of the word before, each with an optional ".point".
// a holds the word before and gets this one.
bool parse_path_word(std::string_view word, NodeAddr& a) {
  const char* p = word.data();
  const char* const end = p + word.size();
  auto number = [&](unsigned& v) {
    const auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc() || v > 0xFFFF) return false;
    p = r.ptr;
    return true;
  };
  unsigned first = 0, node = 0, point = 0, net = a.net;
  if (!number(first)) return false;
  if (p < end && *p == '/') {
    ++p;
    net = first;
    if (!number(node)) return false;
  } else {
    node = first;
  }
  if (p < end && *p == '.') {
    ++p;
    if (!number(point)) return false;
  }
  if (p != end) return false;
  a = NodeAddr{0, static_cast<std::uint16_t>(net), static_cast<std::uint16_t>(node), static_cast<std::uint16_t>(point)};
  return true;
}

}  // namespace

int handle_echomail(MailMessage& message) {
  try {
    return handle(message);
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return 0;
  }
}

int add_own_path(List<PathBlock>& path, const NodeAddr& address) {
  PathBlock* block = path.last();
  const char* line = block && block->count > 0 ? block->lines[block->count - 1] : nullptr;
  NodeAddr last{};
  bool last_parsed = false;
  if (line) {
    std::string_view rest(line);
    while (!rest.empty()) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (rest.empty()) break;
      std::size_t n = rest.find(' ');
      if (n == std::string_view::npos) n = rest.size();
      if (n > 39) n = 39;
      last_parsed = parse_path_word(rest.substr(0, n), last);
      rest.remove_prefix(n);
    }
  }
  if (last_parsed && last.net == address.net && last.node == address.node && last.point == address.point) return 1;

  // Once a message: the numbers go in without a trip through printf.
  const std::string net_node = std::to_string(address.net) + "/" + std::to_string(address.node);
  std::string text = last_parsed && last.net == address.net ? std::to_string(address.node) : net_node;
  if (address.point != 0) text += "." + std::to_string(address.point);
  if (line && std::strlen(line) + text.size() <= 70) {
    const std::string joined = std::string(line) + " " + text;
    copy_bounded(block->lines[block->count - 1], joined);
    return 1;
  }
  std::string full = net_node;
  if (address.point != 0) full += "." + std::to_string(address.point);
  try {
    if (!block || block->count >= PATH_BLOCK_SIZE) block = &path.append();
    copy_bounded(block->lines[block->count], full);
    ++block->count;
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return 0;
  }
  return 1;
}

}  // namespace tw
