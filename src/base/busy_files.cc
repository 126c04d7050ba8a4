#include "base/busy_files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "base/buf_file.h"
#include "base/files.h"
#include "base/node_addr.h"
#include "base/text.h"
#include "platform/crash_point.h"
#include "platform/platform.h"

namespace tw {
namespace {

constexpr std::string_view STAMP_WORD = "tarnwick ";
constexpr std::size_t MAX_STAMP = 300;
constexpr std::string_view TEMP_WORD = ".tarnwick-";

// The whole of a small file; false when it cannot be read.
bool read_small(const std::string& path, std::string& text) {
  BufFilePtr in = bf_open(path, FILE_MODE_READ);
  if (!in) return false;
  char raw[MAX_STAMP + 1];
  const std::size_t n = bf_read(*in, raw, sizeof raw);
  if (in->failed) return false;
  text.assign(raw, n);
  return true;
}

// The process id of a stamp made on this host, else 0.
long stamped_here(std::string_view text) {
  if (text.substr(0, STAMP_WORD.size()) != STAMP_WORD || text.empty() || text.back() != '\n') return 0;
  text.remove_prefix(STAMP_WORD.size());
  text.remove_suffix(1);
  long pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || pid <= 0 || end == text.data() + text.size() || *end != ' ') return 0;
  const std::string_view host = text.substr(static_cast<std::size_t>(end - text.data()) + 1);
  const std::string here = platform().host_name();
  return !here.empty() && host == here ? pid : 0;
}

// Creates path exclusively, writes stamp (when there is one) and flushes it unless told not to. 1, 0 when it
// exists already, -1 on any other failure with path removed.
int create_stamped(const std::string& path, std::string_view stamp, bool flush = true) {
  const int fd = platform().open_file(path, FILE_MODE_CREATE_NEW);
  if (fd < 0) return platform().last_error() == EEXIST ? 0 : -1;
  const bool written =
      stamp.empty() || (platform().write_file(fd, stamp.data(), stamp.size()) == static_cast<long>(stamp.size()) &&
                        (!flush || platform().sync_file(fd) == 0));
  const int err = written ? 0 : platform().last_error();
  if (platform().close_file(fd) == 0 && written) return 1;
  const int code = err ? err : platform().last_error();
  platform().remove_file(path);
  platform().set_last_error(code);
  return -1;
}

// Writes stamp into this process's temporary file for path: 1, or -1 with nothing left.
int write_temp(const std::string& temp, std::string_view stamp, bool flush) {
  int made = create_stamped(temp, stamp, flush);
  if (made == 0) {
    // Left by a killed process that had our id: no running process can own it.
    platform().remove_file(temp);
    made = create_stamped(temp, stamp, flush);
  }
  if (made == 0) platform().set_last_error(EEXIST);
  return made == 1 ? 1 : -1;
}

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// File systems that can put a file in place neither by renameat2 nor by a hard link.
bool cannot_place(int code) { return code == EPERM || code == EOPNOTSUPP || code == ENOTSUP || code == ENOSYS; }

// The process of this host whose busy_temp_name name is, else 0.
long temp_owner(std::string_view name) {
  const std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return 0;
  unsigned long long pid = 0;
  const std::string_view digits = name.substr(dash + 1);
  if (digits.empty() || parse_decimal(digits, 1ull << 40, pid) != digits.size() || pid == 0) return 0;
  const std::string host = platform().host_name();
  const std::string tail = std::string(TEMP_WORD) + host;
  const std::string_view head = name.substr(0, dash);
  if (host.empty() || head.size() <= tail.size() || head.substr(head.size() - tail.size()) != tail) return 0;
  return static_cast<long>(pid);
}

}  // namespace

std::string busy_stamp() {
  const std::string host = platform().host_name();
  if (host.empty()) return "";
  return str_printf("%.*s%ld %s\n", static_cast<int>(STAMP_WORD.size()), STAMP_WORD.data(), platform().process_id(),
                    host.c_str());
}

std::string busy_temp_name(const std::string& path) {
  return str_printf("%s%.*s%s-%ld", path.c_str(), static_cast<int>(TEMP_WORD.size()), TEMP_WORD.data(),
                    platform().host_name().c_str(), platform().process_id());
}

