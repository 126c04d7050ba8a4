#include "mb/jam_pack.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <new>
#include <string_view>
#include <vector>

#include "base/buf_file.h"
#include "base/le_bytes.h"
#include "base/process_state.h"
#include "base/text.h"
#include "platform/platform.h"

// How a pack commits. A crash may stop it at any point, and the base must then still open and read whole, as it
// was or as it is after the pack:
//
//   1. The journal "<base>.tw-pack" is created (exclusively) holding "prepare", and made durable. While it says
//      so, only files under our own names "<base>.jhr.tw-pack" and so on exist besides the untouched old base:
//      an opener discards them.
//   2. The four new files are written, each fsynced, then the directory.
//   3. Commit point: the journal is overwritten with the commit record (the old base's modification counter
//      and sizes, the new files' sizes) and fsynced. From now on an opener finishes the pack.
//   4. The old .jhr loses its "JAM" signature, so that no reader takes old headers with a new index or text.
//   5. The new .jhr is locked, the new .jdx, .jdt and .jlr take their names, the directory is fsynced, and the
//      new .jhr takes its name last: its valid base header makes the files one base again.
//   6. The journal is removed and the directory fsynced.
//
// Readers thus see the old base up to step 4, no base at all during step 5 (the header file is no JAM base),
// and the new base after it; the lock of the base is held from before step 1 to after step 6.
namespace tw {
namespace {

constexpr const char* EXTENSIONS[4] = {".jhr", ".jdt", ".jdx", ".jlr"};
enum { JHR = 0, JDT = 1, JDX = 2, JLR = 3 };
constexpr std::size_t LASTREAD_RECORD_SIZE = 16;
constexpr int MAX_SIBLING_STEPS = 1000;
constexpr std::string_view PREPARE_TEXT = "prepare\n";
constexpr std::string_view COMMIT_WORD = "commit";
constexpr std::size_t JOURNAL_MAX = 256;
constexpr unsigned char NO_BASE_SIGNATURE[4] = {0, 0, 0, 0};

std::string journal_path(const std::string& path) { return path + JAM_PACK_SUFFIX; }
std::string old_path(const std::string& path, int file) { return path + EXTENSIONS[file]; }
std::string new_path(const std::string& path, int file) { return path + EXTENSIONS[file] + JAM_PACK_SUFFIX; }

int fail(int code, int error) {
  platform().set_last_error(error);
  return code;
}

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the names created, replaced or removed beside the base durable.
bool sync_dir(const std::string& path) {
  const int fd = platform().open_file(dir_of(path), FILE_MODE_READ);
  if (fd < 0) return false;
  const bool ok = platform().sync_file(fd) == 0;
  const int err = platform().last_error();
  platform().close_file(fd);
  if (!ok) platform().set_last_error(err);
  return ok;
}

// 1 when the file exists (its size in size), 0 when it does not, -1 when that cannot be told.
int stat_size(const std::string& path, std::uint64_t& size) {
  DirInfo info;
  if (platform().stat_path(path, info, false) == 0) {
    size = info.size;
    return 1;
  }
  return platform().last_error() == ENOENT ? 0 : -1;
}

bool read_exact(int fd, std::uint64_t offset, void* dest, std::size_t n) {
  if (platform().seek_file(fd, static_cast<std::int64_t>(offset), SEEK_FROM_START) < 0) return false;
  const long got = platform().read_file(fd, dest, n);
  if (got == static_cast<long>(n)) return true;
  if (got >= 0) platform().set_last_error(EBADMSG);
  return false;
}

bool write_exact(int fd, std::uint64_t offset, const void* src, std::size_t n) {
  if (platform().seek_file(fd, static_cast<std::int64_t>(offset), SEEK_FROM_START) < 0) return false;
  return platform().write_file(fd, src, n) == static_cast<long>(n);
}

// A descriptor, and the base lock on it when taken; both given back at the end of the scope.
struct HeldFile {
  int fd = -1;
  bool locked = false;
  HeldFile() = default;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() {
    const int err = platform().last_error();
    if (locked) platform().unlock_byte(fd, 0);
    if (fd >= 0) platform().close_file(fd);
    platform().set_last_error(err);
  }
};

// --- The journal. --------------------------------------------------------------------------------------------

struct CommitRecord {
  std::uint64_t old_mod = 0;
  std::uint64_t old_size[3] = {};  // .jhr, .jdt, .jdx of the old base
  std::uint64_t new_size[4] = {};  // the four new files
};

std::string encode_commit(const CommitRecord& r) {
  std::string text(COMMIT_WORD);
  for (const std::uint64_t v : {r.old_mod, r.old_size[0], r.old_size[1], r.old_size[2], r.new_size[0], r.new_size[1],
                                r.new_size[2], r.new_size[3]})
    text += str_printf(" %llu", static_cast<unsigned long long>(v));
  return text + "\n";
}

// Only a whole record counts: a commit record cut short by a crash reads as no commit.
bool decode_commit(std::string_view text, CommitRecord& r) {
  if (!text.starts_with(COMMIT_WORD) || !text.ends_with('\n')) return false;
  std::uint64_t* fields[8] = {&r.old_mod,     &r.old_size[0], &r.old_size[1], &r.old_size[2],
                              &r.new_size[0], &r.new_size[1], &r.new_size[2], &r.new_size[3]};
  const char* p = text.data() + COMMIT_WORD.size();
  const char* end = text.data() + text.size() - 1;
  for (std::uint64_t* field : fields) {
    if (p >= end || *p != ' ') return false;
    const auto [next, ec] = std::from_chars(p + 1, end, *field);
    if (ec != std::errc() || next == p + 1) return false;
    p = next;
  }
  return p == end;
}

// Undoes a pack that never reached its names: the journal goes first, since a journal that might hold a
// commit record must never outlive the new files it speaks of. Files left behind by a crash in between carry
// only our names and are removed by the next pack.
bool discard_pack(const std::string& path) {
  if (platform().remove_file(journal_path(path)) != 0 && platform().last_error() != ENOENT) return false;
  for (int f = 0; f < 4; ++f) platform().remove_file(new_path(path, f));
  return true;
}

bool old_base_unchanged(const std::string& path, const CommitRecord& r, const JamBaseHeader& old) {
  if (old.mod_counter != r.old_mod) return false;
  for (int f = JHR; f <= JDX; ++f) {
    std::uint64_t size = 0;
    if (stat_size(old_path(path, f), size) != 1 || size != r.old_size[f]) return false;
  }
  return true;
}

// Steps 4 to 6 of a committed pack; see the top of this file. old_jhr is a descriptor of the file under the
// base's .jhr name. With check_unchanged (an opener after a crash, when the lock had been let go) a pack whose
// old base was written to since it committed is discarded instead: its copy would lose those writes.
int finish_pack(const std::string& path, const CommitRecord& r, int old_jhr, bool check_unchanged, JamRecovery& what) {
  std::uint64_t size = 0;
  const int header_pending = stat_size(new_path(path, JHR), size);
  if (header_pending < 0) return JAM_ERR_IO;
  HeldFile new_jhr;
  if (header_pending == 1) {
    for (int f = 0; f < 4; ++f) {
      const int found = stat_size(new_path(path, f), size);
      if (found < 0) return JAM_ERR_IO;
      if (found == 1 && size != r.new_size[f]) return fail(JAM_ERR_IO, EBADMSG);
    }
    unsigned char raw[JAM_BASE_HEADER_SIZE];
    if (!read_exact(old_jhr, 0, raw, sizeof raw)) return JAM_ERR_IO;
    JamBaseHeader old;
    if (jam_decode_base_header(raw, old)) {
      if (check_unchanged && !old_base_unchanged(path, r, old)) {
        if (!discard_pack(path)) return JAM_ERR_IO;
        what = JamRecovery::DISCARDED;
        return JAM_OK;
      }
      if (!write_exact(old_jhr, 0, NO_BASE_SIGNATURE, sizeof NO_BASE_SIGNATURE) || platform().sync_file(old_jhr) != 0)
        return JAM_ERR_IO;
    }
    new_jhr.fd = platform().open_file(new_path(path, JHR), FILE_MODE_READ_WRITE);
    if (new_jhr.fd < 0) return JAM_ERR_IO;
    const int got = platform().lock_byte(new_jhr.fd, 0);
    if (got != 1) return got == 0 ? fail(JAM_ERR_LOCKED, EAGAIN) : JAM_ERR_IO;
    new_jhr.locked = true;
    for (const int f : {JDX, JDT, JLR}) {
      // A file already under its name was renamed before a crash.
      if (platform().rename_file(new_path(path, f), old_path(path, f)) != 0 && platform().last_error() != ENOENT)
        return JAM_ERR_IO;
    }
    if (!sync_dir(path)) return JAM_ERR_IO;
    if (platform().rename_file(new_path(path, JHR), old_path(path, JHR)) != 0) return JAM_ERR_IO;
    if (!sync_dir(path)) return JAM_ERR_IO;
  }
  if (platform().remove_file(journal_path(path)) != 0 && platform().last_error() != ENOENT) return JAM_ERR_IO;
  if (!sync_dir(path)) return JAM_ERR_IO;
  what = JamRecovery::FINISHED;
  return JAM_OK;
}

// --- Which messages stay. ------------------------------------------------------------------------------------

struct Plan {
  std::uint32_t old_base = 0;
  std::uint32_t first = 0;          // position of the first message kept: the new base number's
  std::vector<bool> keep;           // by position
  std::vector<std::uint32_t> next;  // next-reply of every position, for passing links on
  std::vector<std::uint32_t> kept;  // numbers kept, ascending

