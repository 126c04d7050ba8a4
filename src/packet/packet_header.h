// The Type-2 packet's records as bytes: the packet header and the header of each packed message. The packet
// reader decodes them and the packet writer encodes them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw {

constexpr std::size_t PACKET_HEADER_SIZE = 58;
constexpr std::size_t PACKED_MESSAGE_HEADER_SIZE = 14;

// The 58-byte packet header in its Type-2+ reading; every word little-endian. A 5D (Type 2.2) packet puts
// other fields at some of these offsets: see the 5D fields at the end.
struct PacketHeader {
  std::uint16_t orig_node = 0;        // 0
  std::uint16_t dest_node = 0;        // 2
  std::uint16_t year = 0;             // 4, four digits
  std::uint16_t month = 0;            // 6, 0 = January
  std::uint16_t day = 0;              // 8
  std::uint16_t hour = 0;             // 10
  std::uint16_t minute = 0;           // 12
  std::uint16_t second = 0;           // 14
  std::uint16_t baud = 0;             // 16, 2 marks the 5D variant
  std::uint16_t packet_type = 0;      // 18, must be 2
  std::uint16_t orig_net = 0;         // 20, 65535 in a 4D packet from a point (see aux_net)
  std::uint16_t dest_net = 0;         // 22
  std::uint8_t product_low = 0;       // 24
  std::uint8_t revision_major = 0;    // 25
  char password[8] = {};              // 26, not terminated when all 8 bytes are used
  std::uint16_t qorig_zone = 0;       // 34
  std::uint16_t qdest_zone = 0;       // 36
  std::uint16_t aux_net = 0;          // 38
  std::uint16_t capability_copy = 0;  // 40, the capability word byte-swapped
  std::uint8_t product_high = 0;      // 42
  std::uint8_t revision_minor = 0;    // 43
  std::uint16_t capability = 0;       // 44
  std::uint16_t orig_zone = 0;        // 46
  std::uint16_t dest_zone = 0;        // 48
  std::uint16_t orig_point = 0;       // 50
  std::uint16_t dest_point = 0;       // 52
  std::uint8_t product_data[4] = {};  // 54
  // 5D fields, filled by the decoder only: the domains are the 8 bytes at 38 and at 46 (terminated after
  // at most 8 characters); the points are the words at 4 and 6 (year and month above).
  char orig_domain[9] = {};
  char dest_domain[9] = {};
};

void packet_header_decode(const unsigned char* raw, PacketHeader& header);  // raw: PACKET_HEADER_SIZE bytes
void packet_header_encode(const PacketHeader& header, unsigned char* raw);  // the domains are not written

struct PackedMessageHeader {
  std::uint16_t type = 0;        // 0: 2 = a message follows, 0 = end of packet
  std::uint16_t orig_node = 0;   // 2
  std::uint16_t dest_node = 0;   // 4
  std::uint16_t orig_net = 0;    // 6
  std::uint16_t dest_net = 0;    // 8
  std::uint16_t attributes = 0;  // 10
  std::uint16_t cost = 0;        // 12
};

void packed_header_decode(const unsigned char* raw, PackedMessageHeader& header);  // PACKED_MESSAGE_HEADER_SIZE
void packed_header_encode(const PackedMessageHeader& header, unsigned char* raw);

}  // namespace tw
