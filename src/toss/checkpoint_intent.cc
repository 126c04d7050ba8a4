#include "toss/checkpoint_intent.h"

#include <cerrno>
#include <new>
#include <set>

#include "base/files.h"
#include "base/log.h"
#include "base/run_state.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/platform.h"
#include "toss/checkpoint.h"
#include "toss/dupe_table.h"
#include "toss/record_text.h"

namespace tw {
namespace {

constexpr std::string_view HEADER = "tarnwick checkpoint 1";
// Far more than a checkpoint's keys and names take; a bigger file is not ours.
constexpr std::int64_t MAX_NOTE_SIZE = std::int64_t{64} << 20;

void put_field(std::string& out, std::string_view value) {
  out += ' ';
  put_escaped(out, value);
}

// The next space-separated escaped field of line.
bool take_field(std::string_view& line, std::string& value) {
  const std::size_t end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  return get_escaped(field, value);
}

// Binary keys as hex digits, led by an 'x' so that none is an empty field.
std::string to_hex(std::string_view bytes) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out = "x";
  out.reserve(1 + bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += HEX[c >> 4];
    out += HEX[c & 0xF];
  }
  return out;
}

bool from_hex(std::string_view text, std::string& bytes) {
  if (text.empty() || text[0] != 'x' || text.size() % 2 != 1) return false;
  bytes.clear();
  for (std::size_t i = 1; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// The note of this toss, open while its checkpoints run.
struct IntentState {
  int fd = -1;
  std::string path;
  IntentState() = default;
  IntentState(const IntentState&) = delete;
  IntentState& operator=(const IntentState&) = delete;
  ~IntentState() {
    if (fd >= 0) platform().close_file(fd);
  }
};
IntentState& intent_state() { return run_state().part<IntentState>(); }

void remove_note(const std::string& path) {
  if (platform().remove_file(path) != 0 && last_os_error() != ENOENT) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Unable to delete %s", path.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
  }
}

bool exists(const std::string& path) {
  DirInfo info;
  return platform().stat_path(path, info, false) == 0;
}

// Completes the packets that are still under their temporary names; false (logged) when one cannot be.
bool complete_packets(const CheckpointIntent& intent, int& completed) {
  std::set<std::string> dirs;
  for (const CheckpointIntent::Packet& p : intent.packets) {
    if (!exists(p.temp)) continue;  // completed before the kill, and maybe packed already
    if (platform().rename_noreplace(p.temp, p.final_path) != 0) {
      const int err = last_os_error();
      log_message(1, LOG_ERROR, "Unable to complete packet %s as %s", p.temp.c_str(), p.final_path.c_str());
      log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
      return false;
    }
    ++completed;
    dirs.insert(parent_dir(p.final_path));
  }
  for (const std::string& dir : dirs) {
    if (!dir_sync(dir)) {
      const int err = last_os_error();
      log_message(1, LOG_ERROR, "Unable to flush %s to disk", dir.c_str());
      log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
      return false;
    }
  }
  return true;
}

// The keys go where the checkpoint would have put them; a journal that no longer reaches that far was taken
// into the duplicate file since, and they are left out rather than written behind a gap.
bool journal_keys(const CheckpointIntent& intent) {
  if (intent.journal.empty() || intent.journal_records.empty()) return true;
  DirInfo info;
  const bool found = platform().stat_path(intent.journal, info, false) == 0;
  if (intent.journal_offset > 0 && (!found || static_cast<std::int64_t>(info.size) < intent.journal_offset))
    return true;
  JournalBatch batch;
  batch.journal = intent.journal;
  batch.named = true;
  batch.records = intent.journal_records;
  batch.offset = intent.journal_offset;
  dupe_journal_write(platform(), batch);
  if (batch.error == 0) return true;
  log_message(1, LOG_ERROR, "Couldn't save dupe table to %s ", batch.journal.c_str());
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(batch.error));
  return false;
}

bool same_file(const CheckpointIntent::Inbound& file, const DirInfo& info) {
  return info.is_regular && info.size == file.size && info.mtime == file.mtime && info.inode == file.inode;
}

}  // namespace

std::string checkpoint_intent_path() { return std::string(g_cfg.config_path) + ".checkpoint"; }

