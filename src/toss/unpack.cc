#include "toss/unpack.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/buf_file.h"
#include "base/commands.h"
#include "base/files.h"
#include "base/log.h"
#include "base/node_addr.h"
#include "base/process_state.h"
#include "base/text.h"
#include "platform/platform.h"
#include "toss/bad_file.h"
#include "toss/bundle_progress.h"
#include "toss/checkpoint.h"
#include "toss/dispatch.h"
#include "toss/inbound.h"
#include "toss/packet_reader.h"

namespace tw {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Removes a directory and everything in it. Links are removed, never followed, so an archive that holds a
// link to a directory elsewhere cannot make us empty that directory.
void remove_tree(const std::string& dir) {
  std::vector<DirInfo> infos;
  if (platform().list_dir(dir, infos) == 0) {
    for (const DirInfo& info : infos) {
      if (info.name == "." || info.name == "..") continue;
      const std::string path = path_join(dir, info.name);
      DirInfo own;
      if (platform().stat_path(path, own, false) == 0 && own.is_dir)
        remove_tree(path);
      else
        platform().remove_file(path);
    }
  }
  if (platform().remove_dir(dir) != 0) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Unable to remove directory %s", dir.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
  }
}

// The packets at the top level of the unpack directory, oldest first. Only regular files count: a link or a
// directory an archive brought along is never read.
Result list_unpacked(const std::string& dir, std::vector<DirEntry>& out) {
  List<DirEntry> listed;
  if (!dir_list(dir, is_packet_name, listed)) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Failed to read directory \"%s\"", dir.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    return failure(Outcome::IO_ERROR, err);
  }
  for (const DirEntry& e : listed) {
    DirInfo own;
    if (platform().stat_path(path_join(dir, e.name), own, false) != 0 || !own.is_regular) continue;
    out.push_back(e);
  }
  sort_inbound(out);
  return RESULT_OK;
}

// Whatever the archive held besides the packets that were read (a packet that could not be read stays with the
// bundle, which is kept for it). The private directory goes when the bundle
// is done, so the files among it are set aside in the inbound as bad files for the sysop to look at (a peer's
// packet under another name is not lost); links and directories are only logged.
void set_aside_leftovers(const std::string& dir, const std::string& bundle, const std::vector<DirEntry>& packets) {
  std::vector<DirInfo> infos;
  if (platform().list_dir(dir, infos) != 0) return;
  for (const DirInfo& info : infos) {
    if (info.name == "." || info.name == "..") continue;
    if (std::any_of(packets.begin(), packets.end(), [&](const DirEntry& p) { return info.name == p.name; })) continue;
    const std::string path = path_join(dir, info.name);
    DirInfo own;
    const bool regular = platform().stat_path(path, own, false) == 0 && own.is_regular;
    log_message(1, LOG_TRAFFIC, "Bundle %s holds %s, which is not a packet", bundle.c_str(), info.name.c_str());
    if (regular && !bad_file(path)) g_flags.job_incomplete = 1;  // logged
  }
}

constexpr std::string_view UNPACK_DIR_PREFIX = "tarnwick-unpack-";
constexpr std::size_t UNPACK_DIR_RANDOM = 6;  // what make_temp_dir adds

std::string unpack_dir_prefix() {
  return str_printf("%.*s%s-%ld-", static_cast<int>(UNPACK_DIR_PREFIX.size()), UNPACK_DIR_PREFIX.data(),
                    platform().host_name().c_str(), platform().process_id());
}

// The process that made an unpack directory of this name on this host; 0 for any other name.
long unpack_dir_owner(std::string_view name) {
  if (name.substr(0, UNPACK_DIR_PREFIX.size()) != UNPACK_DIR_PREFIX || name.size() < UNPACK_DIR_RANDOM + 1) return 0;
  name.remove_prefix(UNPACK_DIR_PREFIX.size());
  if (name[name.size() - UNPACK_DIR_RANDOM - 1] != '-') return 0;
  name.remove_suffix(UNPACK_DIR_RANDOM + 1);
  const std::size_t dash = name.rfind('-');
  const std::string host = platform().host_name();
  if (dash == std::string_view::npos || host.empty() || name.substr(0, dash) != host) return 0;
  unsigned long long pid = 0;
  const std::string_view digits = name.substr(dash + 1);
  if (digits.empty() || parse_decimal(digits, 1ull << 40, pid) != digits.size() || pid == 0) return 0;
  return static_cast<long>(pid);
}

