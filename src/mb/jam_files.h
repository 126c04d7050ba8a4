// The four files of one JAM base (.jhr headers, .jdt texts, .jdx index, .jlr lastread) in the published JAM
// layout: opening, creating, locking against other programs, appending messages, reading and rewriting
// message headers. Nothing here logs; every failure comes back as a JAM_* code, with the OS error number kept
// in the base (and, when no base could be made, in last_os_error()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Result codes.
constexpr int JAM_OK = 0;
constexpr int JAM_ERR_ARGUMENT = 1;    // missing base or record
constexpr int JAM_ERR_IO = 2;          // a file operation failed or a file is damaged; the error number is kept
constexpr int JAM_ERR_LOCKED = 3;      // another program holds the lock
constexpr int JAM_ERR_NOT_LOCKED = 4;  // a writing operation on a base that is not locked
constexpr int JAM_ERR_MEMORY = 5;
constexpr int JAM_ERR_DELETED = 7;   // the index record is an empty slot
constexpr int JAM_ERR_SUBFIELD = 8;  // a subfield runs past the end of the header's subfield area

constexpr std::size_t JAM_BASE_HEADER_SIZE = 1024;
constexpr std::size_t JAM_BASE_RESERVED_SIZE = 1000;
constexpr std::size_t JAM_MSG_HEADER_SIZE = 76;
constexpr std::size_t JAM_SUBFIELD_HEAD_SIZE = 8;
constexpr std::size_t JAM_INDEX_RECORD_SIZE = 8;
constexpr std::uint32_t JAM_NO_CRC = 0xFFFFFFFF;
constexpr std::uint32_t JAM_MAX_OFFSET = 0xFFFFFFFF;

// Subfield identifiers.
constexpr std::uint16_t JAM_SF_OADDRESS = 0;
constexpr std::uint16_t JAM_SF_DADDRESS = 1;
constexpr std::uint16_t JAM_SF_SENDERNAME = 2;
constexpr std::uint16_t JAM_SF_RECEIVERNAME = 3;
constexpr std::uint16_t JAM_SF_MSGID = 4;
constexpr std::uint16_t JAM_SF_REPLYID = 5;
constexpr std::uint16_t JAM_SF_SUBJECT = 6;
constexpr std::uint16_t JAM_SF_PID = 7;
constexpr std::uint16_t JAM_SF_ENCLOSEDFILE = 9;
constexpr std::uint16_t JAM_SF_ENCLOSEDFILEWALIAS = 10;
constexpr std::uint16_t JAM_SF_ENCLOSEDFREQ = 11;
constexpr std::uint16_t JAM_SF_ENCLOSEDFILEWCARD = 12;
constexpr std::uint16_t JAM_SF_ENCLOSEDINDIRECTFILE = 13;
constexpr std::uint16_t JAM_SF_FTSKLUDGE = 2000;
constexpr std::uint16_t JAM_SF_SEENBY2D = 2001;
constexpr std::uint16_t JAM_SF_PATH2D = 2002;
constexpr std::uint16_t JAM_SF_FLAGS = 2003;

// Message attribute bits.
constexpr std::uint32_t JAM_MSG_LOCAL = 0x00000001;
constexpr std::uint32_t JAM_MSG_INTRANSIT = 0x00000002;
constexpr std::uint32_t JAM_MSG_PRIVATE = 0x00000004;
constexpr std::uint32_t JAM_MSG_READ = 0x00000008;
constexpr std::uint32_t JAM_MSG_SENT = 0x00000010;
constexpr std::uint32_t JAM_MSG_KILLSENT = 0x00000020;
constexpr std::uint32_t JAM_MSG_ARCHIVESENT = 0x00000040;
constexpr std::uint32_t JAM_MSG_HOLD = 0x00000080;
constexpr std::uint32_t JAM_MSG_CRASH = 0x00000100;
constexpr std::uint32_t JAM_MSG_IMMEDIATE = 0x00000200;
constexpr std::uint32_t JAM_MSG_DIRECT = 0x00000400;
constexpr std::uint32_t JAM_MSG_FILEREQUEST = 0x00001000;
constexpr std::uint32_t JAM_MSG_FILEATTACH = 0x00002000;
constexpr std::uint32_t JAM_MSG_TRUNCFILE = 0x00004000;
constexpr std::uint32_t JAM_MSG_KILLFILE = 0x00008000;
constexpr std::uint32_t JAM_MSG_RECEIPTREQ = 0x00010000;
constexpr std::uint32_t JAM_MSG_CONFIRMREQ = 0x00020000;
constexpr std::uint32_t JAM_MSG_ORPHAN = 0x00040000;
constexpr std::uint32_t JAM_MSG_FPU = 0x00400000;
constexpr std::uint32_t JAM_MSG_TYPEECHO = 0x01000000;
constexpr std::uint32_t JAM_MSG_TYPENET = 0x02000000;
constexpr std::uint32_t JAM_MSG_DELETED = 0x80000000;