  bool is_kept(std::uint32_t number) const {
    const std::uint64_t at = std::uint64_t{number} - old_base;
    return number >= old_base && at < keep.size() && keep[at];
  }
  // A first-reply or next-reply link: a sibling that is gone hands it on along its own next-reply.
  std::uint32_t pass_on(std::uint32_t number) const {
    for (int steps = 0; number != 0 && steps < MAX_SIBLING_STEPS; ++steps) {
      if (is_kept(number)) return number;
      if (number < old_base || std::uint64_t{number} - old_base >= next.size()) return 0;
      number = next[number - old_base];
    }
    return 0;
  }
  // The highest number kept at or below number; 0 when there is none.
  std::uint32_t lower(std::uint32_t number) const {
    const auto it = std::upper_bound(kept.begin(), kept.end(), number);
    return it == kept.begin() ? 0 : *(it - 1);
  }
};

int plan_pack(JamBase& base, const JamBaseHeader& header, const std::vector<JamIndexRecord>& index, Plan& plan,
              JamPackResult& result) {
  const std::size_t n = index.size();
  plan.old_base = header.base_msg_num;
  try {
    plan.keep.assign(n, false);
    plan.next.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return fail(JAM_ERR_MEMORY, ENOMEM);
  }
  JamHeaderScan scan(base);
  for (std::size_t i = 0; i < n; ++i) {
    if (index[i].empty()) continue;
    JamMsgHeader h;
    if (const int rc = scan.read(index[i], h); rc != JAM_OK) {
      result.damaged_number = static_cast<std::uint32_t>(plan.old_base + i);
      return rc;
    }
    plan.next[i] = h.next_reply;
    if (h.attribute & JAM_MSG_DELETED) {
      ++result.dropped;
      continue;
    }
    plan.keep[i] = true;
    try {
      plan.kept.push_back(static_cast<std::uint32_t>(plan.old_base + i));
    } catch (const std::bad_alloc&) {
      return fail(JAM_ERR_MEMORY, ENOMEM);
    }
  }
  result.kept = static_cast<std::uint32_t>(plan.kept.size());
  const auto first = std::find(plan.keep.begin(), plan.keep.end(), true);
  plan.first = static_cast<std::uint32_t>(first - plan.keep.begin());
  // Numbers go on after the old last message even when none is left; they must still fit the format.
  if (std::uint64_t{plan.old_base} + plan.first > 0xFFFFFFFFu) return fail(JAM_ERR_IO, EFBIG);
  return JAM_OK;
}

// --- Writing the new files. ----------------------------------------------------------------------------------

struct NewFiles {
  BufFilePtr files[4];
  std::uint64_t size[4] = {};
  bool write(int f, const void* data, std::size_t n) {
    if (!bf_write(*files[f], data, n)) return false;
    size[f] += n;
    return true;
  }
};

// One kept message: its header and subfields to the new .jhr, its text to the new .jdt, with the offsets,
// number and links the packed base gives it.
int copy_message(JamBase& base, const Plan& plan, std::size_t position, const JamIndexRecord& record,
                 std::uint64_t jhr_size, std::uint64_t jdt_size, NewFiles& out, std::vector<unsigned char>& raw,
                 std::string& text, JamIndexRecord& new_record) {
  const std::uint64_t offset = record.header_offset;
  JamMsgHeader h;
  unsigned char head[JAM_MSG_HEADER_SIZE];
  if (offset < JAM_BASE_HEADER_SIZE || offset + JAM_MSG_HEADER_SIZE > jhr_size) return fail(JAM_ERR_IO, EBADMSG);
  if (!read_exact(base.jhr, offset, head, sizeof head)) return JAM_ERR_IO;
  if (!jam_decode_msg_header(head, h)) return fail(JAM_ERR_IO, EBADMSG);
  const std::uint64_t record_size = JAM_MSG_HEADER_SIZE + std::uint64_t{h.subfield_len};
  if (offset + record_size > jhr_size || std::uint64_t{h.text_offset} + h.text_length > jdt_size)
    return fail(JAM_ERR_IO, EBADMSG);
  try {
    raw.resize(record_size);
    text.resize(h.text_length);
  } catch (const std::bad_alloc&) {
    return fail(JAM_ERR_MEMORY, ENOMEM);
  }
  if (!read_exact(base.jhr, offset, raw.data(), raw.size())) return JAM_ERR_IO;
  if (h.text_length > 0 && !read_exact(base.jdt, h.text_offset, text.data(), text.size())) return JAM_ERR_IO;

  h.text_offset = h.text_length > 0 ? static_cast<std::uint32_t>(out.size[JDT]) : 0;
  h.message_number = static_cast<std::uint32_t>(plan.old_base + position);
  if (!plan.is_kept(h.reply_to)) h.reply_to = 0;
  h.first_reply = plan.pass_on(h.first_reply);
  h.next_reply = plan.pass_on(h.next_reply);
  jam_encode_msg_header(h, raw.data());
  new_record = {record.to_crc, static_cast<std::uint32_t>(out.size[JHR])};
  if (!out.write(JDT, text.data(), text.size()) || !out.write(JHR, raw.data(), raw.size())) return JAM_ERR_IO;
  return JAM_OK;
}

int write_lastread(JamBase& base, const Plan& plan, NewFiles& out) {
  const std::int64_t size = platform().file_size(base.jlr);
  if (size < 0) return JAM_ERR_IO;
  std::vector<unsigned char> raw;
  try {
    raw.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return fail(JAM_ERR_MEMORY, ENOMEM);
  }
  if (!raw.empty() && !read_exact(base.jlr, 0, raw.data(), raw.size())) return JAM_ERR_IO;
  // User CRC, user id, last read, highest read; a torn last record is copied as it is.
  for (std::size_t at = 0; at + LASTREAD_RECORD_SIZE <= raw.size(); at += LASTREAD_RECORD_SIZE) {
    for (const std::size_t field : {std::size_t{8}, std::size_t{12}}) {
      const std::uint32_t number = get_le32(raw.data() + at + field);
      if (number != 0) put_le32(raw.data() + at + field, plan.lower(number));
    }
  }
  return out.write(JLR, raw.data(), raw.size()) ? JAM_OK : JAM_ERR_IO;
}

// Step 2: the whole new base under our names, on disk.
int write_new_files(JamBase& base, const std::string& path, const JamBaseHeader& header,
                    const std::vector<JamIndexRecord>& index, const Plan& plan, NewFiles& out, JamPackResult& result) {
  const std::int64_t jhr_size = platform().file_size(base.jhr);
  const std::int64_t jdt_size = platform().file_size(base.jdt);
  if (jhr_size < 0 || jdt_size < 0) return JAM_ERR_IO;
  for (int f = 0; f < 4; ++f) {
    out.files[f] = bf_open(new_path(path, f), FILE_MODE_CREATE_NEW);
    if (!out.files[f]) return JAM_ERR_IO;
  }
  JamBaseHeader packed = header;
  packed.base_msg_num = static_cast<std::uint32_t>(plan.old_base + plan.first);
  packed.active_msgs = result.kept;
  ++packed.mod_counter;
  unsigned char raw_header[JAM_BASE_HEADER_SIZE];
  jam_encode_base_header(packed, raw_header);
  if (!out.write(JHR, raw_header, sizeof raw_header)) return JAM_ERR_IO;

  std::vector<unsigned char> raw;
  std::string text;
  const JamIndexRecord no_message{JAM_NO_CRC, 0xFFFFFFFF};
  for (std::size_t i = plan.first; i < index.size(); ++i) {
    JamIndexRecord record = no_message;
    if (plan.keep[i]) {
      const int rc = copy_message(base, plan, i, index[i], static_cast<std::uint64_t>(jhr_size),
                                  static_cast<std::uint64_t>(jdt_size), out, raw, text, record);
      if (rc != JAM_OK) {
        if (platform().last_error() == EBADMSG) result.damaged_number = static_cast<std::uint32_t>(plan.old_base + i);
        return rc;
      }
    }
    unsigned char raw_index[JAM_INDEX_RECORD_SIZE];
    jam_encode_index(record, raw_index);
    if (!out.write(JDX, raw_index, sizeof raw_index)) return JAM_ERR_IO;
  }
  if (const int rc = write_lastread(base, plan, out); rc != JAM_OK) return rc;
  if (g_flags.user_break) return fail(JAM_ERR_IO, EINTR);
  for (BufFilePtr& file : out.files) {
    if (!bf_sync(*file) || !bf_close_checked(std::move(file))) return JAM_ERR_IO;
  }
  return sync_dir(path) ? JAM_OK : JAM_ERR_IO;
}

}  // namespace

int jam_pack(JamBase& base, const std::string& path, JamPackResult& result) {
  result = JamPackResult{};
  if (!base.locked) return fail(JAM_ERR_NOT_LOCKED, EPERM);
  JamBaseHeader header;
  std::vector<JamIndexRecord> index;
  if (const int rc = jam_read_base_header(base, header); rc != JAM_OK) return rc;
  if (const int rc = jam_read_index(base, index); rc != JAM_OK) return rc;
  Plan plan;
  if (const int rc = plan_pack(base, header, index, plan, result); rc != JAM_OK) return rc;
  if (result.dropped == 0) return JAM_OK;

  CommitRecord record;
  record.old_mod = header.mod_counter;
  const int old_files[3] = {base.jhr, base.jdt, base.jdx};
  for (int f = JHR; f <= JDX; ++f) {
    const std::int64_t size = platform().file_size(old_files[f]);
    if (size < 0) return JAM_ERR_IO;
    record.old_size[f] = static_cast<std::uint64_t>(size);
  }

  // Step 1.
  HeldFile journal;
  journal.fd = platform().open_file(journal_path(path), FILE_MODE_CREATE_NEW_RW);
  if (journal.fd < 0) return JAM_ERR_IO;
  auto give_up = [&](int rc) {
    const int err = platform().last_error();
    discard_pack(path);
    platform().set_last_error(err);
    return rc;
  };
  if (!write_exact(journal.fd, 0, PREPARE_TEXT.data(), PREPARE_TEXT.size()) || platform().sync_file(journal.fd) != 0 ||
      !sync_dir(path))
    return give_up(JAM_ERR_IO);
  // Files under our names without a journal were left by a crash while a pack was discarded.
  for (int f = 0; f < 4; ++f) platform().remove_file(new_path(path, f));

  NewFiles out;
  if (const int rc = write_new_files(base, path, header, index, plan, out, result); rc != JAM_OK) return give_up(rc);
  for (int f = 0; f < 4; ++f) record.new_size[f] = out.size[f];

  // Step 3.
  const std::string commit = encode_commit(record);
  if (!write_exact(journal.fd, 0, commit.data(), commit.size()) || platform().sync_file(journal.fd) != 0)
    return give_up(JAM_ERR_IO);

  JamRecovery what = JamRecovery::NONE;
  if (const int rc = finish_pack(path, record, base.jhr, false, what); rc != JAM_OK) {
    result.interrupted = true;
    return rc;
  }
  std::uint64_t before = 0, after = 0;
  for (int f = JHR; f <= JDX; ++f) {
    before += record.old_size[f];
    after += record.new_size[f];
  }
  result.bytes_freed = before > after ? before - after : 0;
  return JAM_OK;
}

int jam_pack_recover(const std::string& path, int lock_seconds, JamRecovery& what) {
  what = JamRecovery::NONE;
  // The usual case costs one look at a name and no descriptor.
  std::uint64_t size = 0;
  const int found = stat_size(journal_path(path), size);
  if (found <= 0) return found == 0 ? JAM_OK : JAM_ERR_IO;
  // The journal is read and acted on only under the base's lock: a pack that another process is running holds
  // it, and its journal may turn into a commit record at any moment.
  JamBasePtr header_only(new (std::nothrow) JamBase());
  if (!header_only) return fail(JAM_ERR_MEMORY, ENOMEM);
  header_only->jhr = platform().open_file(old_path(path, JHR), FILE_MODE_READ_WRITE);
  if (header_only->jhr >= 0) {
    if (const int rc = jam_lock(*header_only, lock_seconds); rc != JAM_OK) return rc;
  } else if (platform().last_error() != ENOENT) {
    return JAM_ERR_IO;
  }
  std::string text;
  {
    HeldFile journal;
    journal.fd = platform().open_file(journal_path(path), FILE_MODE_READ);
    if (journal.fd < 0) return platform().last_error() == ENOENT ? JAM_OK : JAM_ERR_IO;  // the pack has ended
    text.resize(JOURNAL_MAX);
    const long got = platform().read_file(journal.fd, text.data(), text.size());
    if (got < 0) return JAM_ERR_IO;
    text.resize(static_cast<std::size_t>(got));
  }
  CommitRecord record;
  if (!decode_commit(text, record)) {
    if (!discard_pack(path)) return JAM_ERR_IO;
    what = JamRecovery::DISCARDED;
    return JAM_OK;
  }
  // A committed pack renames its header file last, so the name is never missing while the journal stands.
  if (header_only->jhr < 0) return fail(JAM_ERR_IO, EBADMSG);
  return finish_pack(path, record, header_only->jhr, true, what);
}

}  // namespace tw
