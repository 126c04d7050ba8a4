#include "mb/jam_base.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/buf_file.h"
#include "base/files.h"
#include "base/le_bytes.h"
#include "base/list.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/run_state.h"
#include "mb/jam_convert.h"
#include "mb/jam_files.h"
#include "mb/jam_link.h"
#include "mb/jam_pack.h"
#include "message/message.h"
#include "platform/platform.h"

namespace tw {
namespace {

constexpr int LOCK_SECONDS = 10;
constexpr int DEFAULT_MAX_OPEN = 5;
// Messages wait in memory and go to their bases in batches, one lock and one write per file for each: however
// the inbound mixes its areas, no base is opened again for every message. This bounds what all batches together
// hold; when it is reached, the biggest batches are written until a quarter of it is free.
constexpr std::size_t BATCH_BYTES = 8u << 20;
constexpr std::size_t BATCH_BYTES_KEPT = BATCH_BYTES / 4 * 3;
constexpr std::size_t KEPT_TEXT_BYTES = 64u << 10;

struct JamAreaState {
  AreaEntry* area = nullptr;
  std::uint32_t base_msg_num = 0;
  std::uint32_t count = 0;  // messages when the state was made; later ones wait for the next job
  std::uint32_t highwater_read = 0;
  std::uint32_t highwater = 0;
  bool stored = false;
  bool failed = false;          // the base could not be opened; reported once, the area is skipped for the job
  bool damaged = false;         // ... because its files cannot be trusted, not because the system refused them
  int error = 0;                // why it failed, as the system said
  int slot = -1;                // cache slot holding the open base, -1 none
  bool opened = false;          // the base was opened, and checked, once in this job
  JamBatch batch;               // stored in this job, not yet written
  std::size_t batch_bytes = 0;  // what batch counts towards BATCH_BYTES
};

struct JamCacheEntry {
  std::uint64_t stamp = 0;  // 0: free
  JamBasePtr base;
  JamAreaState* owner = nullptr;
};

struct JamRun {
  List<JamAreaState> states;
  std::unordered_map<const AreaEntry*, JamAreaState*> by_area;
  std::vector<JamCacheEntry> cache;
  std::uint64_t stamp = 1;
  std::size_t batched = 0;  // bytes that the batches hold
  bool lost_batch = false;  // a batch could not be written: the job must fail, so that its inbound stays
  // Each message is built here before it joins its batch, in memory kept from the message before.
  JamSubfields subfields;
  std::string text;
};
JamRun& jam_run() { return run_state().part<JamRun>(); }

void free_slot(JamCacheEntry& slot) {
  if (slot.owner) slot.owner->slot = -1;
  slot.base.reset();
  slot.owner = nullptr;
  slot.stamp = 0;
}

// The least recently used slot in use other than skip; -1 when there is none.
int oldest_slot(int skip) {
  int best = -1;
  for (int i = 0; i < static_cast<int>(jam_run().cache.size()); ++i) {
    const JamCacheEntry& e = jam_run().cache[i];
    if (i == skip || e.stamp == 0) continue;
    if (best < 0 || e.stamp < jam_run().cache[best].stamp) best = i;
  }
  return best;
}

// Finishes or discards what a pack stopped by a crash left of the base, before anything opens it. false after
// logging when the base must not be used now.
bool recover_pack(const char* path, int& err) {
  JamRecovery what = JamRecovery::NONE;
  if (jam_pack_recover(path, LOCK_SECONDS, what) != JAM_OK) {
    err = last_os_error();
    log_message(1, LOG_ERROR, "Failed to finish the interrupted pack of JAM messagebase \"%s\"", path);
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    return false;
  }
  if (what == JamRecovery::FINISHED)
    log_message(1, LOG_GENERAL, "Finished the interrupted pack of JAM messagebase \"%s\"", path);
  else if (what == JamRecovery::DISCARDED)
    log_message(1, LOG_GENERAL, "Discarded the interrupted pack of JAM messagebase \"%s\"", path);
  return true;
}

// A header file shorter than a base header: what a creation cut short leaves.
bool incomplete_header(const DirInfo& jhr) { return jhr.is_regular && jhr.size < JAM_BASE_HEADER_SIZE; }

int open_or_create(JamAreaState& st, int slot, JamBasePtr& base) {
  const char* path = st.area->path;
  // Only a purge leaves a pack journal, and runs exclude each other: once checked in this job, none can appear
  // but by this job's own purge, which forgets the area's state, so a base back through the cache is not looked
  // at again.
  if (int err = 0; !st.opened && !recover_pack(path, err)) {
    st.damaged = err == EBADMSG;
    st.error = err;
    return 0;
  }
  for (;;) {
    // Once checked, a base that goes back and forth through the cache is only opened for its next batch.
    if ((st.opened ? jam_reopen(path, base) : jam_open(path, base)) == JAM_OK) return 1;
    const int err = last_os_error();
    // Out of descriptors: give back another base and try again rather than fail the area.
    if (err != EMFILE && err != ENFILE) break;
    const int other = oldest_slot(slot);
    if (other < 0) break;
    free_slot(jam_run().cache[other]);
  }
  int err = last_os_error();
  DirInfo info;
  // Only a base whose header file does not exist is created; anything else would wipe an area.
  if (platform().stat_path(std::string(path) + ".jhr", info, false) != 0 && last_os_error() == ENOENT) {
    log_message(2, LOG_GENERAL, "Creating JAM messagebase \"%s\"", path);
    if (jam_create(path, 1, base) == JAM_OK) return 1;
    err = last_os_error();
  } else if (incomplete_header(info)) {
    // A checkpoint flushes the file system of every base it stored mail in, header files included: a base
    // without its header never got that far, so every message it may hold is still in the inbound.
    log_message(1, LOG_PROBLEM, "JAM messagebase \"%s\" was never completed, creating it again", path);
    if (jam_recreate(path, 1, base) == JAM_OK) return 1;
    err = last_os_error();
  }
  log_message(1, LOG_ERROR, "Failed to create JAM messagebase \"%s\"", path);
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
  st.damaged = err == EBADMSG;
  st.error = err;
  return 0;
}

JamBase* get_base(JamAreaState& st) {
  if (st.failed) return nullptr;
  if (jam_run().cache.empty()) jam_run().cache.resize(DEFAULT_MAX_OPEN);
  if (st.slot >= 0) {
    JamCacheEntry& e = jam_run().cache[st.slot];
    e.stamp = jam_run().stamp++;
    return e.base.get();
  }
  int slot = -1;
  for (int i = 0; i < static_cast<int>(jam_run().cache.size()) && slot < 0; ++i) {
    if (jam_run().cache[i].stamp == 0) slot = i;
  }
  if (slot < 0) {
    slot = oldest_slot(-1);
    free_slot(jam_run().cache[slot]);
  }
  JamBasePtr base;
  if (!open_or_create(st, slot, base)) {
    st.failed = true;
    return nullptr;
  }
  st.opened = true;
  JamCacheEntry& e = jam_run().cache[slot];
  e.base = std::move(base);
  e.owner = &st;
  e.stamp = jam_run().stamp++;
  st.slot = slot;
  return e.base.get();
}

JamAreaState* new_state(AreaEntry& area) {
  JamAreaState* st = nullptr;
  try {
    st = &jam_run().states.append();
    jam_run().by_area[&area] = st;
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return nullptr;
  }
  st->area = &area;
  JamBase* base = get_base(*st);
  if (!base) return nullptr;
  if (jam_message_count(*base, st->count) != JAM_OK) {
    log_message(1, LOG_PROBLEM, "Failed to get size of JAM area \"%s\"", area.path);
    st->failed = true;
    return nullptr;
  }
  JamBaseHeader header;
  if (jam_read_base_header(*base, header) != JAM_OK) {
    log_message(1, LOG_PROBLEM, "Failed to read header of JAM area \"%s\"", area.path);
    st->failed = true;
    return nullptr;
  }
  st->base_msg_num = header.base_msg_num;
  return st;
}

// The area's state with its base open, or nothing when the base cannot be had.
JamAreaState* get_state(AreaEntry& area) {
  const auto it = jam_run().by_area.find(&area);
  if (it == jam_run().by_area.end()) return new_state(area);
  return get_base(*it->second) ? it->second : nullptr;
}

std::string highwater_path(const AreaEntry& area) { return std::string(area.path) + ".twhw"; }

void read_highwater(JamAreaState& st) {
  const std::string path = highwater_path(*st.area);
  BufFilePtr file = bf_open(path, FILE_MODE_READ);
  if (!file) return;
  unsigned char raw[4];
  if (bf_read(*file, raw, sizeof raw) != sizeof raw) return;
  st.highwater = st.highwater_read = get_le32(raw);
  const std::uint64_t last = std::uint64_t{st.base_msg_num} + st.count - 1;
  if (st.highwater > last) {
    // The base was renumbered or purged: scan it from its first message, or its unsent local mail stays behind.
    log_message(2, LOG_PROBLEM, "Highwater mark %lu in %s is above the highest message %llu, ignored",
                static_cast<unsigned long>(st.highwater), path.c_str(), static_cast<unsigned long long>(last));
    st.highwater = 0;
  }
}

void write_highwater(const JamAreaState& st) {
  unsigned char raw[4];
  put_le32(raw, st.highwater);
  const std::string path = highwater_path(*st.area);
  if (!file_replace(path, std::string_view(reinterpret_cast<const char*>(raw), sizeof raw))) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Failed to write Highwater mark to %s", path.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
  }
}

void log_write_failure(const AreaEntry& area, const JamBase& base) {
  log_message(1, LOG_ERROR, "Failed to write message to JAM messagebase \"%s\"", area.path);
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(base.error));
}