// The first 1,024 bytes of the .jhr file. The signature is checked on reading and set on writing; the reserved
// bytes are written back as they were read.
struct JamBaseHeader {
  std::uint32_t date_created = 0;  // calendar time
  std::uint32_t mod_counter = 0;
  std::uint32_t active_msgs = 0;  // messages not deleted
  std::uint32_t password_crc = JAM_NO_CRC;
  std::uint32_t base_msg_num = 0;  // number of the message at index position 0
  unsigned char reserved[JAM_BASE_RESERVED_SIZE] = {};
};

// A 76-byte message header; its subfields follow it in the .jhr file.
struct JamMsgHeader {
  std::uint16_t revision = 1;
  std::uint16_t reserved_word = 0;
  std::uint32_t subfield_len = 0;
  std::uint32_t times_read = 0;
  std::uint32_t msgid_crc = JAM_NO_CRC;
  std::uint32_t reply_crc = JAM_NO_CRC;
  std::uint32_t reply_to = 0;
  std::uint32_t first_reply = 0;
  std::uint32_t next_reply = 0;
  std::uint32_t date_written = 0;  // local time counted in seconds
  std::uint32_t date_received = 0;
  std::uint32_t date_processed = 0;
  std::uint32_t message_number = 0;
  std::uint32_t attribute = 0;
  std::uint32_t attribute2 = 0;
  std::uint32_t text_offset = 0;
  std::uint32_t text_length = 0;
  std::uint32_t password_crc = JAM_NO_CRC;
  std::uint32_t cost = 0;
};

struct JamSubfield {
  std::uint16_t id = 0;
  std::uint16_t high_id = 0;  // written as 0
  std::string data;           // not terminated in the file
};
using JamSubfields = std::vector<JamSubfield>;

struct JamIndexRecord {
  std::uint32_t to_crc = JAM_NO_CRC;  // of the lower-cased receiver name
  std::uint32_t header_offset = 0;
  bool empty() const { return to_crc == JAM_NO_CRC && header_offset == 0xFFFFFFFF; }
};

// Record codecs over raw bytes. The decoders return false when the signature is not "JAM" and a zero byte.
bool jam_decode_base_header(const unsigned char* raw, JamBaseHeader& out);
void jam_encode_base_header(const JamBaseHeader& header, unsigned char* raw);
bool jam_decode_msg_header(const unsigned char* raw, JamMsgHeader& out);
void jam_encode_msg_header(const JamMsgHeader& header, unsigned char* raw);
JamIndexRecord jam_decode_index(const unsigned char* raw);
void jam_encode_index(const JamIndexRecord& record, unsigned char* raw);
// Cuts a subfield area into subfields; JAM_ERR_SUBFIELD when one runs past the end, JAM_ERR_MEMORY.
[[nodiscard]] int jam_decode_subfields(const unsigned char* area, std::size_t length, JamSubfields& out);
// Appends the 8-byte heads and data of the subfields in order.
void jam_encode_subfields(const JamSubfields& subfields, std::string& out);

// CRC-32 (reflected 0xEDB88320, start 0xFFFFFFFF, no final inversion) of the text in lower case; "" gives
// 0xFFFFFFFF.
std::uint32_t jam_crc32(std::string_view text);

struct JamBase {
  int jhr = -1, jdt = -1, jdx = -1, jlr = -1;
  int error = 0;  // OS error number of the last failure
  bool locked = false;
};
void jam_close(JamBase& base);
struct JamBaseCloser {
  void operator()(JamBase* base) const {
    jam_close(*base);
    delete base;
  }
};
using JamBasePtr = std::unique_ptr<JamBase, JamBaseCloser>;

// Opens the four files of an existing base (path without extension) for reading and writing and checks the base
// header. Only a missing .jlr is created; nothing is ever truncated. On failure out stays empty and the OS error
// is in last_os_error() (EBADMSG for a damaged base header).
[[nodiscard]] int jam_open(const std::string& path, JamBasePtr& out);
// Opens again, in the same job, a base that jam_open or jam_create opened before: only the header, text and
// index files, without checking the base header once more (every append and rewrite reads it under the lock)
// and without the lastread file (jlr stays -1), which nothing needs for storing, reading or marking messages.
[[nodiscard]] int jam_reopen(const std::string& path, JamBasePtr& out);
// Creates a new base: the header file must not exist, nor hold the others anything (EEXIST otherwise); on
// failure the files made here are removed again. Writes a base header with the given base message number (0 is
// JAM_ERR_ARGUMENT). Nothing is synced: the header file is written last, so a creation cut short leaves a base
// that jam_create or jam_recreate makes again.
[[nodiscard]] int jam_create(const std::string& path, std::uint32_t base_msg_num, JamBasePtr& out);
// Makes again, in place, a base whose header file is shorter than a base header, as a creation cut short leaves
// it: such a base holds no message that can be read, whatever its other files hold, so they are emptied (made
// when missing) and a new base header is written, all under the base's lock (waiting as long as it takes).
// EEXIST when the header file holds a whole header once the lock is held; nothing is changed then.
[[nodiscard]] int jam_recreate(const std::string& path, std::uint32_t base_msg_num, JamBasePtr& out);