// The directory opened and locked for the archiver about to start there, which inherits it; -1 when it cannot
// be, and the archiver then runs without it.
int hold_unpack_dir(const std::string& dir) {
  const int fd = platform().open_file(dir, FILE_MODE_READ | FILE_NO_FOLLOW | FILE_INHERITED);
  if (fd < 0) return -1;
  if (platform().lock_file(fd) == 1) return fd;
  platform().close_file(fd);
  return -1;
}

// Whether an archiver that a killed run started still works in the directory, holding its lock.
bool unpack_dir_in_use(const std::string& dir) {
  const int fd = platform().open_file(dir, FILE_MODE_READ | FILE_NO_FOLLOW);
  if (fd < 0) return false;
  const bool held = platform().lock_file(fd) == 0;
  platform().close_file(fd);
  return held;
}

// An exit status that says the archiver never ran or was killed, not that the bundle is damaged.
bool archiver_did_not_run(int status) { return status == 126 || status == 127 || status == 255; }

// Below this much room an archiver fails for want of space, whatever the bundle holds.
constexpr std::int64_t MIN_FREE_SPACE = 1 << 20;
constexpr std::size_t PROBE_SIZE = 4096;

constexpr int UNZIP_DISK_FULL = 50;

// After an archiver failed: the OS error when this system is the cause (the unpack directory has no room left,
// cannot be written, or a write there fails), 0 when nothing speaks against the bundle being damaged. Looked at
// before the directory is emptied, while whatever the archiver wrote still takes its room.
int unpack_dir_failure(const std::string& dir, std::uint64_t bundle_size) {
  if (platform().access_path(dir, ACCESS_WRITE) != 0) return platform().last_error();
  const std::int64_t free = platform().free_space(dir);
  if (free < 0) return platform().last_error();
  if (free < MIN_FREE_SPACE || static_cast<std::uint64_t>(free) < bundle_size) return ENOSPC;
  const std::string probe = path_join(dir, ".tw-probe");
  const int fd = platform().open_file(probe, FILE_MODE_CREATE_PRIVATE);
  if (fd < 0) return platform().last_error();
  const std::string block(PROBE_SIZE, '\0');
  int err = 0;
  if (platform().write_file(fd, block.data(), block.size()) != static_cast<long>(block.size()))
    err = platform().last_error();
  if (platform().close_file(fd) != 0 && err == 0) err = platform().last_error();
  platform().remove_file(probe);
  return err;
}

// Drops the packets that a checkpoint of an earlier run recorded as handled, unread, from packets and from the
// unpack directory. false when memory ran out (the flag is set).
bool skip_handled_packets(const std::string& bundle, const DirEntry& entry, const std::string& dir,
                          std::vector<DirEntry>& packets) {
  try {
    const std::vector<std::string> handled = bundle_progress_begin(bundle, entry);
    if (handled.empty()) return true;
    const std::unordered_set<std::string> skip(handled.begin(), handled.end());
    std::size_t skipped = 0;
    std::erase_if(packets, [&](const DirEntry& p) {
      if (!skip.count(p.name)) return false;
      platform().remove_file(path_join(dir, p.name));
      ++skipped;
      return true;
    });
    if (skipped)
      log_message(2, LOG_TRAFFIC, "Bundle %s: skipping %zu packet(s) that an earlier run tossed", bundle.c_str(),
                  skipped);
    return true;
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return false;
  }
}

// Each packet's share of the bundle's size, by its own size, for the checkpoints between them.
std::vector<std::uint64_t> size_shares(std::uint64_t bundle_size, const std::vector<DirEntry>& packets) {
  std::uint64_t total = 0;
  for (const DirEntry& p : packets) total += p.size;
  std::vector<std::uint64_t> shares;
  for (const DirEntry& p : packets)
    shares.push_back(total == 0 ? 0
                                : static_cast<std::uint64_t>(static_cast<long double>(bundle_size) * p.size / total));
  return shares;
}

}  // namespace