// Locks for one write; 0 after logging why not.
bool lock_for_write(JamLockGuard& lock, const AreaEntry& area, const JamBase& base) {
  if (lock.result() == JAM_OK) return true;
  if (lock.result() == JAM_ERR_LOCKED)
    log_message(1, LOG_ERROR, "Timeout when trying to lock JAM messagebase \"%s\"", area.path);
  else
    log_write_failure(area, base);
  return false;
}

void count_batch(JamAreaState& st) {
  const std::size_t now = st.batch.bytes();
  jam_run().batched = jam_run().batched - st.batch_bytes + now;
  st.batch_bytes = now;
}

void drop_batch(JamAreaState& st) {
  jam_batch_release(st.batch);  // another area may need the memory next
  jam_run().batched -= st.batch_bytes;
  st.batch_bytes = 0;
}

// Writes the messages waiting for the area; 0 after logging why they could not be stored. They are dropped
// either way: the job then fails and keeps its inbound, which holds them still.
int write_batch(JamAreaState& st) {
  if (st.batch.empty()) return 1;
  int ok = 0;
  if (JamBase* base = get_base(st)) {
    JamLockGuard lock(*base, LOCK_SECONDS);
    if (lock_for_write(lock, *st.area, *base)) {
      if (jam_add_batch(*base, st.batch) == JAM_OK) {
        ok = 1;
      } else {
        log_write_failure(*st.area, *base);
        // The append was undone; a damaged index would refuse every further message the same way.
        if (base->error == EBADMSG) {
          st.failed = st.damaged = true;
          st.error = base->error;
        }
      }
    }
  }
  if (!ok) jam_run().lost_batch = true;
  drop_batch(st);
  return ok;
}

