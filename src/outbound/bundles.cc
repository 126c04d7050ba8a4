/*
 * Tracks the bundle files of the packet directory and decides which bundle a node's next packet
 * goes into. The file list lives in the run state and the nodes' names in g_cfg.nodes, while the
 * index file carries the names from one run to the next. load_bundle_files has to fill the list
 * before choose_bundle_name is called, which judges sizes and taken names by that list and not by
 * the disk. note_bundle keeps the list in step once a bundle has been packed.
 */
#include "outbound/bundles.h"

#include <cstring>
#include <new>
#include <string_view>

#include "base/buf_file.h"
#include "base/log.h"
#include "base/node_addr.h"
#include "base/run_state.h"
#include "base/text.h"
#include "platform/platform.h"

namespace tw {
namespace {

// In the order of tm_wday, where 0 is Sunday; the position also gives the tens of a bundle's
// index.
constexpr const char* DAY_NAMES[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
constexpr int DAYS = 7;
constexpr const char* INDEX_NAME = "twindex";

struct BundleRun {
  List<DirEntry> bundles;
};
BundleRun& bundle_run() { return run_state().part<BundleRun>(); }

// The day of a bundle name, 0 for Sunday; -1 when it has none.
int day_of(const char* name) {
  // A name is 8 hex digits, a dot, two day letters and a digit, so the day starts at 9 and the
  // digit is at 11.
  for (int d = 0; d < DAYS; ++d) {
    if (str_ieq(std::string_view(name + 9, 2), DAY_NAMES[d])) return d;
  }
  return -1;
}

// Reads the first eight characters as hex without checking them, so callers pass bundle names only
// and test a node's name for empty first. Case does not matter: 6955B901 and 6955b901 are one
// number.
std::uint32_t number_of(const char* name) {
  std::uint32_t n = 0;
  for (int i = 0; i < 8; ++i) {
    const unsigned char c = ascii_lower(static_cast<unsigned char>(name[i]));
    n = n << 4 | static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return n;
}

// Ten times the day plus the digit: su0 is 0, sa9 is 69.
int index_of(const char* name) {
  const char digit = name[11];
  return day_of(name) * 10 + (digit >= '0' && digit <= '9' ? digit - '0' : 0);
}

std::string make_name(std::uint32_t number, int index) {
  return str_printf("%08lx.%s%d", static_cast<unsigned long>(number), DAY_NAMES[index / 10], index % 10);
}

DirEntry* find_bundle(std::string_view name) {
  for (DirEntry& e : bundle_run().bundles) {
    if (str_ieq(e.name, name)) return &e;
  }
  return nullptr;
}

// Both sources are needed: a file may belong to no node, and a node's name may have no file yet.
bool number_in_use(std::uint32_t number) {
  for (const DirEntry& e : bundle_run().bundles) {
    if (number_of(e.name) == number) return true;
  }
  for (const NodeEntry& n : g_cfg.nodes) {
    if (n.bundle_name[0] && number_of(n.bundle_name) == number) return true;
  }
  return false;
}

std::string packet_dir_path(std::string_view name) { return path_join(g_cfg.packet_dir, name); }

// The mailer truncates a bundle once it is sent; such empty bundles of the number go.
void delete_sent_bundles(std::uint32_t number) {
  for (auto it = bundle_run().bundles.begin(); it != bundle_run().bundles.end();) {
    // An entry leaves the list only once its file is removed; if that fails it stays, and its name
    // still counts as taken.
    if (it->size == 0 && number_of(it->name) == number && platform().remove_file(packet_dir_path(it->name)) == 0) {
      it = bundle_run().bundles.erase(it);
    } else {
      ++it;
    }
  }
}

void log_pair(const NodeEntry& first, const NodeEntry& second) {
  const NodeAddr& a = first.address;
  const NodeAddr& b = second.address;
  log_message(1, LOG_TRAFFIC, "Warning: The same bundle name is used for %u:%u/%u.%u and %u:%u/%u.%u", a.zone, a.net,
              a.node, a.point, b.zone, b.net, b.node, b.point);
  log_message(1, LOG_TRAFFIC, "Cleared bundle name for %u:%u/%u.%u", b.zone, b.net, b.node, b.point);
}

}  // namespace

int load_bundle_files() {
  // Filled first, so that a failed listing leaves the previous list untouched.
  List<DirEntry> listed;
  if (!dir_list(g_cfg.packet_dir, is_bundle_name, listed)) return 0;
  bundle_run().bundles.clear();
  for (DirEntry& e : listed) {
    if (e.is_regular) bundle_run().bundles.append(e);
  }
  return 1;
}

List<DirEntry>& bundle_files() { return bundle_run().bundles; }

void load_bundle_index() {
  for (NodeEntry& n : g_cfg.nodes) n.bundle_name[0] = '\0';
  if (BufFilePtr in = bf_open(packet_dir_path(INDEX_NAME), FILE_MODE_READ)) {
    char line[256];
    while (bf_gets(*in, line, sizeof line) > 0) {
      char address_text[64] = "", name[64] = "";
      if (std::sscanf(line, "%63s %63s", address_text, name) != 2) continue;
      NodeAddr address;
      name[12] = '\0';
      if (!node_parse_plain(address_text, address) || !is_bundle_name(name)) continue;
      for (NodeEntry& n : g_cfg.nodes) {
        if (n.address.zone == address.zone && n.address.net == address.net && n.address.node == address.node &&
            n.address.point == address.point)
          copy_bounded(n.bundle_name, name);
      }
    }
    bf_close(in.release());
  }
  bool cleared = false;
  for (auto first = g_cfg.nodes.begin(); first != g_cfg.nodes.end(); ++first) {
    if (!first->bundle_name[0]) continue;
    for (auto second = std::next(first); second != g_cfg.nodes.end(); ++second) {
      // Compared by number and not by full name, because delete_sent_bundles goes by number:
      // 0000abcd.mo0 and 0000ABCD.tu1 clash.
      if (!second->bundle_name[0] || number_of(second->bundle_name) != number_of(first->bundle_name)) continue;
      log_pair(*first, *second);
      second->bundle_name[0] = '\0';
      cleared = true;
    }
  }
  if (cleared) static_cast<void>(save_bundle_index());  // logged; the next pass clears the name again
}

int save_bundle_index() {
  std::string text;
  for (const NodeEntry& n : g_cfg.nodes) {
    if (n.bundle_name[0]) text += node_to_string(n.address) + ' ' + n.bundle_name + '\n';
  }
  const std::string path = packet_dir_path(INDEX_NAME);
  if (file_replace(path, text)) return 1;
  const int err = last_os_error();
  log_message(1, LOG_ERROR, "Failed to write to \"%s\"", path.c_str());
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
  return 0;
}

std::string choose_bundle_name(NodeEntry& node) {
  const std::time_t now = platform().now();
  std::tm local{};
  platform().local_time(now, local);
  const int today = local.tm_wday >= 0 && local.tm_wday < DAYS ? local.tm_wday : 0;
  const bool weekday_naming = (g_cfg.switches & CFG_WEEKDAYNAMING) != 0;

  std::uint32_t number;
  if (node.bundle_name[0]) {
    number = number_of(node.bundle_name);
  } else {
    // A new number starts at the clock's seconds and counts up past those taken: with 6955b900 and
    // 6955b901 in use it becomes 6955b902.
    number = static_cast<std::uint32_t>(now);
    while (number_in_use(number)) ++number;
  }
  const DirEntry* current = node.bundle_name[0] ? find_bundle(node.bundle_name) : nullptr;
  int index = weekday_naming ? today * 10 : 0;
  if (current) {
    index = index_of(current->name);
    // With a limit of 0 or less any bundle counts as full; otherwise only a larger one does, so
    // 1024 bytes at a limit of 1024 still takes more.
    const bool full = g_cfg.max_bundle_size <= 0 || current->size > static_cast<std::uint64_t>(g_cfg.max_bundle_size);
    const bool kept = current->size != 0 && !full && !(weekday_naming && index / 10 != today);
    if (!kept) {
      // sa9 is 69, and 70 % 70 wraps to su0. With weekday naming on a Thursday, th9 (49) would
      // lead to fr0 (50) and goes back to th0 (40). If the next name is still in the list, the
      // current one is kept, even when full.
      int next = (index + 1) % (DAYS * 10);
      if (weekday_naming && next / 10 != today) next = today * 10;
      if (!find_bundle(make_name(number, next))) index = next;
    }
  }
  // Has to follow the choice: it may erase the entry that current points to. Run earlier, it would
  // drop an empty su0, and the name would start again at su0 instead of moving on to su1.
  delete_sent_bundles(number);
  const std::string name = make_name(number, index);
  if (name != node.bundle_name) {
    copy_bounded(node.bundle_name, name);
    static_cast<void>(save_bundle_index());  // logged; the flow file lists the bundle all the same
  }
  return name;
}

// The size noted here is what choose_bundle_name judges for the next packet.
void note_bundle(const char* name, std::time_t time, std::uint64_t size) {
  DirEntry* e = find_bundle(name);
  if (!e) {
    e = &bundle_run().bundles.append();
    copy_bounded(e->name, name);
    e->is_regular = true;
  }
  e->time = time;
  e->size = size;
}

}  // namespace tw
