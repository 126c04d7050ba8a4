/*
 * Checks both header codecs against bytes placed by hand. Each test decodes a raw record, compares
 * the fields with known numbers, then encodes the struct and expects the same bytes again. The
 * second step shows that the encoder agrees with the hand-made layout and not just with the
 * decoder.
 */
#include "packet/packet_header.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "packet/packet_test_util.h"

namespace tw {
namespace {

TEST(PacketHeaderRecord, DecodesEveryFieldFromItsOffset) {
  RawHeader raw = type2plus();
  // Fields that type2plus leaves at zero get values here, so that a field read from the wrong
  // offset shows up.
  raw.word(16, 2400).b[24] = 0xFE;
  raw.b[25] = 1;
  // The password fills all 8 bytes, the case without a terminator.
  raw.bytes(26, "SECRET12").word(38, 77).b[42] = 3;
  raw.b[43] = 62;
  raw.word(50, 5).word(52, 6).bytes(54, "abcd");
  PacketHeader h;
  packet_header_decode(raw.b, h);
  // The month is 2 for March because it counts from 0.
  EXPECT_EQ((std::array<unsigned, 6>{1, 2, 2026, 2, 5, 13}),
            (std::array<unsigned, 6>{h.orig_node, h.dest_node, h.year, h.month, h.day, h.hour}));
  EXPECT_EQ((std::array<unsigned, 6>{5, 9, 2400, 2, 5020, 5020}),
            (std::array<unsigned, 6>{h.minute, h.second, h.baud, h.packet_type, h.orig_net, h.dest_net}));
  EXPECT_EQ((std::array<unsigned, 4>{0xFE, 1, 3, 62}),
            (std::array<unsigned, 4>{h.product_low, h.revision_major, h.product_high, h.revision_minor}));
  // The length is given because the array has no terminator to stop at.
  EXPECT_EQ("SECRET12", std::string(h.password, 8));
  EXPECT_EQ((std::array<unsigned, 5>{2, 2, 77, 0x0100, 1}),
            (std::array<unsigned, 5>{h.qorig_zone, h.qdest_zone, h.aux_net, h.capability_copy, h.capability}));
  EXPECT_EQ((std::array<unsigned, 4>{2, 2, 5, 6}),
            (std::array<unsigned, 4>{h.orig_zone, h.dest_zone, h.orig_point, h.dest_point}));
  EXPECT_EQ("abcd", std::string(reinterpret_cast<const char*>(h.product_data), 4));

  unsigned char back[PACKET_HEADER_SIZE];
  packet_header_encode(h, back);
  // back starts uninitialised, so comparing the whole record also covers bytes the encoder might
  // skip.
  EXPECT_EQ(raw.str(), std::string(reinterpret_cast<const char*>(back), sizeof back));
}

TEST(PackedMessageHeaderRecord, DecodesAndEncodesSevenWords) {
  Packed p;
  // The two bytes differ, so a swapped byte order would fail the test; the same goes for 300,
  // which is 0x012C.
  p.attributes = 0x0181;
  p.cost = 300;
  // Only the fixed header is kept; the date, names and text that follow it belong to no field of
  // the struct.
  const std::string raw = p.str().substr(0, PACKED_MESSAGE_HEADER_SIZE);
  PackedMessageHeader h;
  packed_header_decode(reinterpret_cast<const unsigned char*>(raw.data()), h);
  EXPECT_EQ((std::array<unsigned, 7>{2, 1, 2, 5020, 5020, 0x0181, 300}),
            (std::array<unsigned, 7>{h.type, h.orig_node, h.dest_node, h.orig_net, h.dest_net, h.attributes, h.cost}));
  unsigned char back[PACKED_MESSAGE_HEADER_SIZE];
  packed_header_encode(h, back);
  EXPECT_EQ(raw, std::string(reinterpret_cast<const char*>(back), sizeof back));
}

}  // namespace
}  // namespace tw