int write_all_batches() {
  int ok = 1;
  for (JamAreaState& st : jam_run().states) {
    if (!write_batch(st)) ok = 0;
  }
  return ok;
}

// Makes room when the batches hold BATCH_BYTES. At a hub most of thousands of areas wait with a message or two
// when the bound is reached: writing every batch would open and lock each of those bases for so little, where
// the biggest batches free the memory with a few bases and the small ones go on gathering up to a checkpoint.
int write_biggest_batches() {
  std::vector<JamAreaState*> waiting;
  try {
    for (JamAreaState& st : jam_run().states) {
      if (!st.batch.empty()) waiting.push_back(&st);
    }
  } catch (const std::bad_alloc&) {
    return write_all_batches();
  }
  std::sort(waiting.begin(), waiting.end(),
            [](const JamAreaState* a, const JamAreaState* b) { return a->batch_bytes > b->batch_bytes; });
  int ok = 1;
  for (JamAreaState* st : waiting) {
    if (jam_run().batched <= BATCH_BYTES_KEPT) break;
    if (!write_batch(*st)) ok = 0;
  }
  return ok;
}

int mark_sent(JamAreaState& st, JamBase& base, std::uint32_t position, const JamMsgHeader& exported,
              std::uint16_t full_attributes) {
  AreaEntry& area = *st.area;
  ++g_run.exported;
  const bool kill =
      (g_cfg.switches & CFG_ALLOWKILLSENT) && (full_attributes & MSG_KILLSENT) && area.kind == AREA_NETMAIL;
  if (kill) log_message(2, LOG_TRAFFIC, "Deleting message with KILLSENT flag");
  JamLockGuard lock(base, LOCK_SECONDS);
  if (!lock_for_write(lock, area, base)) return 0;
  // Read again under the lock: a reader may have changed the header while the handler ran.
  JamMsgHeader header;
  int rc = jam_read_header(base, position, header, nullptr);
  // Another program that packed or renumbered the base meanwhile has put another message at the position.
  if (rc == JAM_OK && (header.message_number != exported.message_number || header.msgid_crc != exported.msgid_crc)) {
    log_message(1, LOG_ERROR,
                "Message #%lu in JAM messagebase \"%s\" changed while it was exported, not marked as sent",
                static_cast<unsigned long>(exported.message_number), area.path);
    return 0;
  }
  if (rc == JAM_OK) {
    if (kill) header.attribute |= JAM_MSG_DELETED;
    header.attribute |= JAM_MSG_SENT;
    header.date_processed = jam_local_time(platform().now());
    rc = jam_rewrite_header(base, position, header);
  }
  if (rc != JAM_OK) {
    log_write_failure(area, base);
    return 0;
  }
  return 1;
}