std::string checkpoint_intent_encode(const CheckpointIntent& intent) {
  std::string out(HEADER);
  out += str_printf("\nrun %ld", intent.pid);
  put_field(out, intent.host);
  put_field(out, intent.boot);
  out += '\n';
  for (const std::string& dir : intent.dirs) {
    out += "flush";
    put_field(out, dir);
    out += '\n';
  }
  for (const CheckpointIntent::Packet& p : intent.packets) {
    out += "packet";
    put_field(out, p.temp);
    put_field(out, p.final_path);
    out += '\n';
  }
  if (!intent.journal.empty()) {
    out += str_printf("journal %lld", static_cast<long long>(intent.journal_offset));
    put_field(out, intent.journal);
    out += ' ';
    out += to_hex(intent.journal_records);
    out += '\n';
  }
  for (const BundleProgress& r : intent.records) {
    out += str_printf("tossed %llu %lld", static_cast<unsigned long long>(r.size), static_cast<long long>(r.time));
    put_field(out, r.bundle);
    for (const std::string& packet : r.packets) put_field(out, packet);
    out += '\n';
  }
  for (const CheckpointIntent::Inbound& f : intent.deletions) {
    out += str_printf("delete %llu %lld %llu", static_cast<unsigned long long>(f.size), static_cast<long long>(f.mtime),
                      static_cast<unsigned long long>(f.inode));
    put_field(out, f.path);
    out += '\n';
  }
  // A hash of all before it: a kill while the note is written over the last leaves one whose last line differs.
  out += str_printf("end %016llx\n", static_cast<unsigned long long>(fnv1a64(out)));
  return out;
}

bool checkpoint_intent_decode(std::string_view text, CheckpointIntent& intent) {
  const std::size_t end_at = text.rfind("end ");
  if (end_at == std::string_view::npos || (end_at > 0 && text[end_at - 1] != '\n')) return false;
  if (text.substr(end_at) !=
      str_printf("end %016llx\n", static_cast<unsigned long long>(fnv1a64(text.substr(0, end_at)))))
    return false;
  text = text.substr(0, end_at);
  CheckpointIntent r;
  std::string_view line;
  if (!next_line(text, line) || line != HEADER) return false;
  if (!next_line(text, line) || !take_word(line, "run") || !take_number(line, r.pid) || !take_field(line, r.host) ||
      !take_field(line, r.boot) || !line.empty())
    return false;
  while (next_line(text, line)) {
    if (take_word(line, "flush")) {
      std::string dir;
      if (!take_field(line, dir) || !line.empty()) return false;
      r.dirs.push_back(dir);
    } else if (take_word(line, "packet")) {
      CheckpointIntent::Packet p;
      if (!take_field(line, p.temp) || !take_field(line, p.final_path) || !line.empty()) return false;
      r.packets.push_back(p);
    } else if (take_word(line, "journal")) {
      long long offset = 0;
      if (!take_number(line, offset) || offset < 0 || !take_field(line, r.journal)) return false;
      r.journal_offset = offset;
      if (!from_hex(line, r.journal_records)) return false;
    } else if (take_word(line, "tossed")) {
      BundleProgress b;
      long long time = 0;
      if (!take_number(line, b.size) || !take_number(line, time) || !take_field(line, b.bundle)) return false;
      b.time = static_cast<std::time_t>(time);
      for (std::string packet; !line.empty();) {
        if (!take_field(line, packet)) return false;
        b.packets.push_back(packet);
      }
      r.records.push_back(b);
    } else if (take_word(line, "delete")) {
      CheckpointIntent::Inbound f;
      long long mtime = 0;
      if (!take_number(line, f.size) || !take_number(line, mtime) || !take_number(line, f.inode) ||
          !take_field(line, f.path) || !line.empty())
        return false;
      f.mtime = static_cast<std::time_t>(mtime);
      r.deletions.push_back(f);
    } else {
      return false;
    }
  }
  if (!text.empty()) return false;
  intent = std::move(r);
  return true;
}

