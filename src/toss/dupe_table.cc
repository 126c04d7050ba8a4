#include "toss/dupe_table.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/buf_file.h"
#include "base/files.h"
#include "base/le_bytes.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/run_state.h"
#include "message/message.h"
#include "platform/crash_point.h"
#include "platform/platform.h"

namespace tw {
namespace {

// Offsets of records are 32-bit in the index; larger buffers are refused.
constexpr std::int64_t MAX_BUFFER_SIZE = std::int64_t{1} << 31;

std::uint32_t key_hash(const unsigned char* key, std::size_t length) {
  const std::size_t h = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key), length));
  const std::uint64_t wide = h;
  return static_cast<std::uint32_t>(wide ^ (wide >> 32));
}

// Open addressing with linear probing over the offsets of the stored records. Deletion shifts the following
// entries back, so no tombstones pile up while the ring gives records up.
class KeyIndex {
 public:
  void clear() {
    slots_.clear();
    used_ = 0;
  }
  bool insert(std::uint32_t offset, std::uint32_t hash) {
    if ((used_ + 1) * 2 > slots_.size() && !grow()) return false;
    place(Slot{offset + 1, hash});
    ++used_;
    return true;
  }
  void erase(std::uint32_t offset, std::uint32_t hash) {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].offset_plus_1 != offset + 1) {
      if (slots_[i].offset_plus_1 == 0) return;
      i = (i + 1) & mask;
    }
    std::size_t j = i;
    for (;;) {
      j = (j + 1) & mask;
      if (slots_[j].offset_plus_1 == 0) break;
      const std::size_t home = slots_[j].hash & mask;
      // The entry at j may fill the hole at i only when its home does not lie cyclically in (i, j].
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = Slot{};
    --used_;
  }
  // Calls match(offset) for every record whose hash is equal, until it returns true.
  template <class Match>
  bool find(std::uint32_t hash, const Match& match) const {
    if (slots_.empty()) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask; slots_[i].offset_plus_1 != 0; i = (i + 1) & mask) {
      if (slots_[i].hash == hash && match(slots_[i].offset_plus_1 - 1)) return true;
    }
    return false;
  }

 private:
  struct Slot {
    std::uint32_t offset_plus_1 = 0;  // 0: empty
    std::uint32_t hash = 0;
  };
  void place(Slot s) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = s.hash & mask;
    while (slots_[i].offset_plus_1 != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
  bool grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    try {
      slots_.resize(old.empty() ? 1024 : old.size() * 2);
    } catch (const std::bad_alloc&) {
      slots_.swap(old);
      return false;
    }
    for (const Slot& s : old) {
      if (s.offset_plus_1 != 0) place(s);
    }
    return true;
  }
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// The ring. Records are a little-endian length word (key length + 2) and the key; they never cross the end of
// the buffer. While wrapped, the records run from oldest up to the wrap point and on from 0 up to write.
struct DupeTable {
  std::unique_ptr<unsigned char[]> buffer;
  std::uint32_t capacity = 0;
  std::uint32_t oldest = 0;
  std::uint32_t newest = 0;
  std::uint32_t write = 0;
  std::uint32_t free_end = 0;
  std::uint32_t wrap = 0;
  std::size_t count = 0;  // records stored: 0 tells an empty table from one record at offset 0
  int changed = 0;
  // What dupe_forget needs to take the newest record back out.
  bool can_forget = false;
  std::uint32_t previous_newest = 0;
  KeyIndex index;
  // Records added since the last journal write, as the journal holds them, and the bytes of whole records
  // that the journal file is known to hold (anything after them is the torn end of an interrupted write).
  std::string pending;
  std::int64_t journal_size = 0;
  unsigned char key[DUPE_KEY_CAPACITY];
};

DupeTable& dupe_table() { return run_state().part<DupeTable>(); }

std::uint32_t record_size(std::uint32_t offset) { return get_le16(dupe_table().buffer.get() + offset); }
const unsigned char* record_key(std::uint32_t offset) { return dupe_table().buffer.get() + offset + 2; }

void reset_ring() {
  dupe_table().oldest = dupe_table().newest = dupe_table().write = dupe_table().wrap = 0;
  dupe_table().free_end = dupe_table().capacity;
  dupe_table().count = 0;
  dupe_table().can_forget = false;
  dupe_table().index.clear();
}

void give_up(std::uint32_t offset) {
  const std::uint32_t size = record_size(offset);
  dupe_table().index.erase(offset, key_hash(record_key(offset), size - 2));
  --dupe_table().count;
}