// What a scan exports: written here and not yet sent. A purge spares exactly these.
bool awaits_export(std::uint32_t attribute) {
  return !(attribute & JAM_MSG_DELETED) && (attribute & JAM_MSG_LOCAL) && !(attribute & JAM_MSG_SENT);
}

int read_message(JamAreaState& st, std::uint32_t number, const MessageHandler& handler) {
  JamBase* base = get_base(st);
  if (!base) return 0;
  AreaEntry& area = *st.area;
  const std::uint32_t position = number - st.base_msg_num;
  JamMsgHeader header;
  JamSubfields subfields;
  int rc = jam_read_header(*base, position, header, &subfields);
  if (rc == JAM_ERR_DELETED) return 1;
  if (rc == JAM_ERR_MEMORY) {
    g_flags.out_of_memory = 1;
    return 0;
  }
  if (rc != JAM_OK) {
    log_message(1, LOG_PROBLEM, "Failed to read message #%lu in JAM messagebase \"%s\"",
                static_cast<unsigned long>(number), area.path);
    return 1;
  }
  if (header.attribute & JAM_MSG_DELETED) return 1;
  if (!g_flags.rescanning && !awaits_export(header.attribute)) return 1;

  std::string text;
  rc = jam_read_text(*base, header.text_offset, header.text_length, text);
  if (rc == JAM_ERR_MEMORY) {
    g_flags.out_of_memory = 1;
    return 0;
  }
  if (rc != JAM_OK) {
    log_message(1, LOG_PROBLEM, "Failed to read message #%lu in JAM messagebase \"%s\"",
                static_cast<unsigned long>(number), area.path);
    // A text outside the file is one damaged message; a failing disk ends the scan.
    return base->error == EBADMSG ? 1 : 0;
  }
  MailMessagePtr m = msg_new();
  if (!m) return 0;
  m->number = number;
  std::uint16_t full_attributes = 0;
  if (!jam_fill_message(header, subfields, text, area, *m, full_attributes)) return 0;
  if (!handler(*m)) return 0;
  if (g_flags.rescanning) return 1;
  // The handler may have used other areas; fetch the base again.
  base = get_base(st);
  if (!base) return 0;
  return mark_sent(st, *base, position, header, full_attributes);
}