void remove_stale_unpack_dirs() {
  List<DirEntry> entries;
  if (!g_cfg.temp_dir[0] || !dir_list(g_cfg.temp_dir, nullptr, entries)) return;  // the toss reports it
  for (const DirEntry& e : entries) {
    if (!e.is_dir) continue;
    const long pid = unpack_dir_owner(e.name);
    if (pid == 0 || (pid != platform().process_id() && platform().process_exists(pid))) continue;
    const std::string dir = path_join(g_cfg.temp_dir, e.name);
    // Its bundle is still in the inbound, and is tossed from a directory of this run.
    if (unpack_dir_in_use(dir)) {
      log_message(1, LOG_GENERAL,
                  "Unpack directory %s left by process %ld is still in use by its archiver, left for a later run",
                  dir.c_str(), pid);
      continue;
    }
    log_message(1, LOG_GENERAL, "Removing unpack directory %s left by process %ld", dir.c_str(), pid);
    remove_tree(dir);
  }
}

bool archive_matches(const char* recognition, const unsigned char* data, std::size_t n) {
  std::size_t at = 0;
  for (const char* p = recognition; *p; ++at) {
    if (at >= n) return false;
    if (p[0] == '$' && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0) {
      if (data[at] != hex_value(p[1]) * 16 + hex_value(p[2])) return false;
      p += 3;
    } else {
      if (*p != '?' && data[at] != static_cast<unsigned char>(*p)) return false;
      ++p;
    }
  }
  return true;
}

PackerEntry* recognize_archive(const std::string& path) {
  BufFilePtr file = bf_open(path, FILE_MODE_READ | FILE_NO_FOLLOW);
  if (!file) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Unable to open %s", path.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    return nullptr;
  }
  unsigned char head[ARCHIVE_SNIFF_SIZE];
  const std::size_t n = bf_read(*file, head, sizeof head);
  // A disk that fails to read says nothing about the bundle: the job stops and the bundle stays as it is.
  if (file->failed) {
    const int err = file->error_code;
    log_message(1, LOG_ERROR, "Unable to read %s", path.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    set_io_error(err);
    return nullptr;
  }
  for (PackerEntry& packer : g_cfg.packers) {
    if (archive_matches(packer.recognition, head, n)) return &packer;
  }
  return nullptr;
}

