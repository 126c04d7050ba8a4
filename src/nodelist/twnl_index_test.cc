/*
 * Checks the nodelist index reader against bytes spelt out by hand. Typically a test hands bytes
 * to the fixture's open, which writes the index file and calls twnl_open; ask then puts three
 * questions about an address and folds the replies and the error code into one Answer to compare.
 * The reader takes no handle: open, close, lookups and the error code share one state, so the code
 * is read right after the call it belongs to. For random indexes the expected Answer comes from
 * scan, a second lookup that does not use the reader.
 */
#include "nodelist/twnl_index.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/log.h"
#include "base/patterns.h"
#include "base/text.h"
#include "config/config.h"
#include "nodelist/nodelist.h"
#include "nodelist/twnl_index_fixture.h"
#include "platform/platform.h"

namespace tw {
namespace {

// The full outcome of a lookup. A miss has region and hub -1, because 0 is a real value there: the
// zone coordinator 2:2/0 answers region 0 and hub 0. After a hit the code is 0.
struct Answer {
  int exists;
  long region;
  long hub;
  int code;
  bool operator==(const Answer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "{exists " << a.exists << ", region " << a.region << ", hub " << a.hub << ", code " << a.code << "}";
}

// All three questions about one address, each with the error code it leaves.
Answer ask(const NodeAddr& a) {
  Answer r{};
  r.exists = twnl_node_exists(a);
  const int code = nlindex_error_code();
  r.region = twnl_region_of(a);
  // The region and hub lookups must leave the same code as the first call, so that one code can
  // stand for all three. EXPECT is used since ASSERT needs a function returning void.
  EXPECT_EQ(code, nlindex_error_code());
  r.hub = twnl_hub_of(a);
  EXPECT_EQ(code, nlindex_error_code());
  r.code = code;
  return r;
}

TEST_F(TwnlIndex, RecordDecodesFromLittleEndianBytesAndRoundTrips) {
  // The length is given because the bytes hold zeros: read as a plain C string they would end
  // after the 02. With the low byte first, 18 01 is 0x0118, which is 280.
  const std::string raw(
      "\x02\x00"           // zone 2
      "\x18\x01"           // net 280
      "\x64\x00"           // node 100
      "\x07\x00"           // point 7
      "\x18\x00"           // region 24
      "\x64\x00"           // hub 100
      "\x78\x56\x34\x12",  // offset
      16);
  NlIndexRecord r;
  nlindex_record_decode(reinterpret_cast<const unsigned char*>(raw.data()), r);
  EXPECT_EQ((std::array<unsigned, 4>{2, 280, 100, 7}),
            (std::array<unsigned, 4>{r.address.zone, r.address.net, r.address.node, r.address.point}));
  EXPECT_EQ(24, r.region);
  EXPECT_EQ(100, r.hub);
  EXPECT_EQ(0x12345678u, r.offset);
  unsigned char back[NLINDEX_RECORD_SIZE];
  nlindex_record_encode(r, back);
  EXPECT_EQ(raw, std::string(reinterpret_cast<char*>(back), sizeof back));
}

TEST_F(TwnlIndex, OpenFailuresGiveTheirTexts) {
  char error[256] = "";
  EXPECT_EQ(0, twnl_open(error, sizeof error));  // no index written yet
  EXPECT_STREQ("Failed to open nodelist index", error);
  EXPECT_EQ(NLINDEX_ERR_OPEN, nlindex_error_code());

  // The first case has a whole group behind the wrong magic, so only the magic can cause the
  // refusal. The last needs its explicit length, or the string would end at the first zero.
  const struct {
    const char* what;
    std::string bytes;
  } foreign[] = {
      {"other magic", "TNL2" + group_name("nodelist.001") + end_rec(2, 280, 1, 0, 24, 0)},
      {"lower case", "tnl1"},
      {"cut magic", "TNL"},
      {"empty file", ""},
      {"magic with a terminator inside", std::string("TN\0\0", 4)},
  };
  for (const auto& c : foreign) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0, open(c.bytes));
    EXPECT_EQ("Unknown format of nodelist index", error_);
    EXPECT_STREQ("Unknown format of nodelist index", nlindex_error_text());
  }
  // The caller's buffer is cut, never overrun.
  char small[8];
  write_index("XXXX");
  EXPECT_EQ(0, twnl_open(small, sizeof small));
  // Eight bytes hold seven characters and the terminator, which is exactly "Unknown".
  EXPECT_STREQ("Unknown", small);
}

TEST_F(TwnlIndex, MagicWithoutGroupsFindsNothing) {
  ASSERT_EQ(1, open(MAGIC));
  EXPECT_EQ(NLINDEX_OK, nlindex_error_code());
  EXPECT_EQ((Answer{0, -1, -1, NLINDEX_ERR_NOT_FOUND}), ask({2, 280, 1, 0}));
  EXPECT_STREQ("Node not found", nlindex_error_text());
}

TEST_F(TwnlIndex, AnswersAcrossGroupsAsAScanFromTheStartWould) {
  // The first group takes 100 + 5 * 16 bytes behind the 4 of the magic, so the second name starts
  // at byte 184. To reach it a lookup has to go on past the end record, marked by the offset
  // 0xFFFFFFFF.
  const std::string bytes = MAGIC +                              //
                            group_name("nodelist.003") +         //
                            rec(2, 2, 0, 0, 0, 0, 0) +           // zone coordinator
                            rec(2, 280, 0, 0, 24, 0, 120) +      // host
                            rec(2, 280, 100, 0, 24, 100, 200) +  // hub
                            rec(2, 280, 5, 0, 24, 100, 260) +    //
                            end_rec(2, 280, 7, 0, 25, 101) +     // an end record holding a node
                            group_name("points24.003") +         //
                            rec(2, 280, 5, 1, 24, 100, 30) +     //
                            rec(2, 280, 5, 0, 99, 99, 60) +      // listed again: the first wins
                            rec(1, 123, 4, 0, 10, 0, 90) +       // only in the second group
                            end_rec(1, 123, 4, 0, 10, 0);
  ASSERT_EQ(1, open(bytes));
  const struct {
    NodeAddr address;
    Answer want;
  } cases[] = {
      {{2, 280, 100, 0}, {1, 24, 100, 0}},
      {{2, 280, 5, 0}, {1, 24, 100, 0}},
      {{2, 280, 7, 0}, {1, 25, 101, 0}},  // the end record is compared too
      {{1, 123, 4, 0}, {1, 10, 0, 0}},    // found behind the first group's end record
      {{2, 280, 5, 1}, {1, 24, 100, 0}},
      {{2, 280, 100, 1}, {0, -1, -1, NLINDEX_ERR_NOT_FOUND}},  // only the node itself is listed
      {{0, 280, 100, 0}, {0, -1, -1, NLINDEX_ERR_NOT_FOUND}},  // zone 0 is no wildcard here
      {{2, 2, 0, 0}, {1, 0, 0, 0}},
      {{2, 281, 0, 0}, {0, -1, -1, NLINDEX_ERR_NOT_FOUND}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(node_to_string(c.address));
    EXPECT_EQ(c.want, ask(c.address));
  }
}

// A cut file still opens; the code of a miss tells where the data stopped. Inside a group that has
// shown no end record it is NLINDEX_ERR_EOF, between groups or within a group name it is
// NLINDEX_ERR_NOT_FOUND.
TEST_F(TwnlIndex, TruncatedIndexAnswersNotFoundBehindTheCut) {
  const std::string group1 = group_name("nodelist.003") + rec(2, 280, 5, 0, 24, 0) + end_rec(2, 280, 6, 0, 24, 0);
  const struct {
    const char* what;
    std::string bytes;
    int code;  // for a node that is not listed
  } cases[] = {
      {"last group without end record, ending after a record", MAGIC + group1 + group_name("b") + rec(2, 1, 1, 0, 0, 0),
       NLINDEX_ERR_EOF},
      {"cut inside a record", MAGIC + group1 + group_name("b") + rec(2, 1, 1, 0, 0, 0).substr(0, 9), NLINDEX_ERR_EOF},
      {"a group name and no records", MAGIC + group1 + group_name("b"), NLINDEX_ERR_EOF},
      {"cut inside a group name", MAGIC + group1 + group_name("b").substr(0, 40), NLINDEX_ERR_NOT_FOUND},
      {"complete groups only", MAGIC + group1, NLINDEX_ERR_NOT_FOUND},
      {"first group without end record", MAGIC + group_name("a") + rec(2, 280, 5, 0, 24, 0), NLINDEX_ERR_EOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(1, open(c.bytes));
    // 2:280/5 stands before the cut in each case, so it is found with code 0; 2:9/9 is listed
    // nowhere and makes the lookup run to the end of the data.
    EXPECT_EQ((Answer{1, 24, 0, 0}), ask({2, 280, 5, 0}));
    EXPECT_EQ((Answer{0, -1, -1, c.code}), ask({2, 9, 9, 0}));
    EXPECT_STREQ(c.code == NLINDEX_ERR_EOF ? "Unexpected end of file" : "Node not found", nlindex_error_text());
  }
  // The cut record itself is not read from the bytes that did arrive.
  ASSERT_EQ(1, open(MAGIC + group1 + group_name("b") + rec(2, 1, 1, 0, 0, 0).substr(0, 15)));
  EXPECT_EQ((Answer{0, -1, -1, NLINDEX_ERR_EOF}), ask({2, 1, 1, 0}));
}

TEST_F(TwnlIndex, ClosedIndexFindsNothingAndReopenReadsTheNewFile) {
  ASSERT_EQ(1, open(MAGIC + group_name("a") + end_rec(2, 280, 5, 0, 24, 3)));
  EXPECT_EQ((Answer{1, 24, 3, 0}), ask({2, 280, 5, 0}));
  twnl_close();
  EXPECT_EQ((Answer{0, -1, -1, NLINDEX_ERR_OPEN}), ask({2, 280, 5, 0}));
  ASSERT_EQ(1, open(MAGIC + group_name("a") + end_rec(2, 280, 6, 0, 25, 0)));
  EXPECT_EQ((Answer{0, -1, -1, NLINDEX_ERR_NOT_FOUND}), ask({2, 280, 5, 0}));
  EXPECT_EQ((Answer{1, 25, 0, 0}), ask({2, 280, 6, 0}));
}

TEST_F(TwnlIndex, BuiltInFormatIsFoundByNameAndAnswersThroughItsEntry) {
  const NodelistFormat* f = nodelist_find_format("twnl");
  ASSERT_NE(nullptr, f);
  EXPECT_STREQ("TWNL", f->name);
  EXPECT_STREQ("Tarnwick nodelist format", f->description);
  EXPECT_EQ(nullptr, nodelist_find_format("FD"));
  write_index(MAGIC + group_name("a") + end_rec(2, 280, 5, 0, 24, 3));
  char error[256];
  ASSERT_EQ(1, f->open(error, sizeof error));
  EXPECT_EQ(1, f->node_exists({2, 280, 5, 0}));
  EXPECT_EQ(24, f->region_of({2, 280, 5, 0}));
  EXPECT_EQ(3, f->hub_of({2, 280, 5, 0}));
  f->close();
  EXPECT_EQ(0, f->node_exists({2, 280, 5, 0}));
}

// The lookup as a scan of the bytes from the start, written plainly: the answers the loaded table must give.
Answer scan(const std::string& bytes, const NodeAddr& a) {
  // Reads a little-endian 16-bit word. The cast to uint8_t comes first because char may be signed,
  // and FF would then widen to 0xFFFFFFFF and swamp the high byte.
  auto w = [&](std::size_t at) {
    return unsigned(std::uint8_t(bytes[at])) | unsigned(std::uint8_t(bytes[at + 1])) << 8;
  };
  std::size_t pos = 4;
  for (;;) {
    // Fewer than 100 bytes left, or none, means that no further group starts: a plain miss. Fewer
    // than 16 inside a group, below, is a cut group.
    if (bytes.size() < pos + 100) return {0, -1, -1, NLINDEX_ERR_NOT_FOUND};
    pos += 100;
    for (;;) {
      if (bytes.size() < pos + 16) return {0, -1, -1, NLINDEX_ERR_EOF};
      const std::size_t at = pos;
      pos += 16;
      // The address is compared before the end mark is looked at, so an end record can itself be
      // the hit. Bytes 12 and 14 start the two halves of the offset.
      if (w(at) == a.zone && w(at + 2) == a.net && w(at + 4) == a.node && w(at + 6) == a.point)
        return {1, long(w(at + 8)), long(w(at + 10)), 0};
      if (w(at + 12) == 0xFFFF && w(at + 14) == 0xFFFF) break;
    }
  }
}

TEST_F(TwnlIndex, RandomIndexesAndCutsAgreeWithAPlainScan) {
  std::mt19937 rng(7);
  auto pick = [&](unsigned n) { return unsigned(rng() % n); };
  for (int round = 0; round < 200; ++round) {
    // Few distinct values so that addresses repeat within and across groups.
    std::string bytes = MAGIC;
    const unsigned groups = pick(6);
    for (unsigned g = 0; g < groups; ++g) {
      bytes += group_name(str_printf("g%u", g));
      // At least one record, so that each group gets an end record; the other offsets stay below
      // 1000 and cannot be taken for the mark.
      const unsigned records = 1 + pick(12);
      for (unsigned r = 0; r < records; ++r) {
        const bool end = r + 1 == records;
        bytes += rec(1 + pick(2), 1 + pick(3), pick(3), pick(2), pick(50), pick(50), end ? 0xFFFFFFFF : pick(1000));
      }
    }
    // About half the rounds are cut. With 120 bytes pick(117) gives 0 to 116, hence a new size of
    // 4 to 120: the magic stays whole and the open below must succeed.
    if (pick(2)) bytes.resize(4 + pick(unsigned(bytes.size() - 3)));  // anywhere from the magic to the end
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(bytes.size()) + " bytes");
    ASSERT_EQ(1, open(bytes));
    // The loops cover each address the generator can make, plus zone 0, which it never makes and
    // which must miss: 54 addresses a round.
    for (unsigned zone = 0; zone <= 2; ++zone)
      for (unsigned net = 1; net <= 3; ++net)
        for (unsigned node = 0; node <= 2; ++node)
          for (unsigned point = 0; point <= 1; ++point) {
            const NodeAddr a{std::uint16_t(zone), std::uint16_t(net), std::uint16_t(node), std::uint16_t(point)};
            ASSERT_EQ(scan(bytes, a), ask(a)) << node_to_string(a);
          }
  }
}

}  // namespace
}  // namespace tw