// Numbers from first up to, not including, end.
int read_range(JamAreaState& st, std::uint64_t first, std::uint64_t end, const MessageHandler& handler) {
  for (std::uint64_t n = first; n < end; ++n) {
    if (!read_message(st, static_cast<std::uint32_t>(n), handler) || g_flags.user_break) return 0;
  }
  return 1;
}

// --- Purging. ------------------------------------------------------------------------------------------------

// A pack puts new files under the base's names: the job's state of the area gives up its base, and a later
// use in the job opens the base again. 0 when the messages waiting for the area could not be written first.
int forget_area(const AreaEntry& area) {
  const auto it = jam_run().by_area.find(&area);
  if (it == jam_run().by_area.end()) return 1;
  JamAreaState& st = *it->second;
  if (!write_batch(st)) return 0;
  if (st.slot >= 0) free_slot(jam_run().cache[st.slot]);
  st.failed = true;  // after_run passes it over
  jam_run().by_area.erase(it);
  return 1;
}

// When a message was stored here: its processed date, set when it was stored (and again when it was exported).
// A message from a program that left it 0 counts from its received date; 0 means not known, and it is kept.
std::uint32_t arrival(const JamMsgHeader& h) { return h.date_processed != 0 ? h.date_processed : h.date_received; }

void log_with_error(const char* format, const char* path, int err) {
  log_message(1, LOG_ERROR, format, path);
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
}

struct LiveMessage {
  std::uint32_t position = 0;
  JamMsgHeader header;
};

// Reads every header once; false after logging when one cannot be read, so nothing is decided on a guess.
bool read_live(JamBase& base, const char* path, std::vector<LiveMessage>& live, bool& any_deleted) {
  JamBaseHeader base_header;
  std::vector<JamIndexRecord> index;
  if (jam_read_base_header(base, base_header) != JAM_OK || jam_read_index(base, index) != JAM_OK) {
    log_with_error("Failed to read header of JAM area \"%s\"", path, base.error);
    return false;
  }
  JamHeaderScan scan(base);
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index[i].empty()) continue;
    LiveMessage m;
    m.position = static_cast<std::uint32_t>(i);
    if (scan.read(index[i], m.header) != JAM_OK) {
      log_message(1, LOG_PROBLEM, "Failed to read message #%lu in JAM messagebase \"%s\"",
                  static_cast<unsigned long>(base_header.base_msg_num + i), path);
      return false;
    }
    if (m.header.attribute & JAM_MSG_DELETED)
      any_deleted = true;
    else
      live.push_back(m);
  }
  return true;
}

void log_pack_failure(const char* path, const JamPackResult& result, int err) {
  if (result.interrupted)
    log_with_error("Pack of JAM messagebase \"%s\" was interrupted, it is finished when the base is next opened", path,
                   err);
  else if (result.damaged_number != 0 && err == EBADMSG)
    log_message(1, LOG_PROBLEM, "Not packing JAM messagebase \"%s\", message #%lu is damaged", path,
                static_cast<unsigned long>(result.damaged_number));
  else
    log_with_error("Failed to pack JAM messagebase \"%s\"", path, err);
}

}  // namespace

int jam_before_run() {
  jam_run().by_area.clear();
  jam_run().cache.clear();
  jam_run().states.clear();
  const int max_open = g_cfg.jam_max_open > 0 ? g_cfg.jam_max_open : DEFAULT_MAX_OPEN;
  try {
    jam_run().cache.resize(static_cast<std::size_t>(max_open));
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return 0;
  }
  jam_run().stamp = 1;
  jam_run().batched = 0;
  jam_run().lost_batch = false;
  return 1;
}

