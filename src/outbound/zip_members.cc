/*
 * Looks up one member in a zip file without unpacking anything, and computes the checksum to
 * compare it with. The lookup reads the tail of the file, searches it backwards for the end
 * record, takes the directory's place and size from there, and walks the entries until a name
 * matches. Every length and offset taken from the file is checked against the bytes at hand before
 * it is used.
 */
#include "outbound/zip_members.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/le_bytes.h"
#include "base/text.h"
#include "platform/platform.h"

namespace tw {
namespace {

constexpr std::uint32_t END_SIGNATURE = 0x06054b50;  // end of central directory record
constexpr std::uint32_t ENTRY_SIGNATURE = 0x02014b50;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t MAX_COMMENT = 0xFFFF;
constexpr std::size_t ENTRY_SIZE = 46;
// A bundle's central directory is small; a larger one is no bundle of ours.
constexpr std::uint32_t MAX_DIRECTORY = 16 * 1024 * 1024;

// Closes the descriptor on every return path of the lookup. A copy would close it twice, so keep
// it a single local.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) platform().close_file(fd);
  }
};

// The size of out sets how much is read, so size it first. A short read counts as failure.
bool read_at(int fd, std::int64_t offset, std::vector<unsigned char>& out) {
  return platform().read_file_at(fd, offset, out.data(), out.size()) == static_cast<long>(out.size());
}

}  // namespace

std::uint32_t zip_crc32(const void* data, std::size_t n, std::uint32_t crc) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  const auto* p = static_cast<const unsigned char*>(data);
  // Inverting on entry and again on return cancels out between calls, so feeding "ab" and then "c"
  // with the first result gives the same value as "abc" at once.
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

int zip_find_member(const std::string& path, std::string_view name, ZipMember& out) {
  const Fd file{platform().open_file(path, FILE_MODE_READ | FILE_NO_FOLLOW)};
  if (file.fd < 0) return -1;
  const std::int64_t size = platform().file_size(file.fd);
  if (size < static_cast<std::int64_t>(END_SIZE)) return -1;
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::int64_t>(size, static_cast<std::int64_t>(END_SIZE + MAX_COMMENT)));
  std::vector<unsigned char> tail(tail_size);
  if (!read_at(file.fd, size - static_cast<std::int64_t>(tail_size), tail)) return -1;
  // The end record is the last one whose signature is found with its comment reaching exactly to the end.
  std::size_t at = tail_size - END_SIZE + 1;
  bool found = false;
  // The start is one past the last possible position because the test decrements: a 22-byte file
  // starts at 1 and tries offset 0. After a failed search the index has wrapped around, hence the
  // separate flag.
  while (at-- > 0) {
    if (get_le32(tail.data() + at) == END_SIGNATURE && at + END_SIZE + get_le16(tail.data() + at + 20) == tail_size) {
      found = true;
      break;
    }
  }
  if (!found) return -1;
  const unsigned char* end = tail.data() + at;
  const std::uint16_t entries = get_le16(end + 10);
  const std::uint32_t dir_size = get_le32(end + 12);
  const std::uint32_t dir_offset = get_le32(end + 16);
  // The sum is taken in 64 bits, since two 32-bit values could wrap and pass. The size limit also
  // bounds the allocation below.
  if (entries == 0xFFFF || dir_offset == 0xFFFFFFFF || dir_size > MAX_DIRECTORY ||
      std::uint64_t{dir_offset} + dir_size > static_cast<std::uint64_t>(size))
    return -1;  // zip64, or damaged
  std::vector<unsigned char> dir(dir_size);
  if (!read_at(file.fd, dir_offset, dir)) return -1;
  std::size_t pos = 0;
  for (std::uint16_t i = 0; i < entries; ++i) {
    // The length test comes first so that the signature and the fixed fields are never read past
    // the buffer.
    if (pos + ENTRY_SIZE > dir.size() || get_le32(dir.data() + pos) != ENTRY_SIGNATURE) return -1;
    const std::size_t name_len = get_le16(dir.data() + pos + 28);
    // Name, extra field and comment follow the fixed part. With a 12-byte name and nothing else,
    // the next entry begins 58 bytes on.
    const std::size_t rest = name_len + get_le16(dir.data() + pos + 30) + get_le16(dir.data() + pos + 32);
    if (pos + ENTRY_SIZE + rest > dir.size()) return -1;
    const std::string_view member(reinterpret_cast<const char*>(dir.data() + pos + ENTRY_SIZE), name_len);
    if (str_ieq(member, name)) {
      out.crc = get_le32(dir.data() + pos + 16);
      out.size = get_le32(dir.data() + pos + 24);
      return 1;
    }
    pos += ENTRY_SIZE + rest;
  }
  return 0;
}

}  // namespace tw