Result unpack_bundle(const std::string& path, const DirEntry& entry, CheckpointGauge* gauge) {
  if (entry.size == 0) {
    log_message(1, LOG_TRAFFIC, "Deleting zero length bundle %s", path.c_str());
    file_delete(path);
    return failure(Outcome::REFUSED);
  }
  // The last character of a bundle name may be anything, and unzip takes "*", "?" and "[" in the name of the
  // archive for a pattern: "0000abc6.mo?" would unpack "0000abc6.mo0" as well, and its mail twice. Such a
  // bundle stays as it came, for the sysop to rename.
  if (path_basename(path).find_first_of("*?[") != std::string_view::npos) {
    log_message(1, LOG_PROBLEM, "Bundle %s has a name that the unpacker takes for a pattern, it stays in the inbound",
                path.c_str());
    g_flags.job_incomplete = 1;
    return failure(Outcome::REFUSED);
  }
  PackerEntry* packer = recognize_archive(path);
  // A read error of the bundle, or one before it in the job: the disk is not to be trusted with more.
  if (g_flags.io_error) return failure(Outcome::STOPPED, g_flags.io_error_code);
  if (!packer) {
    log_message(1, LOG_TRAFFIC, "Failed to recognize archive type of %s", path.c_str());
    if (bad_file(path))
      bundle_progress_dropped(path);
    else
      g_flags.job_incomplete = 1;  // logged; it stays for the next run
    return failure(Outcome::REFUSED);
  }
  const bool terminal = platform().console_is_terminal();
  if (terminal) std::fputs("\n", stdout);
  log_message(2, LOG_TRAFFIC, "Unarchiving %s using %s", path.c_str(), packer->name);
  if (terminal) std::fputs("\n", stdout);

  char command[1024];
  // The archiver runs in the private directory, so a relative bundle path would name nothing there.
  if (!expand_packer_command(packer->unpack_command, command, sizeof command, absolute_path(path).c_str(), "")) {
    log_message(1, LOG_ERROR, "Unpack command for %s is too long", path.c_str());
    return failure(Outcome::REFUSED);
  }
  // A private directory for each bundle: nothing in an archive can overwrite an inbound file or a packet of
  // another bundle, and whatever the archiver leaves is removed with it.
  std::string dir;
  if (platform().make_temp_dir(g_cfg.temp_dir, unpack_dir_prefix(), dir) != 0) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Unable to find temp directory \"%s\"", g_cfg.temp_dir);
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    g_flags.job_abort = 1;
    return failure(Outcome::STOPPED, err);
  }
  struct TreeRemover {
    const std::string& dir;
    ~TreeRemover() { remove_tree(dir); }
  } remover{dir};

  // The archiver inherits a lock on its directory: one that outlives a kill of this run keeps the next run from
  // removing the directory under it.
  const int hold = hold_unpack_dir(dir);
  const int status = run_command_in(dir, command);
  if (hold >= 0) platform().close_file(hold);
  if (status == -1) {
    log_message(1, LOG_ERROR, "Unable to find temp directory \"%s\"", dir.c_str());
    g_flags.job_abort = 1;
    return failure(Outcome::STOPPED);
  }
  if (g_flags.user_break) return failure(Outcome::STOPPED);
  if (status != 0) {
    // Nothing is wrong with a bundle that the archiver never got to read: it stays for the next toss, and the
    // rest of the inbound is tossed.
    if (archiver_did_not_run(status)) {
      log_message(1, LOG_ERROR, "Unpack command for %s did not run (status %d), the bundle stays in the inbound",
                  path.c_str(), status);
      return failure(Outcome::IO_ERROR);
    }
    log_message(1, LOG_ERROR, "Unarchiving failed: %lu", static_cast<unsigned long>(status));
    int err = unpack_dir_failure(dir, entry.size);
    // unzip says 50 when the disk filled up, though the room may be free again once it gave up.
    if (err == 0 && status == UNZIP_DISK_FULL) err = ENOSPC;
    if (err != 0) {
      log_message(1, LOG_ERROR, "Unable to unpack %s in %s, the bundle stays in the inbound", path.c_str(),
                  dir.c_str());
      log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
      set_io_error(err);
      return failure(Outcome::STOPPED, err);
    }
    // A damaged bundle that stays in the inbound would have its packets tossed again by every run.
    if (!bad_file(path)) {
      g_flags.job_incomplete = 1;
      return failure(Outcome::DAMAGED);
    }
    bundle_progress_dropped(path);
  }

  std::vector<DirEntry> packets;
  try {
    if (const Result listed = list_unpacked(dir, packets); !listed.ok()) return failure(Outcome::STOPPED, listed.error);
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return failure(Outcome::OUT_OF_MEMORY);
  }
  Result tossed = status == 0 ? RESULT_OK : failure(Outcome::DAMAGED);
  // Only a bundle that is still in the inbound can come again: one set aside has no record.
  if (status == 0 && !skip_handled_packets(path, entry, dir, packets)) return failure(Outcome::OUT_OF_MEMORY);
  struct ProgressEnd {
    const Result& tossed;
    bool kept;
    ~ProgressEnd() {
      if (kept) bundle_progress_end(!tossed.ok());
    }
  } progress_end{tossed, status == 0};
  const std::vector<std::uint64_t> shares = size_shares(entry.size, packets);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const DirEntry& pkt = packets[i];
    if (g_flags.user_break) return tossed = failure(Outcome::STOPPED);
    const std::string pkt_path = path_join(dir, pkt.name);
    const Result read = read_packet(pkt_path, pkt, 1, HandleMessage);
    if (!toss_goes_on(read)) return tossed = read;
    DirInfo left;
    if (read.ok()) {
      file_delete(pkt_path);
    } else if (platform().stat_path(pkt_path, left, false) == 0) {
      // Not opened, or not set aside: only the bundle still holds it.
      if (tossed.ok()) tossed = read;
      continue;
    }
    bundle_progress_packet_done(pkt.name);
    // After the last packet the bundle itself is done, and the checkpoint after it deletes it.
    if (gauge && i + 1 < packets.size() && !toss_checkpoint_within_file(*gauge, shares[i]))
      return tossed = failure(Outcome::STOPPED);
  }
  set_aside_leftovers(dir, path, packets);
  return tossed;
}

}  // namespace tw