void jam_after_run(int success) {
  // What was stored is written whether or not the job succeeded, as if each message had gone in at once.
  if (!write_all_batches()) success = 0;
  if (success && (g_cfg.jam_switches & CFG_JAM_HIGHWATER)) {
    for (JamAreaState& st : jam_run().states) {
      if (!st.failed && st.highwater != st.highwater_read) write_highwater(st);
    }
  }
  if (success && (g_cfg.jam_switches & CFG_JAM_LINK)) {
    for (JamAreaState& st : jam_run().states) {
      if (!st.stored) continue;
      JamBase* base = get_base(st);
      if (base &&
          !jam_link_area(*base, st.area->tag, st.area->path, st.count, (g_cfg.jam_switches & CFG_JAM_QUICKLINK) != 0))
        g_flags.job_incomplete = 1;  // logged; the messages are stored, only their reply links are missing
    }
  }
  for (JamCacheEntry& e : jam_run().cache) free_slot(e);
  jam_run().cache.clear();
  jam_run().by_area.clear();
  jam_run().states.clear();
  jam_run().batched = 0;
  // lost_batch stays until the next job starts: the toss's last checkpoint comes after this.
}

namespace {

// Why the area takes no message in this job; the cause was logged where it was met.
Result area_failure(const JamAreaState& st) {
  if (g_flags.out_of_memory) return failure(Outcome::OUT_OF_MEMORY);
  return failure(st.damaged ? Outcome::DAMAGED : Outcome::IO_ERROR, st.error);
}

}  // namespace

Result jam_import_message(MailMessage& message, AreaEntry& area) {
  const auto it = jam_run().by_area.find(&area);
  JamAreaState* st = it != jam_run().by_area.end() ? it->second : new_state(area);
  if (!st) {
    // The state was made but its base failed, or there was no memory for it.
    const auto made = jam_run().by_area.find(&area);
    return made != jam_run().by_area.end() ? area_failure(*made->second) : failure(Outcome::OUT_OF_MEMORY);
  }
  if (st->failed) return area_failure(*st);
  if (!st->stored) {
    // Once per area: a base that cannot take messages refuses the first, so it can go elsewhere.
    JamBase* base = get_base(*st);
    if (!base) return area_failure(*st);
    if (jam_check_append(*base) != JAM_OK) {
      log_write_failure(area, *base);
      if (base->error == EBADMSG) st->failed = st->damaged = true;
      return failure(base->error == EBADMSG ? Outcome::DAMAGED : Outcome::IO_ERROR, base->error);
    }
  }
  st->stored = true;
  JamMsgHeader header;
  JamSubfields& subfields = jam_run().subfields;
  std::string& text = jam_run().text;
  if (!jam_build_message(message, header, subfields, text)) {
    log_message(1, LOG_ERROR, "Out of memory");
    g_flags.out_of_memory = 1;  // the job stops, and its inbound stays
    return failure(Outcome::OUT_OF_MEMORY);
  }
  if (text.empty()) text.assign(1, '\0');
  if (jam_run().batched >= BATCH_BYTES && !write_biggest_batches()) return area_failure(*st);
  const int rc = jam_batch_add(st->batch, header, subfields, text.data(), static_cast<std::uint32_t>(text.size()));
  // A very long message does not keep its memory for the rest of the job.
  if (text.capacity() > KEPT_TEXT_BYTES) std::string().swap(text);
  count_batch(*st);
  if (rc != JAM_OK) {
    log_message(1, LOG_ERROR, "Out of memory");
    g_flags.out_of_memory = 1;
    return failure(Outcome::OUT_OF_MEMORY);
  }
  return RESULT_OK;
}

int jam_write_pending() {
  const int ok = write_all_batches();
  return ok && !jam_run().lost_batch ? 1 : 0;
}

