// The member names of a zip bundle, read from its central directory, so that packing never adds a packet under
// a name the bundle already holds (zip would replace that member, and the mail in it would be lost).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

struct ZipMember {
  std::uint32_t crc = 0;   // CRC-32 of its contents
  std::uint32_t size = 0;  // uncompressed
};

// 1 when the zip file at path holds a member called name (ignoring case, as a receiver on a system that ignores
// case unpacks it), with what the central directory says of it in out; 0 when it does not; -1 when that cannot
// be told (no zip file, a zip64 or damaged one, or an error reading it).
[[nodiscard]] int zip_find_member(const std::string& path, std::string_view name, ZipMember& out);

// The CRC-32 that zip keeps of a member, continued from crc over n more bytes.
std::uint32_t zip_crc32(const void* data, std::size_t n, std::uint32_t crc = 0);

}  // namespace tw