bool record_equals(std::uint32_t offset, const unsigned char* key, std::size_t length) {
  return record_size(offset) - 2 == length && std::memcmp(record_key(offset), key, length) == 0;
}

std::uint32_t crc_table_entry(std::uint32_t n) {
  std::uint32_t c = n;
  for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  return c;
}

struct CrcTable {
  std::uint32_t entries[256];
  CrcTable() {
    for (std::uint32_t n = 0; n < 256; ++n) entries[n] = crc_table_entry(n);
  }
};

template <std::size_t N>
std::size_t field_length(const char (&field)[N]) {
  return strnlen(field, N - 1);
}

template <std::size_t N>
std::uint32_t crc_field(std::uint32_t crc, const char (&field)[N]) {
  return dupe_crc32(crc, field, field_length(field));
}

void append_record(std::string& out, const unsigned char* key, std::size_t length) {
  unsigned char size[2];
  put_le16(size, static_cast<std::uint16_t>(length + 2));
  out.append(reinterpret_cast<const char*>(size), 2);
  out.append(reinterpret_cast<const char*>(key), length);
}

std::string journal_path(const char* path) { return std::string(path) + DUPE_JOURNAL_SUFFIX; }

// Adds the keys that an earlier run journaled after its last full save, each unless the ring already holds it
// (a run that was stopped after replacing the ring file but before removing the journal). The journal ends at
// its last whole record: what follows is a write that a crash cut short, and the next journal write
// overwrites it. 0 when memory runs out.
int fold_journal(const char* path) {
  dupe_table().journal_size = 0;
  const std::string journal = journal_path(path);
  BufFilePtr file = bf_open(journal, FILE_MODE_READ);
  if (!file) return 1;
  unsigned char record[DUPE_MAX_RECORD_SIZE];
  std::int64_t whole = 0;
  bool torn = false;
  for (;;) {
    const std::size_t got = bf_read(*file, record, 2);
    if (got != 2) {
      torn = got != 0;
      break;
    }
    const std::uint32_t size = get_le16(record);
    if (size < 2 || size > DUPE_MAX_RECORD_SIZE || bf_read(*file, record + 2, size - 2) != size - 2) {
      torn = true;
      break;
    }
    whole += size;
    if (!dupe_find(record + 2, size - 2) && !dupe_add(record + 2, size - 2)) {
      log_message(1, LOG_ERROR, "Out of memory while loading dupefile %s", journal.c_str());
      return 0;
    }
    dupe_table().changed = 1;
  }
  if (torn) log_message(2, LOG_GENERAL, "Dropping the unfinished end of %s", journal.c_str());
  dupe_table().journal_size = whole;
  return 1;
}

}  // namespace

std::uint32_t dupe_crc32(std::uint32_t crc, const void* data, std::size_t length) {
  static const CrcTable table;
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < length; ++i) crc = table.entries[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

std::size_t dupe_make_key(const MailMessage& m, unsigned char* key) {
  static_assert(5 + sizeof m.msgid + sizeof m.area + 3 <= DUPE_KEY_CAPACITY, "the longest key must fit");
  std::uint32_t crc = 0xFFFFFFFFu;
  crc = crc_field(crc, m.to);
  crc = crc_field(crc, m.from);
  crc = crc_field(crc, m.subject);
  crc = crc_field(crc, m.date);
  const bool has_msgid = m.msgid[0] != '\0';
  if (!has_msgid) {
    for (const TextChunk& chunk : m.text) crc = dupe_crc32(crc, chunk.data, chunk.used);
  }
  put_le32(key, crc);
  key[4] = 0;
  // Texts are taken up to their field's capacity, so the key stays inside DUPE_KEY_CAPACITY.
  const std::size_t id_length = has_msgid ? field_length(m.msgid) : field_length(m.date);
  std::memcpy(key + 5, has_msgid ? m.msgid : m.date, id_length);
  std::size_t end = 5 + id_length;
  key[end++] = 0;
  const std::size_t tag_length = field_length(m.area);
  std::memcpy(key + end, m.area, tag_length);
  end += tag_length;
  while (end % 4 != 0) key[end++] = 0;
  return end;
}

int dupe_init(std::int64_t size) {
  dupe_free();
  if (size < DUPE_MIN_BUFFER_SIZE || size > MAX_BUFFER_SIZE) {
    log_message(1, LOG_ERROR, "Duplicate buffer of %lld bytes is not between 1 KB and 2 GB",
                static_cast<long long>(size));
    return 0;
  }
  dupe_table().buffer.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(size)]);
  if (!dupe_table().buffer) return 0;
  dupe_table().capacity = static_cast<std::uint32_t>(size);
  reset_ring();
  dupe_table().changed = 0;
  dupe_table().pending.clear();
  dupe_table().journal_size = 0;
  return 1;
}

