/*
 * Keeps track, in the run state, of which packets of a bundle were handled, and turns that into
 * small text records beside the bundles. A toss calls begin, packet_done for each packet and end;
 * a checkpoint calls take to collect what changed, has the records written, and then calls finish.
 * The set on_disk remembers which bundles may have a record, so that deleting a bundle also
 * deletes its record without probing for others. A record that is damaged or belongs to a
 * different file is ignored, and the bundle is then tossed from the start.
 */
#include "toss/bundle_progress.h"

#include <cerrno>
#include <charconv>
#include <new>
#include <unordered_set>

#include "base/log.h"
#include "base/mail_names.h"
#include "base/node_addr.h"
#include "base/process_state.h"
#include "base/run_state.h"
#include "base/text.h"
#include "platform/platform.h"
#include "toss/record_text.h"

namespace tw {
namespace {

// The first line must equal this exactly, so a record in a different layout is refused as a whole.
constexpr std::string_view HEADER = "tarnwick tossed 1";
constexpr std::string_view TEMP_SUFFIX = ".tw-tmp";
// Eight characters, a dot and three more, as in "00001234.mo1".
constexpr std::size_t BUNDLE_NAME_LENGTH = 12;
// Far more than any bundle's packet names take; a bigger file is not ours.
constexpr std::int64_t MAX_RECORD_SIZE = std::int64_t{4} << 20;

// What the toss keeps of the records in this run.
struct ProgressState {
  bool tossing = false;  // current is the bundle being tossed
  bool changed = false;  // current has packets that its record on the disk may not hold yet
  BundleProgress current;
  std::vector<BundleProgress> waiting;      // bundles that stay in the inbound, whose records are not written yet
  std::unordered_set<std::string> on_disk;  // bundles that may have a record beside them
};
ProgressState& progress_state() { return run_state().part<ProgressState>(); }

// Does nothing for a bundle that is not in on_disk, which spares a delete call for the bundles
// that never had a record.
void remove_record(const std::string& bundle) {
  ProgressState& s = progress_state();
  if (s.on_disk.erase(bundle) == 0) return;
  platform().remove_file(bundle_progress_path(bundle));
}

}  // namespace

std::string bundle_progress_path(const std::string& bundle) { return bundle + std::string(BUNDLE_PROGRESS_SUFFIX); }

// For a bundle of 500 bytes with one packet the text is the header, "bundle 500 <time> <name>",
// "packet <name>" and "end 1", each on its own line.
std::string bundle_progress_encode(const BundleProgress& record) {
  std::string out(HEADER);
  out += str_printf("\nbundle %llu %lld ", static_cast<unsigned long long>(record.size),
                    static_cast<long long>(record.time));
  // Only the file name is stored, without the directory; bundle_progress_begin compares it with
  // the base name in turn.
  put_escaped(out, path_basename(record.bundle));
  out += '\n';
  for (const std::string& packet : record.packets) {
    out += "packet ";
    put_escaped(out, packet);
    out += '\n';
  }
  out += str_printf("end %zu\n", record.packets.size());
  return out;
}

// Reads into a local record and hands it over only after the last line has been checked, so the
// caller's record is untouched when the result is false.
bool bundle_progress_decode(std::string_view text, BundleProgress& record) {
  BundleProgress r;
  std::string_view line;
  if (!next_line(text, line) || line != HEADER) return false;
  long long time = 0;
  if (!next_line(text, line) || !take_word(line, "bundle") || !take_number(line, r.size) || !take_number(line, time) ||
      !get_escaped(line, r.bundle))
    return false;
  r.time = static_cast<std::time_t>(time);
  std::string name;
  while (next_line(text, line)) {
    if (take_word(line, "packet")) {
      if (!get_escaped(line, name)) return false;
      r.packets.push_back(name);
      continue;
    }
    std::size_t count = 0;
    if (!take_word(line, "end")) return false;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), count);
    // The count must fill the rest of the line, match the packets read and be followed by nothing.
    // "end 2" after three packets, or text after the last line, makes the record invalid.
    if (ec != std::errc{} || ptr != line.data() + line.size() || count != r.packets.size() || !text.empty())
      return false;
    record = std::move(r);
    return true;
  }
  return false;  // no last line: torn
}

void bundle_progress_write(Platform& os, BundleProgress& record) {
  record.attempted = true;
  record.error = 0;
  std::string data;
  try {
    data = bundle_progress_encode(record);
  } catch (const std::bad_alloc&) {
    // The error is kept in the record instead of being thrown or logged here;
    // bundle_progress_finish reports it later.
    record.error = ENOMEM;
    return;
  }
  const std::string path = bundle_progress_path(record.bundle);
  const std::string tmp = path + std::string(TEMP_SUFFIX);
  // A temporary file left by an interrupted run would make the create-new open below fail.
  os.remove_file(tmp);
  const int fd = os.open_file(tmp, FILE_MODE_CREATE_NEW);
  if (fd < 0) {
    record.error = os.last_error();
    return;
  }
  // The data is synced before the rename, so that the final name is not given to a file whose
  // content may still be lost.
  bool ok = os.write_file(fd, data.data(), data.size()) == static_cast<long>(data.size()) && os.sync_file(fd) == 0;
  int err = ok ? 0 : os.last_error();
  // The file is closed in any case, but a close error counts only when no earlier step failed, so
  // the first cause is the one reported.
  if (os.close_file(fd) != 0 && ok) {
    ok = false;
    err = os.last_error();
  }
  // The rename need not reach the disk before the inbound files go: an older record, or none, only makes the
  // next run toss more of the bundle again.
  if (ok && os.rename_file(tmp, path) != 0) {
    ok = false;
    err = os.last_error();
  }
  if (!ok) os.remove_file(tmp);
  record.error = err;
}

