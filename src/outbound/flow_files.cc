#include "outbound/flow_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <new>
#include <set>
#include <string_view>
#include <utility>

#include "base/buf_file.h"
#include "base/busy_files.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/run_state.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/platform.h"

namespace tw {

std::string_view flow_line_file(std::string_view line) {
  while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.remove_suffix(1);
  if (!line.empty() && (line.front() == '#' || line.front() == '^' || line.front() == '-' || line.front() == '~'))
    line.remove_prefix(1);
  return line;
}

namespace {

// Busy files that this run created, so that clear_busy never removes one of the mailer's.
struct FlowRun {
  std::set<std::string> own_busy_files;
  std::set<std::string> tidied_dirs;     // where busy_remove_leftovers has run
  std::set<std::string> untaken;         // placed by a BusyBatch for a set_busy that has not come yet
  std::map<std::string, bool> prepared;  // busy_prepare's stamps by busy file: true once on the disk
};
FlowRun& flow_run() { return run_state().part<FlowRun>(); }

std::string without_trailing_slash(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

std::string_view dir_part(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

int make_missing_dir(const std::string& dir) {
  if (platform().make_dir(dir) == 0 || platform().last_error() == EEXIST) return 1;
  const int err = last_os_error();
  log_message(1, LOG_ERROR, "Failed to create directory \"%s\"", dir.c_str());
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
  return 0;
}

// The network directory of an address: the main outbound, or beside it one named after the other domain.
std::string zone_dir(const NodeAddr& address) {
  const AkaEntry* main = g_cfg.akas.first();
  const AkaEntry* route_aka = nullptr;
  for (const RouteEntry& route : g_cfg.routes) {
    if (pattern_match(route.pattern, address)) {
      route_aka = route.aka;
      break;
    }
  }
  unsigned long zone = address.zone;
  if (!(g_cfg.switches & CFG_NOMAXOUTBOUNDZONE) && zone > 0xfff) zone = 0xfff;
  const std::string outbound = without_trailing_slash(g_cfg.outbound);
  const bool other_domain =
      route_aka && main && route_aka->domain[0] && main->domain[0] && !str_ieq(route_aka->domain, main->domain);
  if (!other_domain) {
    if (main && address.zone != main->address.zone) return outbound + str_printf(".%03lx", zone);
    return outbound;
  }
  const auto slash = outbound.find_last_of('/');
  const std::string parent = slash == std::string::npos ? std::string() : outbound.substr(0, slash + 1);
  return parent + str_lower(route_aka->domain) + str_printf(".%03lx", zone);
}

char flavour_letter(int flavour, char normal) {
  switch (flavour) {
    case FLAVOUR_HOLD:
      return 'h';
    case FLAVOUR_DIRECT:
      return 'd';
    case FLAVOUR_CRASH:
      return 'c';
    default:
      return normal;
  }
}

// Lines the mailer marked as sent ("~") list nothing any more.
std::string_view listed_file(std::string_view line) {
  if (!line.empty() && line.front() == '~') return {};
  return flow_line_file(line);
}

// Reads the whole flow file; 0 on a read error.
int read_all(BufFile& file, std::string& text) {
  char chunk[BUF_FILE_CAPACITY];
  for (;;) {
    const std::size_t got = bf_read(file, chunk, sizeof chunk);
    if (got == 0) break;
    text.append(chunk, got);
  }
  return file.failed ? 0 : 1;
}

bool lists(std::string_view text, std::string_view file) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (str_ieq(listed_file(line), file)) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

// Takes back the first put bytes of line, which a failed append left at the end of the flow file. Another
// program may have appended after them, so they are overwritten in place, never cut off: they become a line
// that lists nothing ("~", as a sent file), and the line they started is ended, so that the next line stays
// whole. Only a line feed that ended the line before ours stays as it was.
void take_back(const std::string& path, int append_fd, const std::string& line, std::size_t put) {
  const std::int64_t end = platform().seek_file(append_fd, 0, SEEK_FROM_CURRENT);
  if (end < static_cast<std::int64_t>(put)) return;
  std::string blank(put, ' ');
  std::size_t at = 0;
  if (line[0] == '\n') blank[at++] = '\n';
  if (at < put) blank[at] = '~';
  blank[put - 1] = '\n';
  const int fd = platform().open_file(path, FILE_MODE_READ_WRITE);
  if (fd < 0) return;
  platform().write_file_at(fd, end - static_cast<std::int64_t>(put), blank.data(), blank.size());
  platform().close_file(fd);
}

void log_error(const char* format, const std::string& path, int err) {
  log_message(1, LOG_ERROR, format, path.c_str());
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
}

const char* orphan_flavour_word(int flavour) {
  return flavour == FLAVOUR_ECHOMAIL || flavour == FLAVOUR_NORMAL ? "Normal" : flavour_name(flavour);
}

// Copies a file from elsewhere into the packet directory under its own name, never over another file.
int copy_into_packet_dir(const std::string& file, std::string& copy) {
  copy = path_join(without_trailing_slash(g_cfg.packet_dir), path_basename(file));
  const std::string tmp = copy + ".tw-tmp";
  if (!file_copy(file, tmp) || platform().rename_noreplace(tmp, copy) != 0) {
    const int err = last_os_error();
    platform().remove_file(tmp);
    log_message(1, LOG_ERROR, "Failed to copy \"%s\" to \"%s\"", file.c_str(), copy.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    return 0;
  }
  return 1;
}

// The mailer runs in a directory of its own, so a file is listed by its full path.
std::string full_path(const std::string& file) {
  if (file.empty() || file.front() == '/') return file;
  const std::string cwd = platform().current_dir();
  if (cwd.empty()) return file;
  std::string_view rest = file;
  while (rest.substr(0, 2) == "./") rest.remove_prefix(2);
  return path_join(without_trailing_slash(cwd), rest);
}

}  // namespace

int node_base_path(const NodeAddr& address, std::string& path) {
  const std::string dir = zone_dir(address);
  if (!make_missing_dir(dir)) return 0;
  path = dir + str_printf("/%04x%04x", address.net, address.node);
  if (address.point != 0) {
    path += ".pnt";
    if (!make_missing_dir(path)) return 0;
    path += str_printf("/%08x", address.point);
  }
  return 1;
}

namespace {

// node_base_path without making any directory.
std::string base_of(const NodeAddr& address) {
  std::string path = zone_dir(address) + str_printf("/%04x%04x", address.net, address.node);
  if (address.point != 0) path += str_printf(".pnt/%08x", address.point);
  return path;
}

void tidy_dir_of(const std::string& busy_path) {
  if (flow_run().tidied_dirs.insert(std::string(dir_part(busy_path))).second) busy_remove_leftovers(busy_path);
}

// Puts the stamp that busy_prepare wrote for path in place once it is on the disk: 1 or 0 as busy_create; -1
// when there is none to place, and the node is taken as set_busy takes it.
int place_prepared(const std::string& path) {
  const auto it = flow_run().prepared.find(path);
  if (it == flow_run().prepared.end()) return -1;
  if (!it->second) {
    // Not on the disk yet: busy_create writes the same temporary file again and flushes it.
    flow_run().prepared.erase(it);
    return -1;
  }
  const int placed = busy_place_flushed(path);
  if (placed != 0) flow_run().prepared.erase(it);
  return placed;
}

}  // namespace

std::string flow_file_path(const std::string& base, int flavour) {
  return base + '.' + flavour_letter(flavour, 'f') + "lo";
}

std::string netmail_packet_path(const std::string& base, int flavour) {
  return base + '.' + flavour_letter(flavour, 'o') + "ut";
}

int set_busy(const std::string& base) {
  const std::string path = base + ".bsy";
  if (flow_run().untaken.erase(path)) {
    flow_run().own_busy_files.insert(path);
    return 1;
  }
  auto create = [&path] {
    const int placed = place_prepared(path);
    return placed >= 0 ? placed : busy_create(path, busy_stamp());
  };
  int created = create();
  // One of our own runs that was killed while it held the node leaves its busy file; a mailer's is never ours.
  if (created == 0 && flow_run().own_busy_files.count(path) == 0) {
    if (const long pid = busy_remove_stale(path)) {
      log_message(1, LOG_GENERAL, "Removed stale busy file %s left by process %ld", path.c_str(), pid);
      created = create();
    }
  }
  if (created < 0) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Failed to create busy file %s", path.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
  }
  if (created != 1) return 0;
  flow_run().own_busy_files.insert(path);
  tidy_dir_of(path);
  return 1;
}

void clear_busy(const std::string& base) {
  const std::string path = base + ".bsy";
  if (flow_run().own_busy_files.erase(path) == 0) return;
  platform().remove_file(path);
}

BusyBatch::BusyBatch(const std::vector<NodeAddr>& nodes) {
  const std::string stamp = busy_stamp();
  if (stamp.empty()) return;
  std::vector<std::string> paths;
  std::vector<bool> placed;
  try {
    for (const NodeAddr& node : nodes) {
      std::string path = base_of(node) + ".bsy";
      if (flow_run().own_busy_files.count(path) || flow_run().untaken.count(path) ||
          std::find(paths.begin(), paths.end(), path) != paths.end())
        continue;
      paths.push_back(std::move(path));
    }
    const auto hand_to_set_busy = [this](const std::string& path) {
      placed_.push_back(path);
      flow_run().untaken.insert(path);
      tidy_dir_of(path);
    };
    // What busy_prepare put on the disk needs no flush, one at a time or together.
    std::vector<std::string> unflushed;
    for (std::string& path : paths) {
      const int placed = place_prepared(path);
      if (placed == 1) hand_to_set_busy(path);
      if (placed < 0) unflushed.push_back(std::move(path));
    }
    paths = std::move(unflushed);
    // One alone gains nothing from a flush of the whole file system.
    if (paths.size() < 2) return;
    placed_.reserve(placed_.size() + paths.size());
    busy_create_together(paths, stamp, placed);
    for (std::size_t i = 0; i < paths.size(); ++i)
      if (placed[i]) hand_to_set_busy(paths[i]);
  } catch (const std::bad_alloc&) {
    // Only a saving: each node is then taken alone.
    for (const std::string& path : placed_)
      if (flow_run().untaken.erase(path)) platform().remove_file(path);
    for (std::size_t i = 0; i < placed.size(); ++i) {
      if (!placed[i]) continue;
      flow_run().untaken.erase(paths[i]);
      platform().remove_file(paths[i]);
    }
    placed_.clear();
  }
}

BusyBatch::~BusyBatch() {
  for (const std::string& path : placed_)
    if (flow_run().untaken.erase(path)) platform().remove_file(path);
}

void busy_prepare(const std::vector<NodeAddr>& nodes, std::vector<std::string>& dirs) {
  const std::string stamp = busy_stamp();
  if (stamp.empty()) return;
  try {
    for (const NodeAddr& node : nodes) {
      const std::string path = base_of(node) + ".bsy";
      if (flow_run().own_busy_files.count(path) || flow_run().untaken.count(path)) continue;
      const auto it = flow_run().prepared.find(path);
      if (it == flow_run().prepared.end()) {
        // A directory not made yet gets its busy file from set_busy, after its packets made it.
        if (busy_write_unflushed(path, stamp) != 1) continue;
        flow_run().prepared.emplace(path, false);
      } else if (it->second) {
        continue;
      }
      std::string dir(dir_part(path));
      if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
    }
  } catch (const std::bad_alloc&) {
    // The stamps written so far are in the list and go with busy_prepared_drop; the rest are taken alone.
  }
}

void busy_prepared_flushed() {
  for (auto& [path, flushed] : flow_run().prepared) flushed = true;
}

void busy_prepared_drop() {
  for (const auto& [path, flushed] : flow_run().prepared) platform().remove_file(busy_temp_name(path));
  flow_run().prepared.clear();
}

BusyFile::BusyFile(BusyFile&& other) noexcept : base_(std::move(other.base_)), held_(other.held_) {
  other.held_ = false;
}

BusyFile& BusyFile::operator=(BusyFile&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::move(other.base_);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

int BusyFile::take(const std::string& base) {
  release();
  if (!set_busy(base)) return 0;
  base_ = base;
  held_ = true;
  return 1;
}

int BusyFile::hold_for_child() const {
  if (!held_) {
    platform().set_last_error(EINVAL);
    return -1;
  }
  return busy_hold_for_child(base_ + ".bsy");
}

void BusyFile::release() {
  if (!held_) return;
  clear_busy(base_);
  held_ = false;
}

int add_to_flow(const std::string& given, const std::string& base, int flavour, int mode) {
  const std::string file = full_path(given);
  const std::string path = flow_file_path(base, flavour);
  // Every write lands at the end of the file as it is then, so a line that another program appended after we
  // read the file is never overwritten.
  const int fd = platform().open_file(path, FILE_MODE_APPEND);
  if (fd < 0) {
    log_error("Failed to open \"%s\"", path, last_os_error());
    return 0;
  }
  struct Closer {
    int fd;
    ~Closer() { platform().close_file(fd); }
  } closer{fd};
  std::string text;
  BufFilePtr in = bf_open(path, FILE_MODE_READ);
  if (!in || !read_all(*in, text)) {
    log_error("Failed to read \"%s\"", path, in ? in->error_code : last_os_error());
    return 0;
  }
  in.reset();
  if (lists(text, file)) return 1;
  // One write for the whole line, so that a mailer reading the file never sees half of it.
  std::string line;
  if (!text.empty() && text.back() != '\n') line += '\n';
  if (mode == FLOW_TRUNCATE) line += '#';
  if (mode == FLOW_DELETE) line += '^';
  line += file;
  line += '\n';
  const long put = platform().append_file(fd, line.data(), line.size());
  if (put == static_cast<long>(line.size())) return 1;
  const int err = last_os_error();
  if (put > 0) take_back(path, fd, line, static_cast<std::size_t>(put));
  log_error("Failed to write to \"%s\"", path, err);
  return 0;
}

int write_orphan(const std::string& file, const NodeAddr& address, int flavour, int mode) {
  std::string listed = file;
  int listed_mode = mode;
  const bool elsewhere = dir_part(file) != without_trailing_slash(g_cfg.packet_dir);
  if (elsewhere) {
    // Only the packet directory is searched for orphan files.
    if (!copy_into_packet_dir(file, listed)) return 0;
    listed_mode = FLOW_DELETE;
  }
  const std::string orphan = listed + ".orphan";
  std::string text = str_printf("%s %d:%d/%d.%d", orphan_flavour_word(flavour), address.zone, address.net, address.node,
                                address.point);
  if (listed_mode == FLOW_TRUNCATE) text += " Truncate";
  if (listed_mode == FLOW_DELETE) text += " Delete";
  text += '\n';
  if (!file_replace(orphan, text)) {
    log_error("Failed to open \"%s\", cannot make .orphan file", orphan, last_os_error());
    if (elsewhere) platform().remove_file(listed);
    return 0;
  }
  if (elsewhere && mode == FLOW_DELETE) platform().remove_file(file);
  return 1;
}

void keep_for_next_run(const std::string& file, const NodeAddr& address, int flavour, int mode) {
  // Listed nowhere and remembered nowhere: the file would wait unseen, so the job must not end as done.
  if (!write_orphan(file, address, flavour, mode)) g_flags.job_incomplete = 1;
}

int add_to_outbound(const std::string& file, const NodeAddr& address, int flavour, int mode) {
  std::string base;
  if (!node_base_path(address, base)) {
    keep_for_next_run(file, address, flavour, mode);
    return 0;
  }
  BusyFile busy;
  if (!busy.take(base)) {
    std::printf("Cannot add to %s, node is busy...\n", std::string(path_basename(base)).c_str());
    std::fflush(stdout);
    keep_for_next_run(file, address, flavour, mode);
    return 0;
  }
  if (!add_to_flow(file, base, flavour, mode)) {
    keep_for_next_run(file, address, flavour, mode);
    return 0;
  }
  return 1;
}

int retry_orphan(const std::string& orphan_path) {
  constexpr std::string_view suffix = ".orphan";
  if (orphan_path.size() <= suffix.size()) return 0;
  BufFilePtr in = bf_open(orphan_path, FILE_MODE_READ);
  if (!in) {
    log_error("Failed to open orphan file \"%s\"", orphan_path, last_os_error());
    return 0;
  }
  char line[256];
  if (bf_gets(*in, line, sizeof line) == 0) line[0] = '\0';
  bf_close(in.release());
  std::string_view rest = line;
  auto next_word = [&rest]() {
    while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= ' ') rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && static_cast<unsigned char>(rest[n]) > ' ') ++n;
    const std::string word(rest.substr(0, n));
    rest.remove_prefix(n);
    return word;
  };
  const std::string flavour_word = next_word();
  if (flavour_word.empty()) {
    log_message(1, LOG_ERROR, "Orphan file \"%s\" contains no information", orphan_path.c_str());
    return 0;
  }
  int flavour = -1;
  for (int f : {FLAVOUR_NORMAL, FLAVOUR_HOLD, FLAVOUR_DIRECT, FLAVOUR_CRASH}) {
    if (str_ieq(flavour_word, flavour_name(f))) flavour = f;
  }
  if (flavour < 0) {
    log_message(1, LOG_ERROR, "Unknown flavour \"%s\" in \"%s\"", flavour_word.c_str(), orphan_path.c_str());
    return 0;
  }
  const std::string node_word = next_word();
  NodeAddr address;
  if (node_word.empty() || !node_parse_plain(node_word, address)) {
    log_message(1, LOG_ERROR, "Invalid node \"%s\" in \"%s\"", node_word.c_str(), orphan_path.c_str());
    return 0;
  }
  const std::string mode_word = next_word();
  const int mode = str_ieq(mode_word, "Truncate") ? FLOW_TRUNCATE
                   : str_ieq(mode_word, "Delete") ? FLOW_DELETE
                                                  : FLOW_PLAIN;
  const std::string file = orphan_path.substr(0, orphan_path.size() - suffix.size());
  if (!add_to_outbound(file, address, flavour, mode)) return 0;
  platform().remove_file(orphan_path);
  return 1;
}

}  // namespace tw
