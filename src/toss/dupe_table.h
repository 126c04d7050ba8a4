// The duplicate table: one ring buffer of the keys of recently tossed echomail, loaded from the duplicate file at
// start-up and saved back after every completed job. An index over the stored keys makes a check cost the same
// whatever the size of the buffer; the ring alone decides which keys are kept and what the file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tw {

class Platform;
struct MailMessage;

// The smallest buffer that always leaves room for a record after a wrap; smaller settings are refused.
constexpr std::int64_t DUPE_MIN_BUFFER_SIZE = 1024;
// A record (length word and key) above this size makes a duplicate file invalid.
constexpr std::size_t DUPE_MAX_RECORD_SIZE = 300;
// Room for the longest key a message can give (msgid and tag at their capacities).
constexpr std::size_t DUPE_KEY_CAPACITY = DUPE_MAX_RECORD_SIZE - 2;

// Allocates an empty table of size bytes. 0 when the buffer cannot be had, or when size is below
// DUPE_MIN_BUFFER_SIZE (logged).
[[nodiscard]] int dupe_init(std::int64_t size);
// The journal beside the duplicate file ("<file>.jnl"): the records added since the file was last written, in
// the file's own record format, appended at every checkpoint of a toss. Writing the whole ring at every
// checkpoint would cost as much as the ring is large; a load folds the journal in.
constexpr const char* DUPE_JOURNAL_SUFFIX = ".jnl";

// Adds every record of the file, then those of its journal that the ring does not hold yet (a journal's torn
// last record is dropped). A missing or unreadable file leaves the table empty and is no error; a damaged file
// (a length word below 2 or above 300) is logged and gives 0.
[[nodiscard]] int dupe_load(const char* path);
// Appends the keys that dupe_check added since the last journal write or save to the journal of path and
// syncs it. 1 when they are on the disk (or there were none); 0, logged, when not (they stay for the next try).
[[nodiscard]] int dupe_journal(const char* path);

// The same in three steps, so that the write can run beside the toss: take the pending keys, write them (in
// any thread: it touches nothing but the batch and os), finish with the result.
struct JournalBatch {
  std::string journal;      // the journal's path
  bool named = false;       // false when the duplicate file has no name: nothing can be written
  std::string records;      // the keys, as the journal holds them
  std::int64_t offset = 0;  // where they go: the end of the journal's last whole record
  bool attempted = false;   // dupe_journal_write ran
  int error = 0;            // why it failed; 0 when the keys are on the disk
};
// Takes the keys that dupe_check added since the last journal write or save; they are no longer pending.
void dupe_journal_take(const char* path, JournalBatch& batch);
void dupe_journal_write(Platform& os, JournalBatch& batch);
// 1 when the batch is on the disk (or was empty); 0, logged, when not: its keys are pending again, before
// those added since, for the next try.
[[nodiscard]] int dupe_journal_finish(JournalBatch& batch);
// Writes the records from oldest to newest when the table changed, through a temporary file and a rename, so
// that a failure (logged) keeps the old file. Once the new file is on the disk the journal is removed. 1 when
// nothing needed writing or the file was replaced.
[[nodiscard]] int dupe_save(const char* path);
// 1 when the message's key is stored; otherwise adds it and returns 0.
[[nodiscard]] int dupe_check(const MailMessage& message);
// Takes the key that the last dupe_check added out again, when it is this message's key and still the newest
// record (handling the message failed, so a later run must not drop it as a duplicate). 1 when it was removed.
int dupe_forget(const MailMessage& message);
void dupe_free();

// The key of a message into key (DUPE_KEY_CAPACITY bytes); returns its length, a multiple of 4.
std::size_t dupe_make_key(const MailMessage& message, unsigned char* key);
// Stores a key as the newest record, giving up the oldest records as the ring needs. 0 when no table is
// allocated or the key is longer than a record may be.
[[nodiscard]] int dupe_add(const unsigned char* key, std::size_t length);
// 1 when a record holds exactly this key.
int dupe_find(const unsigned char* key, std::size_t length);
// Records now stored.
std::size_t dupe_record_count();

// The reflected CRC-32 of IEEE 802.3, continued from crc, without final inversion (start with 0xFFFFFFFF).
std::uint32_t dupe_crc32(std::uint32_t crc, const void* data, std::size_t length);

}  // namespace tw