void checkpoint_intent_write(CheckpointIntent& intent) {
  IntentState& s = intent_state();
  try {
    intent.pid = platform().process_id();
    intent.host = platform().host_name();
    intent.boot = platform().boot_id();
    if (intent.boot.empty() || intent.host.empty()) return;  // nothing could tell a later run it is safe
    const std::string data = checkpoint_intent_encode(intent);
    if (s.fd < 0) {
      s.path = checkpoint_intent_path();
      s.fd = platform().open_file(s.path, FILE_MODE_CREATE | FILE_NO_FOLLOW);
      if (s.fd < 0) return;
    }
    // Over the last note in place: a kill in the middle leaves a note whose last line does not match.
    if (platform().write_file_at(s.fd, 0, data.data(), data.size()) != static_cast<long>(data.size()) ||
        platform().truncate_file(s.fd, static_cast<std::int64_t>(data.size())) != 0)
      platform().truncate_file(s.fd, 0);
  } catch (const std::bad_alloc&) {
    if (s.fd >= 0) platform().truncate_file(s.fd, 0);
  }
}

void checkpoint_intent_clear() {
  IntentState& s = intent_state();
  if (s.fd < 0) return;
  platform().close_file(s.fd);
  s.fd = -1;
  remove_note(s.path);
}

void checkpoint_recover() {
  const std::string path = checkpoint_intent_path();
  std::string data;
  bool found = false;
  if (!read_small_file(path, MAX_NOTE_SIZE, data, found)) return;  // none: the last toss ended its checkpoints
  CheckpointIntent intent;
  if (!checkpoint_intent_decode(data, intent)) {
    // Cut short while it was written: that checkpoint had not begun to wait for the disk.
    if (!data.empty()) log_message(2, LOG_GENERAL, "Removing the torn checkpoint note %s", path.c_str());
    remove_note(path);
    return;
  }
  // The configuration's lock is held: a process of that id that runs now is another program, and a note of
  // another host cannot be vouched for here. Left in place, a later run could act on it after this one
  // changed what it names.
  if (intent.host != platform().host_name() || intent.pid == platform().process_id() ||
      platform().process_exists(intent.pid)) {
    log_message(1, LOG_GENERAL, "Removing the checkpoint note of process %ld, which cannot be finished here",
                intent.pid);
    remove_note(path);
    return;
  }
  if (intent.boot.empty() || intent.boot != platform().boot_id()) {
    log_message(
        1, LOG_GENERAL,
        "The checkpoint that process %ld left unfinished was cut short by a restart, its files are tossed again",
        intent.pid);
    remove_note(path);
    return;
  }
  // A packet whose final name another took stops it all before anything changes: the files are tossed again.
  for (const CheckpointIntent::Packet& p : intent.packets) {
    if (exists(p.temp) && exists(p.final_path)) {
      log_message(1, LOG_ERROR, "Cannot finish the checkpoint that process %ld left: %s is taken", intent.pid,
                  p.final_path.c_str());
      remove_note(path);
      return;
    }
  }
  int completed = 0;
  if (!sync_dirs(intent.dirs) || !complete_packets(intent, completed) || !journal_keys(intent)) {
    log_message(1, LOG_ERROR, "Cannot finish the checkpoint that process %ld left, its files are tossed again",
                intent.pid);
    remove_note(path);
    return;
  }
  for (BundleProgress& record : intent.records) {
    bundle_progress_write(platform(), record);
    if (record.error != 0) {
      log_message(1, LOG_ERROR, "Unable to write %s", bundle_progress_path(record.bundle).c_str());
      log_message(1, LOG_ERROR, "Error: %s", os_error_text(record.error));
    }
  }
  int deleted = 0;
  for (const CheckpointIntent::Inbound& f : intent.deletions) {
    DirInfo info;
    if (platform().stat_path(f.path, info, false) != 0 || !same_file(f, info)) continue;
    if (platform().remove_file(f.path) != 0) {
      const int err = last_os_error();
      log_message(1, LOG_ERROR, "Unable to delete %s", f.path.c_str());
      log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
      continue;
    }
    ++deleted;
    platform().remove_file(bundle_progress_path(f.path));  // a record that went with its bundle
  }
  log_message(1, LOG_GENERAL,
              "Finished the checkpoint that process %ld left unfinished: %d packet(s) completed, %d inbound "
              "file(s) deleted",
              intent.pid, completed, deleted);
  remove_note(path);
}

}  // namespace tw