int jam_scan_area(AreaEntry& area, const MessageHandler& handler) {
  JamAreaState* st = get_state(area);
  if (!st) return g_flags.out_of_memory ? 0 : 1;
  if (!write_batch(*st)) return 0;
  if (g_cfg.jam_switches & CFG_JAM_HIGHWATER) read_highwater(*st);
  std::uint64_t first = st->highwater != 0 ? std::uint64_t{st->highwater} + 1 : st->base_msg_num;
  if (first < st->base_msg_num) first = st->base_msg_num;
  const std::uint64_t end = std::uint64_t{st->base_msg_num} + st->count;  // one past the last
  if (!read_range(*st, first, end, handler)) return 0;
  if (end > 0) st->highwater = static_cast<std::uint32_t>(end - 1);
  return 1;
}

int jam_rescan_area(AreaEntry& area, long count, const MessageHandler& handler) {
  JamAreaState* st = get_state(area);
  if (!st) return 0;
  if (!write_batch(*st)) return 0;
  std::uint64_t first = st->base_msg_num;
  if (count > 0 && static_cast<std::uint64_t>(count) < st->count)
    first += st->count - static_cast<std::uint64_t>(count);
  return read_range(*st, first, std::uint64_t{st->base_msg_num} + st->count, handler);
}

int jam_purge_area(AreaEntry& area, const PurgeRules& rules, PurgeCounts& counts) {
  if (!forget_area(area)) return 0;
  const char* path = area.path;
  if (int err = 0; !recover_pack(path, err)) return 0;
  DirInfo info;
  if (platform().stat_path(std::string(path) + ".jhr", info, false) != 0 && last_os_error() == ENOENT)
    return 1;                             // nothing was ever stored
  if (incomplete_header(info)) return 1;  // nothing that can be read; the next message makes the base again
  JamBasePtr base;
  if (jam_open(path, base) != JAM_OK) {
    log_with_error("Failed to open JAM messagebase \"%s\"", path, last_os_error());
    return 0;
  }
  // The lock is held from the first mark to the end of the pack.
  JamLockGuard lock(*base, LOCK_SECONDS);
  if (lock.result() == JAM_ERR_LOCKED) {
    log_message(1, LOG_ERROR, "Timeout when trying to lock JAM messagebase \"%s\"", path);
    return 0;
  }
  if (lock.result() != JAM_OK) {
    log_with_error("Failed to lock JAM messagebase \"%s\"", path, base->error);
    return 0;
  }
  std::vector<LiveMessage> live;
  bool any_deleted = false;
  try {
    if (!read_live(*base, path, live, any_deleted)) return 0;
    const std::time_t cutoff = purge_cutoff(rules);
    const std::uint32_t cutoff_local = cutoff != 0 ? jam_local_time(cutoff) : 0;
    std::vector<bool> expired(live.size(), false);
    for (std::size_t i = 0; i < live.size(); ++i) {
      const std::uint32_t arrived = arrival(live[i].header);
      expired[i] = cutoff_local != 0 && arrived != 0 && arrived < cutoff_local;
    }
    const std::vector<bool> due = purge_due(rules, expired);
    const bool spare_unsent = purge_spares_unsent(area);
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (!due[i] || (spare_unsent && awaits_export(live[i].header.attribute))) continue;
      // Marked first, so that readers and the next purge treat it as gone even if the pack cannot be done now.
      live[i].header.attribute |= JAM_MSG_DELETED;
      if (jam_rewrite_header(*base, live[i].position, live[i].header) != JAM_OK) {
        log_with_error("Failed to mark messages deleted in JAM messagebase \"%s\"", path, base->error);
        return 0;
      }
      any_deleted = true;
    }
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return 0;
  }
  if (!any_deleted) {
    counts.kept += static_cast<unsigned long>(live.size());
    return 1;
  }
  if (g_flags.user_break) return 0;
  JamPackResult result;
  if (jam_pack(*base, path, result) != JAM_OK) {
    log_pack_failure(path, result, last_os_error());
    return 0;
  }
  counts.removed += result.dropped;
  counts.kept += result.kept;
  counts.bytes_freed += result.bytes_freed;
  return 1;
}

}  // namespace tw