std::vector<std::string> bundle_progress_begin(const std::string& bundle, const DirEntry& entry) {
  ProgressState& s = progress_state();
  s.tossing = true;
  s.changed = false;
  s.current = BundleProgress{};
  s.current.bundle = bundle;
  s.current.size = entry.size;
  s.current.time = entry.time;
  std::string data;
  bool found = false;
  const bool read = read_small_file(bundle_progress_path(bundle), MAX_RECORD_SIZE, data, found);
  // Noted even when the record turns out to be unreadable or out of date, so that it is still
  // removed together with its bundle.
  if (found) s.on_disk.insert(bundle);
  BundleProgress recorded;
  if (!read || !bundle_progress_decode(data, recorded)) return {};
  if (recorded.bundle != path_basename(bundle) || recorded.size != entry.size || recorded.time != entry.time) return {};
  // The earlier names are carried over because a new record replaces the old one whole: with two
  // recorded and one more handled, the next record must list three. changed stays false, as the
  // disk already holds these.
  s.current.packets = recorded.packets;
  return recorded.packets;
}

void bundle_progress_packet_done(const std::string& name) {
  ProgressState& s = progress_state();
  // Packets that are not part of a bundle being tossed leave no trace here.
  if (!s.tossing) return;
  s.current.packets.push_back(name);
  s.changed = true;
}

void bundle_progress_end(bool bundle_stays) {
  ProgressState& s = progress_state();
  if (!s.tossing) return;
  s.tossing = false;
  // With nothing new since the last checkpoint there is no record to write. When the bundle does
  // not stay, its list is simply discarded.
  if (bundle_stays && s.changed) s.waiting.push_back(std::move(s.current));
  s.current = BundleProgress{};
  s.changed = false;
}

std::vector<BundleProgress> bundle_progress_take() {
  ProgressState& s = progress_state();
  std::vector<BundleProgress> taken;
  taken.swap(s.waiting);
  if (s.tossing && s.changed) {
    // Copied, not moved: the toss of this bundle goes on, and its next record needs these names
    // again. Clearing changed keeps the next checkpoint from writing the same list twice.
    taken.push_back(s.current);
    s.changed = false;
  }
  // Noted before the writing, because bundle_progress_write does not touch the run state. A bundle
  // whose write then fails stays in the set, which only means that its record may exist.
  for (const BundleProgress& r : taken) s.on_disk.insert(r.bundle);
  return taken;
}

void bundle_progress_finish(std::vector<BundleProgress>& records) {
  for (BundleProgress& r : records) {
    // Records already attempted are not tried again, even when they failed; their stored error is
    // logged instead.
    if (!r.attempted) bundle_progress_write(platform(), r);
    if (r.error == 0) continue;
    log_message(1, LOG_ERROR, "Unable to write %s", bundle_progress_path(r.bundle).c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(r.error));
  }
}

void bundle_progress_deleted(const std::vector<std::string>& paths) {
  const ProgressState& s = progress_state();
  for (const std::string& path : paths) {
    // Checked on every round because remove_record shrinks the set; once it is empty, the
    // remaining paths need no look at the disk.
    if (s.on_disk.empty()) return;
    DirInfo info;
    // A bundle that could not be deleted keeps its record.
    if (s.on_disk.count(path) && platform().stat_path(path, info, false) != 0) remove_record(path);
  }
}

void bundle_progress_dropped(const std::string& bundle) {
  // Inserted first because remove_record skips bundles it does not know, and a record may lie
  // there that this run has not come across.
  progress_state().on_disk.insert(bundle);
  remove_record(bundle);
}

bool is_bundle_progress_name(const char* name) {
  // Only beside a bundle: a sysop's own file of such a name in the inbound is never ours to remove.
  const std::string_view n(name);
  // The length test excludes the bundle itself, whose name is exactly 12 characters.
  // "00001234.mo1.tossed" and "00001234.mo1.tossed.tw-tmp" pass.
  if (n.size() <= BUNDLE_NAME_LENGTH || !is_bundle_name(n.substr(0, BUNDLE_NAME_LENGTH))) return false;
  const std::string_view rest = n.substr(BUNDLE_NAME_LENGTH);
  return rest == BUNDLE_PROGRESS_SUFFIX ||
         (rest.starts_with(BUNDLE_PROGRESS_SUFFIX) && rest.substr(BUNDLE_PROGRESS_SUFFIX.size()) == TEMP_SUFFIX);
}

// Expects names that is_bundle_progress_name accepts, since the first 12 characters are taken as
// the bundle's name without a further check.
void bundle_progress_clean(const std::string& dir, const std::vector<std::string>& records,
                           const std::vector<DirEntry>& bundles) {
  if (records.empty()) return;
  std::unordered_set<std::string> present;
  for (const DirEntry& b : bundles) present.insert(b.name);
  for (const std::string& name : records) {
    const std::string_view n(name);
    const bool temporary = n.ends_with(TEMP_SUFFIX);
    const std::string_view bundle = n.substr(0, BUNDLE_NAME_LENGTH);
    // A temporary file goes even when its bundle is present, as it was never renamed into a
    // finished record; a finished record goes only when its bundle is missing.
    if (!temporary && present.count(std::string(bundle))) continue;
    const std::string path = path_join(dir, name);
    log_message(2, LOG_TRAFFIC, "Removing %s, %s", path.c_str(),
                temporary ? "left by an interrupted run" : "its bundle is gone");
    platform().remove_file(path);
  }
}

}  // namespace tw