void dupe_free() {
  dupe_table().buffer.reset();
  dupe_table().capacity = 0;
  reset_ring();
  dupe_table().changed = 0;
  std::string().swap(dupe_table().pending);
  dupe_table().journal_size = 0;
}

int dupe_add(const unsigned char* key, std::size_t length) {
  DupeTable& t = dupe_table();
  if (!t.buffer || length + 2 > DUPE_MAX_RECORD_SIZE) return 0;
  const std::uint32_t size = static_cast<std::uint32_t>(length + 2);
  t.changed = 1;
  while (t.free_end - t.write < size) {
    if (t.write + length + 4 >= t.capacity) {
      // Too close to the top: go on at 0. Records still waiting between oldest and an earlier wrap point are
      // given up with it.
      if (t.wrap != 0) {
        for (std::uint32_t at = t.oldest; at < t.wrap; at += record_size(at)) give_up(at);
      }
      t.wrap = t.write;
      t.oldest = t.write = t.free_end = 0;
    } else if (t.wrap != 0 && t.oldest == t.wrap) {
      // Every record up to the wrap point is gone: the ring is flat again.
      t.oldest = t.wrap = 0;
      t.free_end = t.capacity;
    } else if (t.count == 0) {
      reset_ring();  // nothing left to give up
    } else {
      const std::uint32_t given = record_size(t.oldest);
      give_up(t.oldest);
      t.oldest += given;
      t.free_end += given;
    }
  }
  // When the newest record was given up above, every record was, and forgetting this one empties the table.
  t.previous_newest = t.newest;
  t.can_forget = true;
  t.newest = t.write;
  put_le16(t.buffer.get() + t.write, static_cast<std::uint16_t>(size));
  std::memcpy(t.buffer.get() + t.write + 2, key, length);
  t.write += size;
  ++t.count;
  if (!t.index.insert(t.newest, key_hash(key, length))) {
    // Without room in the index the key could never be found again: take it back out.
    t.write = t.newest;
    t.newest = t.previous_newest;
    --t.count;
    if (t.count == 0) reset_ring();
    t.can_forget = false;
    g_flags.out_of_memory = 1;
    return 0;
  }
  return 1;
}

int dupe_find(const unsigned char* key, std::size_t length) {
  if (!dupe_table().buffer || dupe_table().count == 0) return 0;
  return dupe_table().index.find(key_hash(key, length),
                                 [&](std::uint32_t offset) { return record_equals(offset, key, length); })
             ? 1
             : 0;
}

std::size_t dupe_record_count() { return dupe_table().count; }

int dupe_check(const MailMessage& message) {
  if (!dupe_table().buffer) return 0;
  const std::size_t length = dupe_make_key(message, dupe_table().key);
  if (dupe_find(dupe_table().key, length)) return 1;
  if (dupe_add(dupe_table().key, length)) append_record(dupe_table().pending, dupe_table().key, length);
  return 0;
}

int dupe_forget(const MailMessage& message) {
  DupeTable& t = dupe_table();
  if (!t.buffer || t.count == 0 || !t.can_forget) return 0;
  const std::size_t length = dupe_make_key(message, t.key);
  if (!record_equals(t.newest, t.key, length)) return 0;
  // Not journaled either, when it is the last pending record (it is, unless added by dupe_add alone).
  if (t.pending.size() >= length + 2 && std::memcmp(t.pending.data() + t.pending.size() - length, t.key, length) == 0)
    t.pending.resize(t.pending.size() - length - 2);
  give_up(t.newest);
  t.can_forget = false;
  if (t.count == 0) {
    reset_ring();
    return 1;
  }
  t.write = t.newest;
  t.newest = t.previous_newest;
  return 1;
}