// The one-byte lock of byte 0 of the .jhr file, which other JAM programs take too. seconds: -1 waits until the
// lock is had or the user breaks, 0 tries once, n retries every second for n seconds.
[[nodiscard]] int jam_lock(JamBase& base, int seconds);
int jam_unlock(JamBase& base);

// Holds the lock of a base for one scope.
class JamLockGuard {
 public:
  JamLockGuard(JamBase& base, int seconds) : base_(base), result_(jam_lock(base, seconds)) {}
  ~JamLockGuard() {
    if (result_ == JAM_OK) jam_unlock(base_);
  }
  JamLockGuard(const JamLockGuard&) = delete;
  JamLockGuard& operator=(const JamLockGuard&) = delete;
  int result() const { return result_; }

 private:
  JamBase& base_;
  int result_;
};

[[nodiscard]] int jam_read_base_header(JamBase& base, JamBaseHeader& header);
// Needs the lock; sets the signature and adds 1 to the modification counter of header before writing.
[[nodiscard]] int jam_write_base_header(JamBase& base, JamBaseHeader& header);
// Index records in the .jdx file (its size divided by 8).
[[nodiscard]] int jam_message_count(JamBase& base, std::uint32_t& count);
// The whole index at once.
[[nodiscard]] int jam_read_index(JamBase& base, std::vector<JamIndexRecord>& out);

// The header at an index position, with its subfields when subfields is not null. Offsets and lengths are checked
// against the file sizes before anything is read or allocated; a damaged record is JAM_ERR_IO (EBADMSG).
[[nodiscard]] int jam_read_header(JamBase& base, std::uint32_t position, JamMsgHeader& header, JamSubfields* subfields);
// The same for an index record already read.
[[nodiscard]] int jam_read_header_at(JamBase& base, const JamIndexRecord& record, JamMsgHeader& header,
                                     JamSubfields* subfields);
// Reads message headers without subfields through a 64 KB window of the .jhr file, for passes over a whole
// base: headers stored one after another cost one read per window instead of one per header. The base must not
// be written while the scan is in use. Results as jam_read_header_at.
class JamHeaderScan {
 public:
  explicit JamHeaderScan(JamBase& base) : base_(base) {}
  [[nodiscard]] int read(const JamIndexRecord& record, JamMsgHeader& header);

 private:
  JamBase& base_;
  std::int64_t jhr_size_ = -1;
  std::vector<unsigned char> window_;
  std::uint64_t window_start_ = 0;
};

// length bytes of the .jdt file at offset into out; a range past the end of the file is JAM_ERR_IO (EBADMSG).
[[nodiscard]] int jam_read_text(JamBase& base, std::uint32_t offset, std::uint32_t length, std::string& out);

// Needs the lock. Overwrites the 76-byte header of the message at the position (its subfields and their length
// stay as stored) and writes the base header back; setting or clearing the deleted bit moves the active count.
// An empty slot is JAM_ERR_DELETED and nothing is written.
[[nodiscard]] int jam_rewrite_header(JamBase& base, std::uint32_t position, const JamMsgHeader& header);

// JAM_OK when messages can be appended: JAM_ERR_IO (EBADMSG) for an index that ends in a torn record.
[[nodiscard]] int jam_check_append(JamBase& base);

// Messages waiting to be appended to one base, in the order they came, each encoded as it will be stored. The
// offsets and numbers that depend on the files are filled in when the batch is written.
struct JamBatch {
  struct Entry {
    JamMsgHeader header;
    std::uint32_t record_at = 0;  // where its header starts in jhr
    std::uint32_t to_crc = JAM_NO_CRC;
  };
  std::vector<Entry> entries;
  std::string jhr;  // the message headers, each followed by its subfields
  std::string jdt;  // the texts
  bool empty() const { return entries.empty(); }
  // What the batch holds in memory.
  std::size_t bytes() const { return jhr.capacity() + jdt.capacity() + entries.capacity() * sizeof(Entry); }
};

// Empties the batch and gives its memory back. Assigning an empty batch would not: a string keeps its buffer when
// it is given a short one, so every area once written would go on holding the memory of its biggest batch.
void jam_batch_release(JamBatch& batch);
// Adds a message to the end of the batch. JAM_ERR_MEMORY, with the batch as it was, when memory ran out.
[[nodiscard]] int jam_batch_add(JamBatch& batch, const JamMsgHeader& header, const JamSubfields& subfields,
                                const char* text, std::uint32_t length);
// Needs the lock. Appends every message of the batch, in its order, with one write each to the text, header and
// index files, then updates the base header once: the files end up exactly as if the messages had been added
// one by one with jam_add_message (the modification counter counts every message). Fills in the entries'
// headers as jam_add_message does. When any step fails the three files are cut back to their old sizes and the
// base header is left as it was: none of the batch is stored. The batch itself is left for the caller to clear.
[[nodiscard]] int jam_add_batch(JamBase& base, JamBatch& batch);
// The same for one message. Fills in the header's signature, revision, subfield length, text offset and length
// and message number.
[[nodiscard]] int jam_add_message(JamBase& base, JamMsgHeader& header, const JamSubfields& subfields, const char* text,
                                  std::uint32_t length);

}  // namespace tw