int busy_create(const std::string& path, std::string_view stamp) {
  if (stamp.empty()) return create_stamped(path, stamp);
  // A node that stays busy is asked again at every pass: that costs no write and no flush.
  DirInfo info;
  if (platform().stat_path(path, info, false) == 0) return 0;
  // The stamp is on the disk before the name appears, so a kill or a power cut can leave at most the
  // temporary file, which blocks nobody.
  const std::string temp = busy_temp_name(path);
  if (write_temp(temp, stamp, true) != 1) return -1;
  crash_point(CrashPoint::BUSY_FILE_UNPLACED);
  if (platform().rename_noreplace(temp, path) == 0) return 1;
  const int code = platform().last_error();
  platform().remove_file(temp);
  if (code == EEXIST) return 0;
  // Here the stamp can only follow the creation: a kill in between leaves an empty busy file.
  if (cannot_place(code)) return create_stamped(path, stamp);
  platform().set_last_error(code);
  return -1;
}

int busy_write_unflushed(const std::string& path, std::string_view stamp) {
  return write_temp(busy_temp_name(path), stamp, false);
}

int busy_place_flushed(const std::string& path) {
  const std::string temp = busy_temp_name(path);
  crash_point(CrashPoint::BUSY_FILE_UNPLACED);
  if (platform().rename_noreplace(temp, path) == 0) return 1;
  const int code = platform().last_error();
  if (code == EEXIST) return 0;
  platform().remove_file(temp);
  platform().set_last_error(code);
  return -1;
}

void busy_create_together(const std::vector<std::string>& paths, std::string_view stamp, std::vector<bool>& placed) {
  placed.assign(paths.size(), false);
  std::vector<std::size_t> written;
  std::vector<std::string> dirs;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    DirInfo info;
    if (platform().stat_path(paths[i], info, false) == 0) continue;
    if (write_temp(busy_temp_name(paths[i]), stamp, false) != 1) continue;
    written.push_back(i);
    const std::string dir = dir_of(paths[i]);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  if (written.empty()) return;
  // Every stamp is on the disk before any of the names appears, as busy_create has it for one.
  bool flushed = true;
  for (const std::string& dir : dirs) flushed = flushed && platform().sync_fs(dir) == 0;
  if (flushed) crash_point(CrashPoint::BUSY_FILE_UNPLACED);
  for (const std::size_t i : written) {
    const std::string temp = busy_temp_name(paths[i]);
    placed[i] = flushed && platform().rename_noreplace(temp, paths[i]) == 0;
    if (!placed[i]) platform().remove_file(temp);
  }
}

void busy_remove_leftovers(const std::string& path) {
  const std::string dir = dir_of(path);
  std::vector<DirInfo> infos;
  if (platform().list_dir(dir, infos) != 0) return;  // only tidying: whoever needs the directory reports it
  for (const DirInfo& e : infos) {
    if (e.is_dir) continue;
    const long pid = temp_owner(e.name);
    if (pid == 0 || pid == platform().process_id() || platform().process_exists(pid)) continue;
    platform().remove_file(path_join(dir, e.name));
  }
}

long busy_remove_stale(const std::string& path) {
  std::string text;
  if (!read_small(path, text)) return 0;
  const long pid = stamped_here(text);
  // A process of our own id cannot be the one that made it: that one is gone, and the id came round again.
  if (pid == 0 || (pid != platform().process_id() && platform().process_exists(pid))) return 0;
  // A packer that the run started outlives a kill of it and still writes the node's bundle: it holds a lock
  // on the busy file until it ends, and the file is not stale before.
  const int fd = platform().open_file(path, FILE_MODE_READ | FILE_NO_FOLLOW);
  if (fd < 0) return 0;
  struct Closer {
    int fd;
    ~Closer() { platform().close_file(fd); }
  } closer{fd};
  if (platform().lock_file(fd) != 1) return 0;
  // Another waiting run may take it over at the same moment: the file is first moved aside, which only one of
  // them can do, and removed only when it is still the stale one, not a busy file just made in its place.
  const std::string aside = busy_temp_name(path);
  platform().remove_file(aside);  // what a killed process with our id left
  if (platform().rename_noreplace(path, aside) != 0) return 0;
  std::string moved;
  if (!read_small(aside, moved) || moved != text) {
    platform().rename_noreplace(aside, path);
    return 0;
  }
  platform().remove_file(aside);
  return pid;
}

int busy_hold_for_child(const std::string& path) {
  const int fd = platform().open_file(path, FILE_MODE_READ | FILE_NO_FOLLOW | FILE_INHERITED);
  if (fd < 0) return -1;
  const int locked = platform().lock_file(fd);
  if (locked == 1) return fd;
  // Held still: what an earlier packer of the node left running keeps it, and may still write the bundle.
  const int err = locked == 0 ? EWOULDBLOCK : platform().last_error();
  platform().close_file(fd);
  platform().set_last_error(err);
  return -1;
}

}  // namespace tw
