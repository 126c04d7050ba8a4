/*
 * Translates the packet header and the packed message header between raw bytes and structs, one
 * field at a time at fixed offsets. Each encoder mirrors its decoder, so a change to an offset
 * must be made in both. Nothing here checks a length or a value: the caller provides the full 58
 * or 14 bytes and judges the type and the capability words itself.
 */
#include "packet/packet_header.h"

#include <cstring>
#include <string_view>

#include "base/le_bytes.h"
#include "base/text.h"

namespace tw {
namespace {

// The raw field has no terminator when all 8 bytes are used, so the scan stops at 8 as well as at
// a zero. dest is one byte longer to leave room for the terminator.
void copy_domain(char (&dest)[9], const unsigned char* raw) {
  std::size_t n = 0;
  while (n < 8 && raw[n] != 0) ++n;
  copy_bounded(dest, std::string_view(reinterpret_cast<const char*>(raw), n));
}

}  // namespace

void packet_header_decode(const unsigned char* raw, PacketHeader& h) {
  h.orig_node = get_le16(raw + 0);
  h.dest_node = get_le16(raw + 2);
  h.year = get_le16(raw + 4);
  h.month = get_le16(raw + 6);
  h.day = get_le16(raw + 8);
  h.hour = get_le16(raw + 10);
  h.minute = get_le16(raw + 12);
  h.second = get_le16(raw + 14);
  h.baud = get_le16(raw + 16);
  h.packet_type = get_le16(raw + 18);
  h.orig_net = get_le16(raw + 20);
  h.dest_net = get_le16(raw + 22);
  h.product_low = raw[24];
  h.revision_major = raw[25];
  // Takes bytes 26 to 33 as they are, padding included. No terminator is added, so readers must
  // stop at 8 characters.
  std::memcpy(h.password, raw + 26, sizeof h.password);
  h.qorig_zone = get_le16(raw + 34);
  h.qdest_zone = get_le16(raw + 36);
  h.aux_net = get_le16(raw + 38);
  // Read little-endian like the other words, so it stays swapped in the struct: bytes 00 01 here
  // give 0x0100 where bytes 01 00 at 44 give 1.
  h.capability_copy = get_le16(raw + 40);
  h.product_high = raw[42];
  h.revision_minor = raw[43];
  h.capability = get_le16(raw + 44);
  h.orig_zone = get_le16(raw + 46);
  h.dest_zone = get_le16(raw + 48);
  h.orig_point = get_le16(raw + 50);
  h.dest_point = get_le16(raw + 52);
  std::memcpy(h.product_data, raw + 54, sizeof h.product_data);
  // These 8 bytes were already decoded above as aux_net up to capability, and those at 46 as the
  // zones and points. Both readings are filled in, and the domains mean something only in a 5D
  // header.
  copy_domain(h.orig_domain, raw + 38);
  copy_domain(h.dest_domain, raw + 46);
}

// Writes each of the 58 bytes, so raw need not be cleared first. The two capability words are
// written as given; neither is derived from the other.
void packet_header_encode(const PacketHeader& h, unsigned char* raw) {
  put_le16(raw + 0, h.orig_node);
  put_le16(raw + 2, h.dest_node);
  put_le16(raw + 4, h.year);
  put_le16(raw + 6, h.month);
  put_le16(raw + 8, h.day);
  put_le16(raw + 10, h.hour);
  put_le16(raw + 12, h.minute);
  put_le16(raw + 14, h.second);
  put_le16(raw + 16, h.baud);
  put_le16(raw + 18, h.packet_type);
  put_le16(raw + 20, h.orig_net);
  put_le16(raw + 22, h.dest_net);
  raw[24] = h.product_low;
  raw[25] = h.revision_major;
  std::memcpy(raw + 26, h.password, sizeof h.password);
  put_le16(raw + 34, h.qorig_zone);
  put_le16(raw + 36, h.qdest_zone);
  put_le16(raw + 38, h.aux_net);
  put_le16(raw + 40, h.capability_copy);
  raw[42] = h.product_high;
  raw[43] = h.revision_minor;
  put_le16(raw + 44, h.capability);
  put_le16(raw + 46, h.orig_zone);
  put_le16(raw + 48, h.dest_zone);
  put_le16(raw + 50, h.orig_point);
  put_le16(raw + 52, h.dest_point);
  std::memcpy(raw + 54, h.product_data, sizeof h.product_data);
}

// Reads all 14 bytes even when type is 0, so the caller must have that many at hand.
void packed_header_decode(const unsigned char* raw, PackedMessageHeader& h) {
  h.type = get_le16(raw + 0);
  h.orig_node = get_le16(raw + 2);
  h.dest_node = get_le16(raw + 4);
  h.orig_net = get_le16(raw + 6);
  h.dest_net = get_le16(raw + 8);
  h.attributes = get_le16(raw + 10);
  h.cost = get_le16(raw + 12);
}

void packed_header_encode(const PackedMessageHeader& h, unsigned char* raw) {
  put_le16(raw + 0, h.type);
  put_le16(raw + 2, h.orig_node);
  put_le16(raw + 4, h.dest_node);
  put_le16(raw + 6, h.orig_net);
  put_le16(raw + 8, h.dest_net);
  put_le16(raw + 10, h.attributes);
  put_le16(raw + 12, h.cost);
}

}  // namespace tw
