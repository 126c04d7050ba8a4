/*
 * Reads and writes a JAM message base through platform calls, turning fixed little-endian records
 * into structs and back. Opening or creating yields a JamBase whose deleter runs jam_close, so an
 * early return gives back descriptors and lock alike. Readers bound offsets and lengths by the
 * current file sizes before they allocate or read. Writers need jam_lock first and finish by
 * rewriting the base header through jam_write_base_header. An append goes through a JamBatch:
 * jam_batch_add encodes messages in memory, and jam_add_batch fills in what depends on the files
 * and writes them. Failures on a base pass through fail, which keeps the number in the base and in
 * the platform's last error.
 */
#include "mb/jam_files.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/le_bytes.h"
#include "base/process_state.h"
#include "base/text.h"
#include "platform/crash_point.h"
#include "platform/platform.h"

namespace tw {
namespace {

// The order must match file_of. Loops over the first three entries leave out the lastread file, so
// .jlr has to stay last.
constexpr const char* EXTENSIONS[4] = {".jhr", ".jdt", ".jdx", ".jlr"};
constexpr unsigned char SIGNATURE[4] = {'J', 'A', 'M', 0};
// The error number kept for a file whose contents contradict the format.
constexpr int DAMAGED = EBADMSG;

// Entry i is what eight shift steps make of byte i. For i = 128, seven plain shifts bring it down
// to 1, and the eighth finds an odd value and gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> CRC_TABLE = make_crc_table();

// Gives a pointer to the descriptor so that loops can set it as well as read it. i must be 0 to 3
// and is not checked.
int* file_of(JamBase& base, int i) {
  int* files[4] = {&base.jhr, &base.jdt, &base.jdx, &base.jlr};
  return files[i];
}

// Hands code back unchanged, so a caller can record the error and return in one statement.
int fail(JamBase& base, int code, int error) {
  base.error = error;
  platform().set_last_error(error);
  return code;
}
// Must come straight after the failed call, since a further platform call could replace the last
// error.
int io_fail(JamBase& base) { return fail(base, JAM_ERR_IO, platform().last_error()); }

// Reads exactly n bytes at offset; a short read means the file is shorter than its records claim.
bool read_at(int fd, std::uint64_t offset, void* dest, std::size_t n) {
  const long got = platform().read_file_at(fd, static_cast<std::int64_t>(offset), dest, n);
  if (got == static_cast<long>(n)) return true;
  // A short read is no OS error, so a number is set here for io_fail to pick up. A negative result
  // keeps the number the platform left.
  if (got >= 0) platform().set_last_error(DAMAGED);
  return false;
}

bool write_at(int fd, std::uint64_t offset, const void* src, std::size_t n) {
  return platform().write_file_at(fd, static_cast<std::int64_t>(offset), src, n) == static_cast<long>(n);
}

// raw must hold at least 4 bytes; the fourth has to be zero.
bool has_signature(const unsigned char* raw) { return std::memcmp(raw, SIGNATURE, 4) == 0; }

// raw must have room for 1,024 bytes. It is handed back beside the decoded header so that
// jam_add_batch can later restore the header byte for byte.
int read_base_header_raw(JamBase& base, unsigned char* raw, JamBaseHeader& header) {
  if (!read_at(base.jhr, 0, raw, JAM_BASE_HEADER_SIZE)) return io_fail(base);
  if (!jam_decode_base_header(raw, header)) return fail(base, JAM_ERR_IO, DAMAGED);
  return JAM_OK;
}

int open_three(JamBase& base, const std::string& path) {
  for (int i = 0; i < 3; ++i) {
    *file_of(base, i) = platform().open_file(path + EXTENSIONS[i], FILE_MODE_READ_WRITE);
    // Files opened before the failure stay in the base; open_with destroys it, and jam_close then
    // closes them.
    if (*file_of(base, i) < 0) return io_fail(base);
  }
  return JAM_OK;
}

int open_files(JamBase& base, const std::string& path) {
  if (const int rc = open_three(base, path); rc != JAM_OK) return rc;
  // The lastread file holds nothing this program needs; a missing one is made, an existing one kept.
  const std::string jlr = path + EXTENSIONS[3];
  base.jlr = platform().open_file(jlr, FILE_MODE_READ_WRITE);
  // Only a missing file leads to creation; other errors, such as denied access, end the opening.
  if (base.jlr < 0 && platform().last_error() == ENOENT) {
    base.jlr = platform().open_file(jlr, FILE_MODE_CREATE_NEW_RW);
    // Another program may have made the file between the two calls. It is then opened as it is.
    if (base.jlr < 0 && platform().last_error() == EEXIST) base.jlr = platform().open_file(jlr, FILE_MODE_READ_WRITE);
  }
  if (base.jlr < 0) return io_fail(base);
  const std::int64_t size = platform().file_size(base.jhr);
  if (size < 0) return io_fail(base);
  if (size < static_cast<std::int64_t>(JAM_BASE_HEADER_SIZE)) return fail(base, JAM_ERR_IO, DAMAGED);
  unsigned char raw[JAM_BASE_HEADER_SIZE];
  JamBaseHeader header;
  return read_base_header_raw(base, raw, header);
}

}  // namespace

// The signature is tested last, so out is filled even when the result is false; its values count
// only after true.
bool jam_decode_base_header(const unsigned char* raw, JamBaseHeader& out) {
  out.date_created = get_le32(raw + 4);
  out.mod_counter = get_le32(raw + 8);
  out.active_msgs = get_le32(raw + 12);
  out.password_crc = get_le32(raw + 16);
  out.base_msg_num = get_le32(raw + 20);
  std::memcpy(out.reserved, raw + 24, JAM_BASE_RESERVED_SIZE);
  return has_signature(raw);
}

// Fills the whole record: 24 bytes of signature and numbers plus 1,000 reserved bytes make 1,024.
void jam_encode_base_header(const JamBaseHeader& h, unsigned char* raw) {
  std::memcpy(raw, SIGNATURE, 4);
  put_le32(raw + 4, h.date_created);
  put_le32(raw + 8, h.mod_counter);
  put_le32(raw + 12, h.active_msgs);
  put_le32(raw + 16, h.password_crc);
  put_le32(raw + 20, h.base_msg_num);
  std::memcpy(raw + 24, h.reserved, JAM_BASE_RESERVED_SIZE);
}

// After the signature come two 16-bit fields at 4 and 6, then seventeen 32-bit fields from 8 to
// 72, which ends the record at byte 76. As with the base header, out is filled even when the
// signature is wrong.
bool jam_decode_msg_header(const unsigned char* raw, JamMsgHeader& out) {
  out.revision = get_le16(raw + 4);
  out.reserved_word = get_le16(raw + 6);
  out.subfield_len = get_le32(raw + 8);
  out.times_read = get_le32(raw + 12);
  out.msgid_crc = get_le32(raw + 16);
  out.reply_crc = get_le32(raw + 20);
  out.reply_to = get_le32(raw + 24);
  out.first_reply = get_le32(raw + 28);
  out.next_reply = get_le32(raw + 32);
  out.date_written = get_le32(raw + 36);
  out.date_received = get_le32(raw + 40);
  out.date_processed = get_le32(raw + 44);
  out.message_number = get_le32(raw + 48);
  out.attribute = get_le32(raw + 52);
  out.attribute2 = get_le32(raw + 56);
  out.text_offset = get_le32(raw + 60);
  out.text_length = get_le32(raw + 64);
  out.password_crc = get_le32(raw + 68);
  out.cost = get_le32(raw + 72);
  return has_signature(raw);
}

// Mirrors jam_decode_msg_header offset for offset; a change to one needs the same change in the
// other. All 76 bytes are set, so raw need not be cleared first.
void jam_encode_msg_header(const JamMsgHeader& h, unsigned char* raw) {
  std::memcpy(raw, SIGNATURE, 4);
  put_le16(raw + 4, h.revision);
  put_le16(raw + 6, h.reserved_word);
  put_le32(raw + 8, h.subfield_len);
  put_le32(raw + 12, h.times_read);
  put_le32(raw + 16, h.msgid_crc);
  put_le32(raw + 20, h.reply_crc);
  put_le32(raw + 24, h.reply_to);
  put_le32(raw + 28, h.first_reply);
  put_le32(raw + 32, h.next_reply);
  put_le32(raw + 36, h.date_written);
  put_le32(raw + 40, h.date_received);
  put_le32(raw + 44, h.date_processed);
  put_le32(raw + 48, h.message_number);
  put_le32(raw + 52, h.attribute);
  put_le32(raw + 56, h.attribute2);
  put_le32(raw + 60, h.text_offset);
  put_le32(raw + 64, h.text_length);
  put_le32(raw + 68, h.password_crc);
  put_le32(raw + 72, h.cost);
}

// The braces fill JamIndexRecord in the order of its members, so to_crc must stay declared before
// header_offset. Eight 0xFF bytes decode to an empty slot.
JamIndexRecord jam_decode_index(const unsigned char* raw) { return {get_le32(raw), get_le32(raw + 4)}; }

void jam_encode_index(const JamIndexRecord& record, unsigned char* raw) {
  put_le32(raw, record.to_crc);
  put_le32(raw + 4, record.header_offset);
}

// Walks the area head by head. With length 13, a head claiming 5 bytes uses 8 + 5 and ends the
// walk exactly; with length 10 the same head is refused, as only 2 bytes are left. After
// JAM_ERR_SUBFIELD out still holds the subfields cut so far, after JAM_ERR_MEMORY it is empty.
int jam_decode_subfields(const unsigned char* area, std::size_t length, JamSubfields& out) {
  out.clear();
  try {
    // Saves regrowing for common headers; it is not a limit on the number of subfields.
    out.reserve(20);
    std::size_t pos = 0;
    while (pos < length) {
      // Also keeps the subtraction in the next check from going below zero.
      if (length - pos < JAM_SUBFIELD_HEAD_SIZE) return JAM_ERR_SUBFIELD;
      const std::uint32_t data_len = get_le32(area + pos + 4);
      // Compared with what is left instead of adding to pos, so a huge claimed length cannot wrap
      // around and pass.
      if (data_len > length - pos - JAM_SUBFIELD_HEAD_SIZE) return JAM_ERR_SUBFIELD;
      JamSubfield& sf = out.emplace_back();
      sf.id = get_le16(area + pos);
      sf.high_id = get_le16(area + pos + 2);
      sf.data.assign(reinterpret_cast<const char*>(area + pos + JAM_SUBFIELD_HEAD_SIZE), data_len);
      pos += JAM_SUBFIELD_HEAD_SIZE + data_len;
    }
  } catch (const std::bad_alloc&) {
    out.clear();
    return JAM_ERR_MEMORY;
  }
  return JAM_OK;
}

// out is not cleared: jam_batch_add relies on the subfields landing right behind the header space
// it has just made.
void jam_encode_subfields(const JamSubfields& subfields, std::string& out) {
  for (const JamSubfield& sf : subfields) {
    unsigned char head[JAM_SUBFIELD_HEAD_SIZE];
    put_le16(head, sf.id);
    // The high half of the identifier is stored as 0 whatever sf.high_id holds.
    put_le16(head + 2, 0);
    put_le32(head + 4, static_cast<std::uint32_t>(sf.data.size()));
    out.append(reinterpret_cast<const char*>(head), sizeof head);
    out += sf.data;
  }
}

std::uint32_t jam_crc32(std::string_view text) {
  std::uint32_t crc = 0xFFFFFFFF;
  // Each byte is lowered before it is mixed in, so names differing only in ASCII case share a CRC.
  // For a first letter 'a' (0x61) the index is 0xFF ^ 0x61 = 0x9E, and that entry is combined with
  // 0x00FFFFFF.
  for (const char ch : text) crc = CRC_TABLE[(crc ^ ascii_lower(static_cast<unsigned char>(ch))) & 0xFF] ^ (crc >> 8);
  return crc;
}

void jam_close(JamBase& base) {
  // Unlocking works on the .jhr descriptor, so it has to happen before the loop closes it.
  // Descriptors are set to -1 afterwards, which lets a second call pass without effect.
  if (base.locked) jam_unlock(base);
  for (int i = 0; i < 4; ++i) {
    int* fd = file_of(base, i);
    if (*fd >= 0) platform().close_file(*fd);
    *fd = -1;
  }
  base.locked = false;
}

namespace {

// Shared by jam_open and jam_reopen, which differ only in the function passed as open. A base that
// out already holds is closed first, and out receives the new one only after open has succeeded.
int open_with(const std::string& path, JamBasePtr& out, int (*open)(JamBase&, const std::string&)) {
  out.reset();
  JamBasePtr base(new (std::nothrow) JamBase());
  if (!base) {
    platform().set_last_error(ENOMEM);
    return JAM_ERR_MEMORY;
  }
  const int rc = open(*base, path);
  if (rc != JAM_OK) {
    // Closing the files must not hide why opening failed.
    const int err = base->error;
    base.reset();
    platform().set_last_error(err);
    return rc;
  }
  out = std::move(base);
  return JAM_OK;
}

}  // namespace

int jam_open(const std::string& path, JamBasePtr& out) { return open_with(path, out, open_files); }

int jam_reopen(const std::string& path, JamBasePtr& out) { return open_with(path, out, open_three); }

namespace {

// A new base: allocated, its number checked. Sets the error and gives nothing when either fails.
JamBasePtr new_base(std::uint32_t base_msg_num, int& rc) {
  rc = JAM_ERR_ARGUMENT;
  // No base exists yet to keep an error number, so it goes to the platform alone.
  if (base_msg_num == 0) {
    platform().set_last_error(EINVAL);
    return nullptr;
  }
  JamBasePtr base(new (std::nothrow) JamBase());
  rc = base ? JAM_OK : JAM_ERR_MEMORY;
  if (!base) platform().set_last_error(ENOMEM);
  return base;
}

// Writes the base header of a new base under its lock, waiting as long as it takes.
int write_new_header(JamBase& base, std::uint32_t base_msg_num) {
  JamBaseHeader header;
  // The other fields keep their defaults: no active messages, and a modification counter of 0 that
  // jam_write_base_header raises to 1 in the file.
  header.date_created = static_cast<std::uint32_t>(platform().now());
  header.base_msg_num = base_msg_num;
  // jam_recreate arrives here with the lock already held; jam_lock then returns at once, and the
  // unlock below releases that lock too.
  int rc = jam_lock(base, -1);
  if (rc == JAM_OK) {
    rc = jam_write_base_header(base, header);
    jam_unlock(base);
  }
  // Unlocking has made another platform call since the failure, and jam_create's give_up reads the
  // platform's number, so the one kept in the base is put back.
  if (rc != JAM_OK) platform().set_last_error(base.error);
  return rc;
}

}  // namespace

// Opens the other three files first and the header file last. Until the header is written, each
// failure goes through give_up, and out stays empty.
int jam_create(const std::string& path, std::uint32_t base_msg_num, JamBasePtr& out) {
  out.reset();
  int rc = JAM_OK;
  JamBasePtr base = new_base(base_msg_num, rc);
  if (!base) return rc;
  // A base exists once its header file holds a base header, so that file comes last: a creation cut short
  // leaves no .jhr and only empty other files, which the next creation takes over, or a .jhr shorter than a
  // base header, which jam_recreate makes again. A file that holds anything is never touched here.
  bool made[4] = {};
  // Saves the error number before closing and removing can change it, and closes the files before
  // removing them. Only files marked in made go; empty ones that were found and taken over stay.
  auto give_up = [&](int code) {
    const int err = platform().last_error();
    base.reset();
    for (int i = 0; i < 4; ++i)
      if (made[i]) platform().remove_file(path + EXTENSIONS[i]);
    platform().set_last_error(err);
    return code;
  };
  DirInfo info;
  // An early look that avoids making three files beside an existing base. The create-new open of
  // the .jhr below is what decides when two programs get this far together.
  if (platform().stat_path(path + EXTENSIONS[0], info, false) == 0) {
    platform().set_last_error(EEXIST);
    return JAM_ERR_IO;
  }
  for (int i = 1; i < 4; ++i) {
    const std::string name = path + EXTENSIONS[i];
    int fd = platform().open_file(name, FILE_MODE_CREATE_NEW_RW);
    // Set before an existing file may be taken over, so that such a file does not count as made
    // here.
    made[i] = fd >= 0;
    if (fd < 0 && platform().last_error() == EEXIST) {
      // Only an empty regular file is taken over. Otherwise EEXIST is set again, since stat_path
      // may have changed the last error.
      if (platform().stat_path(name, info, false) == 0 && info.is_regular && info.size == 0)
        fd = platform().open_file(name, FILE_MODE_READ_WRITE);
      else
        platform().set_last_error(EEXIST);
    }
    if (fd < 0) return give_up(JAM_ERR_IO);
    *file_of(*base, i) = fd;
  }
  base->jhr = platform().open_file(path + EXTENSIONS[0], FILE_MODE_CREATE_NEW_RW);
  if (base->jhr < 0) return give_up(JAM_ERR_IO);
  made[0] = true;
  // At this point the .jhr exists without a single byte, which is a state jam_recreate accepts.
  crash_point(CrashPoint::JAM_HEADER_EMPTY);
  if (rc = write_new_header(*base, base_msg_num); rc != JAM_OK) return give_up(rc);
  out = std::move(base);
  return JAM_OK;
}

int jam_recreate(const std::string& path, std::uint32_t base_msg_num, JamBasePtr& out) {
  out.reset();
  int rc = JAM_OK;
  JamBasePtr base = new_base(base_msg_num, rc);
  if (!base) return rc;
  // Unlike the one in jam_create this removes no files. Destroying the base also releases the
  // lock, through jam_close.
  auto give_up = [&](int code) {
    const int err = base->error != 0 ? base->error : platform().last_error();
    base.reset();
    platform().set_last_error(err);
    return code;
  };
  base->jhr = platform().open_file(path + EXTENSIONS[0], FILE_MODE_READ_WRITE);
  if (base->jhr < 0) return give_up(io_fail(*base));
  // Under the lock, so that another program that is creating the base is not cut short in turn.
  if (rc = jam_lock(*base, -1); rc != JAM_OK) return give_up(rc);
  // Measured only once the lock is held, because its former holder may have completed the header
  // meanwhile. A file of 1,023 bytes is made again, one of 1,024 is refused.
  const std::int64_t size = platform().file_size(base->jhr);
  if (size < 0) return give_up(io_fail(*base));
  if (size >= static_cast<std::int64_t>(JAM_BASE_HEADER_SIZE)) return give_up(fail(*base, JAM_ERR_IO, EEXIST));
  // The index first: at no moment does it point at a header that is not there.
  for (const int i : {2, 1, 3}) {
    // In the order of file_of, 2, 1 and 3 stand for .jdx, .jdt and .jlr.
    int* fd = file_of(*base, i);
    *fd = platform().open_file(path + EXTENSIONS[i], FILE_MODE_UPDATE);
    if (*fd < 0 || platform().truncate_file(*fd, 0) != 0) return give_up(io_fail(*base));
  }
  // The .jhr needs no truncation: it is shorter than 1,024 bytes, so the new header covers
  // whatever it held. The lock is released in this call.
  if (rc = write_new_header(*base, base_msg_num); rc != JAM_OK) return give_up(rc);
  out = std::move(base);
  return JAM_OK;
}

int jam_lock(JamBase& base, int seconds) {
  // No count is kept: locking twice succeeds, but the first jam_unlock releases the lock. A
  // JamLockGuard inside another one would therefore end the outer one's hold.
  if (base.locked) return JAM_OK;
  const std::time_t start = platform().now();
  for (;;) {
    // 1 means the lock was had and a negative value a real error; anything else is taken as held
    // elsewhere and leads to another try or to giving up.
    const int got = platform().lock_byte(base.jhr, 0);
    if (got == 1) {
      base.locked = true;
      return JAM_OK;
    }
    if (got < 0) return io_fail(base);
    if (seconds == 0) return fail(base, JAM_ERR_LOCKED, EAGAIN);
    // With seconds = 3 and a start at 100, tries go on about once a second until one fails at 103
    // or later.
    if (seconds > 0 && platform().now() - start >= seconds) return fail(base, JAM_ERR_LOCKED, EAGAIN);
    // The user's break is looked at only in the endless wait; a bounded wait runs to its end.
    if (seconds < 0 && g_flags.user_break) return fail(base, JAM_ERR_LOCKED, EINTR);
    platform().sleep_ms(1000);
  }
}

int jam_unlock(JamBase& base) {
  if (!base.locked) return JAM_OK;
  // Cleared before the call, so a base whose unlocking failed also counts as unlocked, and writing
  // needs a new jam_lock.
  base.locked = false;
  if (platform().unlock_byte(base.jhr, 0) != 0) return io_fail(base);
  return JAM_OK;
}

// Takes no lock itself. A caller that means to write the header back must hold the lock from this
// read until the write, or an update by another program in between would be lost.
int jam_read_base_header(JamBase& base, JamBaseHeader& header) {
  unsigned char raw[JAM_BASE_HEADER_SIZE];
  return read_base_header_raw(base, raw, header);
}

int jam_write_base_header(JamBase& base, JamBaseHeader& header) {
  if (!base.locked) return fail(base, JAM_ERR_NOT_LOCKED, EPERM);
  // Changes the caller's struct, even when the write then fails. jam_add_batch allows for this one
  // step in its own count.
  ++header.mod_counter;
  unsigned char raw[JAM_BASE_HEADER_SIZE];
  jam_encode_base_header(header, raw);
  if (!write_at(base.jhr, 0, raw, sizeof raw)) return io_fail(base);
  return JAM_OK;
}

int jam_message_count(JamBase& base, std::uint32_t& count) {
  const std::int64_t size = platform().file_size(base.jdx);
  if (size < 0) return io_fail(base);
  // Rounds down, so a torn last record is left out: 20 bytes give 2 records. Appending to such a
  // file is refused instead.
  const std::uint64_t n = static_cast<std::uint64_t>(size) / JAM_INDEX_RECORD_SIZE;
  if (n > 0xFFFFFFFFu) return fail(base, JAM_ERR_IO, DAMAGED);
  count = static_cast<std::uint32_t>(n);
  return JAM_OK;
}

// Empty slots are kept, so element i is index position i, and its message number is base_msg_num +
// i.
int jam_read_index(JamBase& base, std::vector<JamIndexRecord>& out) {
  out.clear();
  std::uint32_t count = 0;
  if (const int rc = jam_message_count(base, count); rc != JAM_OK) return rc;
  try {
    std::vector<unsigned char> raw(std::size_t{count} * JAM_INDEX_RECORD_SIZE);
    // An empty index is a normal result and is not read at all.
    if (count > 0 && !read_at(base.jdx, 0, raw.data(), raw.size())) return io_fail(base);
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(jam_decode_index(raw.data() + i * JAM_INDEX_RECORD_SIZE));
  } catch (const std::bad_alloc&) {
    out.clear();
    return fail(base, JAM_ERR_MEMORY, ENOMEM);
  }
  return JAM_OK;
}

int jam_read_header(JamBase& base, std::uint32_t position, JamMsgHeader& header, JamSubfields* subfields) {
  const std::int64_t size = platform().file_size(base.jdx);
  if (size < 0) return io_fail(base);
  // Computed in 64 bits: position 0x20000000 times 8 would wrap to 0 in 32 bits and read the first
  // record.
  const std::uint64_t at = std::uint64_t{position} * JAM_INDEX_RECORD_SIZE;
  // The whole record must lie within the file. EINVAL marks a position out of range, as opposed to
  // damaged contents.
  if (at + JAM_INDEX_RECORD_SIZE > static_cast<std::uint64_t>(size)) return fail(base, JAM_ERR_IO, EINVAL);
  unsigned char raw[JAM_INDEX_RECORD_SIZE];
  if (!read_at(base.jdx, at, raw, sizeof raw)) return io_fail(base);
  return jam_read_header_at(base, jam_decode_index(raw), header, subfields);
}

int jam_read_header_at(JamBase& base, const JamIndexRecord& record, JamMsgHeader& header, JamSubfields* subfields) {
  // An empty slot is an expected answer and no OS failure, hence error number 0.
  if (record.empty()) return fail(base, JAM_ERR_DELETED, 0);
  const std::int64_t size = platform().file_size(base.jhr);
  if (size < 0) return io_fail(base);
  const std::uint64_t jhr_size = static_cast<std::uint64_t>(size);
  const std::uint64_t offset = record.header_offset;
  // An offset below 1,024 would point into the base header. The sum is 64-bit, so an offset near
  // the 32-bit limit cannot wrap past the check.
  if (offset < JAM_BASE_HEADER_SIZE || offset + JAM_MSG_HEADER_SIZE > jhr_size) return fail(base, JAM_ERR_IO, DAMAGED);
  unsigned char raw[JAM_MSG_HEADER_SIZE];
  if (!read_at(base.jhr, offset, raw, sizeof raw)) return io_fail(base);
  if (!jam_decode_msg_header(raw, header)) return fail(base, JAM_ERR_IO, DAMAGED);
  if (!subfields) return JAM_OK;
  subfields->clear();
  if (header.subfield_len == 0) return JAM_OK;
  // A damaged header can claim any length; the file size is the honest bound.
  if (offset + JAM_MSG_HEADER_SIZE + header.subfield_len > jhr_size) return fail(base, JAM_ERR_IO, DAMAGED);
  std::vector<unsigned char> area;
  try {
    area.resize(header.subfield_len);
  } catch (const std::bad_alloc&) {
    return fail(base, JAM_ERR_MEMORY, ENOMEM);
  }
  if (!read_at(base.jhr, offset + JAM_MSG_HEADER_SIZE, area.data(), area.size())) return io_fail(base);
  const int rc = jam_decode_subfields(area.data(), area.size(), *subfields);
  // jam_decode_subfields knows no base, so its bare code gets an error number here.
  if (rc != JAM_OK) return fail(base, rc, rc == JAM_ERR_MEMORY ? ENOMEM : DAMAGED);
  return JAM_OK;
}

int JamHeaderScan::read(const JamIndexRecord& record, JamMsgHeader& header) {
  constexpr std::size_t WINDOW = 64 * 1024;
  if (record.empty()) return fail(base_, JAM_ERR_DELETED, 0);
  // Measured once, on the first record that is not an empty slot, and kept for the life of the
  // scan; a file that grows later is not noticed.
  if (jhr_size_ < 0) {
    jhr_size_ = platform().file_size(base_.jhr);
    if (jhr_size_ < 0) return io_fail(base_);
  }
  const std::uint64_t offset = record.header_offset;
  if (offset < JAM_BASE_HEADER_SIZE || offset + JAM_MSG_HEADER_SIZE > static_cast<std::uint64_t>(jhr_size_))
    return fail(base_, JAM_ERR_IO, DAMAGED);
  // Reloads unless the whole header lies in the window. A window of 65,536 bytes from 1,024 ends
  // at 66,560; a header at 66,500 would end at 66,576, so a new window starts at 66,500. Going
  // backwards reloads too, so index order close to file order pays off.
  if (offset < window_start_ || offset + JAM_MSG_HEADER_SIZE > window_start_ + window_.size()) {
    const std::uint64_t rest = static_cast<std::uint64_t>(jhr_size_) - offset;
    try {
      // The check above leaves at least 76 bytes, so even the last window of the file holds a
      // whole header.
      window_.resize(rest < WINDOW ? rest : WINDOW);
    } catch (const std::bad_alloc&) {
      window_.clear();
      return fail(base_, JAM_ERR_MEMORY, ENOMEM);
    }
    window_start_ = offset;
    if (!read_at(base_.jhr, offset, window_.data(), window_.size())) {
      // window_start_ has already moved, so the bytes are not to be used. An empty window makes
      // the next call reload.
      window_.clear();
      return io_fail(base_);
    }
  }
  if (!jam_decode_msg_header(window_.data() + (offset - window_start_), header))
    return fail(base_, JAM_ERR_IO, DAMAGED);
  return JAM_OK;
}

int jam_read_text(JamBase& base, std::uint32_t offset, std::uint32_t length, std::string& out) {
  out.clear();
  // An empty text succeeds whatever its offset; jam_add_batch stores offset 0 for those.
  if (length == 0) return JAM_OK;
  const std::int64_t size = platform().file_size(base.jdt);
  if (size < 0) return io_fail(base);
  // Checked before resizing, so a damaged length cannot ask for more memory than the file has
  // bytes.
  if (std::uint64_t{offset} + length > static_cast<std::uint64_t>(size)) return fail(base, JAM_ERR_IO, DAMAGED);
  try {
    out.resize(length);
  } catch (const std::bad_alloc&) {
    return fail(base, JAM_ERR_MEMORY, ENOMEM);
  }
  if (!read_at(base.jdt, offset, out.data(), length)) {
    out.clear();
    return io_fail(base);
  }
  return JAM_OK;
}

// The caller's fields other than subfield_len are stored as given, including message number and
// text offset, so header should come from jam_read_header with only the intended changes.
int jam_rewrite_header(JamBase& base, std::uint32_t position, const JamMsgHeader& header) {
  if (!base.locked) return fail(base, JAM_ERR_NOT_LOCKED, EPERM);
  JamBaseHeader base_header;
  if (const int rc = jam_read_base_header(base, base_header); rc != JAM_OK) return rc;
  const std::int64_t jdx_size = platform().file_size(base.jdx);
  if (jdx_size < 0) return io_fail(base);
  const std::uint64_t at = std::uint64_t{position} * JAM_INDEX_RECORD_SIZE;
  if (at + JAM_INDEX_RECORD_SIZE > static_cast<std::uint64_t>(jdx_size)) return fail(base, JAM_ERR_IO, EINVAL);
  unsigned char raw_index[JAM_INDEX_RECORD_SIZE];
  if (!read_at(base.jdx, at, raw_index, sizeof raw_index)) return io_fail(base);
  const JamIndexRecord record = jam_decode_index(raw_index);
  // Reading the old header first also makes sure that the offset points at a message header.
  JamMsgHeader old;
  if (const int rc = jam_read_header_at(base, record, old, nullptr); rc != JAM_OK) return rc;

  JamMsgHeader updated = header;
  updated.subfield_len = old.subfield_len;  // the subfields are not rewritten
  const bool was_deleted = old.attribute & JAM_MSG_DELETED;
  const bool now_deleted = updated.attribute & JAM_MSG_DELETED;
  // Only a change of the deleted bit moves the count, so deleting twice counts once. The test
  // against 0 keeps a count that is already too low from wrapping to 0xFFFFFFFF.
  if (!was_deleted && now_deleted && base_header.active_msgs > 0) --base_header.active_msgs;
  if (was_deleted && !now_deleted) ++base_header.active_msgs;

  unsigned char raw[JAM_MSG_HEADER_SIZE], raw_old[JAM_MSG_HEADER_SIZE];
  jam_encode_msg_header(updated, raw);
  // The encoder covers every byte of the record, so encoding the decoded old header gives back
  // exactly what was stored.
  jam_encode_msg_header(old, raw_old);
  if (!write_at(base.jhr, record.header_offset, raw, sizeof raw)) return io_fail(base);
  if (const int rc = jam_write_base_header(base, base_header); rc != JAM_OK) {
    // Keep header and active count in agreement.
    write_at(base.jhr, record.header_offset, raw_old, sizeof raw_old);
    // The restoring write may have changed the last error; the number of the failed base header
    // write is put back.
    platform().set_last_error(base.error);
    return rc;
  }
  return JAM_OK;
}

// Makes the same torn-record test as jam_add_batch, without lock or batch, so a caller can ask
// beforehand. A size of 20 leaves 4 bytes over and fails.
int jam_check_append(JamBase& base) {
  const std::int64_t size = platform().file_size(base.jdx);
  if (size < 0) return io_fail(base);
  if (size % JAM_INDEX_RECORD_SIZE != 0) return fail(base, JAM_ERR_IO, DAMAGED);
  return JAM_OK;
}

void jam_batch_release(JamBatch& batch) {
  // The temporary takes over the old buffer and frees it at the end of the statement.
  std::vector<JamBatch::Entry>().swap(batch.entries);
  std::string().swap(batch.jhr);
  std::string().swap(batch.jdt);
}

int jam_batch_add(JamBatch& batch, const JamMsgHeader& header, const JamSubfields& subfields, const char* text,
                  std::uint32_t length) {
  // The old sizes are the way back: whichever allocation fails, cutting all three to them removes
  // the half-added message, and shrinking needs no new memory.
  const std::size_t entries_before = batch.entries.size();
  const std::size_t jhr_before = batch.jhr.size(), jdt_before = batch.jdt.size();
  try {
    JamBatch::Entry& entry = batch.entries.emplace_back();
    entry.header = header;
    entry.header.text_length = length;
    // Where the header goes, encoded once the offsets are known; a batch longer than 32 bits fails when written.
    entry.record_at = static_cast<std::uint32_t>(jhr_before);
    // Leaves 76 zero bytes as a gap that jam_add_batch encodes the finished header into. The
    // subfields follow directly behind it.
    batch.jhr.resize(jhr_before + JAM_MSG_HEADER_SIZE);
    jam_encode_subfields(subfields, batch.jhr);
    // What the buffer grew by, less the header: one subfield of 5 bytes makes it grow by 89, which
    // leaves 13.
    entry.header.subfield_len = static_cast<std::uint32_t>(batch.jhr.size() - jhr_before - JAM_MSG_HEADER_SIZE);
    batch.jdt.append(text, length);
    for (const JamSubfield& sf : subfields) {
      // The first receiver name counts. Without one, to_crc stays JAM_NO_CRC.
      if (sf.id == JAM_SF_RECEIVERNAME) {
        entry.to_crc = jam_crc32(sf.data);
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    batch.entries.resize(entries_before);
    batch.jhr.resize(jhr_before);
    batch.jdt.resize(jdt_before);
    return JAM_ERR_MEMORY;
  }
  return JAM_OK;
}

int jam_add_batch(JamBase& base, JamBatch& batch) {
  if (!base.locked) return fail(base, JAM_ERR_NOT_LOCKED, EPERM);
  if (batch.empty()) return JAM_OK;
  // Kept raw so that a failed append can restore the old base header, modification counter
  // included.
  unsigned char old_base_raw[JAM_BASE_HEADER_SIZE];
  JamBaseHeader base_header;
  if (const int rc = read_base_header_raw(base, old_base_raw, base_header); rc != JAM_OK) return rc;

  // These sizes serve twice: as the places to append at and as the lengths to cut back to on
  // failure.
  const std::int64_t sizes[3] = {platform().file_size(base.jhr), platform().file_size(base.jdt),
                                 platform().file_size(base.jdx)};
  for (const std::int64_t s : sizes) {
    if (s < 0) return io_fail(base);
  }
  const std::uint64_t jhr_size = static_cast<std::uint64_t>(sizes[0]);
  const std::uint64_t jdt_size = static_cast<std::uint64_t>(sizes[1]);
  const std::uint64_t jdx_size = static_cast<std::uint64_t>(sizes[2]);
  // A torn index record would shift every later message number.
  if (jdx_size % JAM_INDEX_RECORD_SIZE != 0) return fail(base, JAM_ERR_IO, DAMAGED);

  // With 24 bytes of index and base_msg_num 1, the next message is 3 + 1 = 4.
  const std::uint64_t first = jdx_size / JAM_INDEX_RECORD_SIZE + base_header.base_msg_num;
  // Every offset and number must fit the format's 32 bits.
  if (jdt_size + batch.jdt.size() > JAM_MAX_OFFSET || jhr_size + batch.jhr.size() > JAM_MAX_OFFSET ||
      first + batch.entries.size() - 1 > 0xFFFFFFFFu)
    return fail(base, JAM_ERR_IO, EFBIG);

  std::string index;
  try {
    // Allocated before the first write, so running out of memory leaves the files untouched.
    index.resize(batch.entries.size() * JAM_INDEX_RECORD_SIZE);
  } catch (const std::bad_alloc&) {
    return fail(base, JAM_ERR_MEMORY, ENOMEM);
  }
  std::uint64_t text_at = jdt_size;
  for (std::size_t i = 0; i < batch.entries.size(); ++i) {
    JamBatch::Entry& entry = batch.entries[i];
    JamMsgHeader& header = entry.header;
    // With 100 bytes of old text and new lengths 10, 0 and 5, the offsets become 100, 0 and 110.
    header.text_offset = header.text_length > 0 ? static_cast<std::uint32_t>(text_at) : 0;
    text_at += header.text_length;
    header.message_number = static_cast<std::uint32_t>(first + i);
    header.revision = 1;
    jam_encode_msg_header(header, reinterpret_cast<unsigned char*>(batch.jhr.data() + entry.record_at));
    JamIndexRecord record;
    record.to_crc = entry.to_crc;
    // record_at counts from the start of the batch, the stored offset from the start of the file:
    // record_at 89 behind a .jhr of 1,024 bytes gives 1,113.
    record.header_offset = static_cast<std::uint32_t>(jhr_size + entry.record_at);
    jam_encode_index(record, reinterpret_cast<unsigned char*>(index.data() + i * JAM_INDEX_RECORD_SIZE));
  }

  // Texts, headers, index records, base header: a reader never finds an index record before what it points at.
  bool base_written = false;
  // The chain stops at the first write that fails, so nothing later in the order is written after
  // it.
  bool ok = (batch.jdt.empty() || write_at(base.jdt, jdt_size, batch.jdt.data(), batch.jdt.size())) &&
            write_at(base.jhr, jhr_size, batch.jhr.data(), batch.jhr.size()) &&
            write_at(base.jdx, jdx_size, index.data(), index.size());
  if (ok) {
    base_header.active_msgs += static_cast<std::uint32_t>(batch.entries.size());
    // As many updates as messages, as if each had been added alone; jam_write_base_header counts the last.
    base_header.mod_counter += static_cast<std::uint32_t>(batch.entries.size() - 1);
    // Set before the write, since a failed one may already have changed part of the header on
    // disk.
    base_written = true;
    ok = jam_write_base_header(base, base_header) == JAM_OK;
  }
  if (ok) return JAM_OK;

  // Saved before the truncations below can replace it.
  const int err = platform().last_error();
  // The index is cut first, so its new records are gone before the headers and texts they lead to.
  platform().truncate_file(base.jdx, static_cast<std::int64_t>(jdx_size));
  platform().truncate_file(base.jhr, static_cast<std::int64_t>(jhr_size));
  platform().truncate_file(base.jdt, static_cast<std::int64_t>(jdt_size));
  if (base_written) write_at(base.jhr, 0, old_base_raw, sizeof old_base_raw);
  return fail(base, JAM_ERR_IO, err);
}

int jam_add_message(JamBase& base, JamMsgHeader& header, const JamSubfields& subfields, const char* text,
                    std::uint32_t length) {
  if (!base.locked) return fail(base, JAM_ERR_NOT_LOCKED, EPERM);
  JamBatch batch;
  // jam_batch_add has no base to keep an error in, so its only failure is recorded here.
  if (jam_batch_add(batch, header, subfields, text, length) != JAM_OK) return fail(base, JAM_ERR_MEMORY, ENOMEM);
  const int rc = jam_add_batch(base, batch);
  // The caller's header takes on the filled-in fields only when the message was stored; after a
  // failure it is unchanged.
  if (rc == JAM_OK) header = batch.entries.front().header;
  return rc;
}

}  // namespace tw