int dupe_load(const char* path) {
  if (!dupe_table().buffer) return 1;
  BufFilePtr file = bf_open(path, FILE_MODE_READ);
  // No file yet: an empty table, with what a first run that never ended may have journaled.
  if (!file) return fold_journal(path);
  unsigned char record[DUPE_MAX_RECORD_SIZE];
  for (;;) {
    if (bf_read(*file, record, 2) != 2) break;  // the end, or a short last record
    const std::uint32_t size = get_le16(record);
    if (size < 2 || size > DUPE_MAX_RECORD_SIZE) {
      log_message(1, LOG_ERROR, "Error in dupefile %s", path);
      dupe_table().changed = 0;
      return 0;
    }
    if (bf_read(*file, record + 2, size - 2) != size - 2) break;
    if (!dupe_add(record + 2, size - 2)) {
      log_message(1, LOG_ERROR, "Out of memory while loading dupefile %s", path);
      return 0;
    }
  }
  if (file->failed) {
    log_message(1, LOG_ERROR, "Failed to read all of dupefile %s", path);
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(file->error_code));
  }
  file.reset();
  dupe_table().changed = 0;
  dupe_table().pending.clear();
  // Keys journaled since the last full save are folded in; changed then stays set, so that the end of this run
  // writes them into the ring file and removes the journal.
  const int folded = fold_journal(path);
  dupe_table().can_forget = false;
  return folded;
}

int dupe_journal(const char* path) {
  JournalBatch batch;
  dupe_journal_take(path, batch);
  dupe_journal_write(platform(), batch);
  return dupe_journal_finish(batch);
}

void dupe_journal_take(const char* path, JournalBatch& batch) {
  DupeTable& t = dupe_table();
  batch = JournalBatch{};
  if (!t.buffer || t.pending.empty()) return;
  batch.journal = journal_path(path);
  batch.named = path[0] != '\0';
  batch.records.swap(t.pending);
  batch.offset = t.journal_size;
}

void dupe_journal_write(Platform& os, JournalBatch& batch) {
  batch.attempted = true;
  batch.error = 0;
  if (batch.records.empty()) return;
  if (!batch.named) {
    batch.error = ENOENT;
    return;
  }
  const int fd = os.open_file(batch.journal, FILE_MODE_UPDATE);
  if (fd < 0) {
    batch.error = os.last_error();
    return;
  }
  // From the end of the last whole record on, so that a torn write of a killed run is overwritten.
  // In two halves only so that a test can stop the process between them, as a crash in the middle would.
  const std::string& records = batch.records;
  const std::size_t half = records.size() / 2;
  const auto put = [&](const char* data, std::size_t n) {
    return n == 0 || os.write_file(fd, data, n) == static_cast<long>(n);
  };
  bool ok = os.truncate_file(fd, batch.offset) == 0 &&
            os.seek_file(fd, batch.offset, SEEK_FROM_START) == batch.offset && put(records.data(), half);
  if (ok) crash_point(CrashPoint::DUPE_JOURNAL_HALF_WRITTEN);
  ok = ok && put(records.data() + half, records.size() - half) && os.sync_file(fd) == 0;
  int err = ok ? 0 : os.last_error();
  if (os.close_file(fd) != 0 && ok) err = os.last_error();
  // A new journal's name must be on the disk too.
  if (err == 0 && batch.offset == 0 && !dir_sync(os, parent_dir(batch.journal))) err = os.last_error();
  batch.error = err;
}

int dupe_journal_finish(JournalBatch& batch) {
  DupeTable& t = dupe_table();
  if (batch.records.empty()) return 1;
  if (batch.error == 0) {
    t.journal_size = batch.offset + static_cast<std::int64_t>(batch.records.size());
    return 1;
  }
  log_message(1, LOG_ERROR, "Couldn't save dupe table to %s ", batch.journal.c_str());
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(batch.error));
  try {
    batch.records += t.pending;
    t.pending.swap(batch.records);
  } catch (const std::bad_alloc&) {
    // Without them the journal misses keys; the full save at the end of the job writes the whole ring.
    g_flags.out_of_memory = 1;
  }
  return 0;
}

int dupe_save(const char* path) {
  const DupeTable& t = dupe_table();
  if (!t.buffer || !t.changed) return 1;
  const char* base = reinterpret_cast<const char*>(t.buffer.get());
  std::string_view first, second;
  if (t.count > 0) {
    if (t.wrap != 0) {
      first = std::string_view(base + t.oldest, t.wrap - t.oldest);
      second = std::string_view(base, t.write);
    } else {
      first = std::string_view(base + t.oldest, t.write - t.oldest);
    }
  }
  int ok = 0;
  if (path[0] == '\0') {
    platform().set_last_error(ENOENT);
  } else {
    // The journal goes only once the ring file that holds its keys is on the disk under its name.
    ok = file_replace(path, {first, second}) && dir_sync(parent_dir(path));
  }
  if (!ok) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Couldn't save dupe table to %s ", path);
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    return 0;
  }
  dupe_table().changed = 0;
  crash_point(CrashPoint::DUPE_RING_SAVED);
  platform().remove_file(journal_path(path));
  dupe_table().journal_size = 0;
  dupe_table().pending.clear();
  return 1;
}

}  // namespace tw
