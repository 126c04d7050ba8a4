/*
 * Feeds lines, raw text and addresses into a MailMessage and checks the fields, the sets, the
 * chunks and the body that come out. The fixture gives each of its tests a fresh message and
 * cleared process flags. Table tests use one message for their rows and empty it with msg_reset
 * before each, so a value left over from an earlier row would show.
 */
#include "message/message.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <string>
#include <vector>

#include "base/alloc_fault_test_util.h"
#include "base/flavour.h"
#include "base/process_state.h"
#include "base/scoped_tz_fixture.h"
#include "base/text.h"

namespace tw {
namespace {

std::array<unsigned, 4> parts(const NodeAddr& a) { return {a.zone, a.net, a.node, a.point}; }

std::vector<std::uint32_t> chunk_sizes(const MailMessage& m) {
  std::vector<std::uint32_t> sizes;
  for (const TextChunk& c : m.text) sizes.push_back(c.used);
  return sizes;
}

struct MessageTest : ::testing::Test {
  void SetUp() override {
    // The flags belong to the process, so a memory failure forced in another test would still be
    // set here.
    reset_process_flags();
    m = msg_new();
    // A fatal failure in SetUp keeps the test body from running, so the tests use m unchecked.
    ASSERT_NE(nullptr, m);
  }
  MailMessagePtr m;
};

TEST_F(MessageTest, KludgeLinesSetTheirValuesAndStayInTheBody) {
  const struct {
    const char* area;  // "" for netmail
    // Written \1 in octal: after \x01 the F of FMPT would be read as one more hex digit.
    std::string line;
    std::string msgid, reply;
    int rescanned;
    // INTL names the destination first, so its second word lands in orig; {} stands for all zeros.
    std::array<unsigned, 4> orig, dest;
  } cases[] = {
      {"", "\1MSGID: 2:5020/1 1a2b3c4d\r", "2:5020/1 1a2b3c4d", "", 0, {}, {}},
      {"ECHO", "\1MSGID: 2:5020/1 1a2b3c4d\r", "2:5020/1 1a2b3c4d", "", 0, {}, {}},
      {"", "\1MSGID: 2:5020/1 abc\n", "2:5020/1 abc", "", 0, {}, {}},  // a line ended by a line feed
      {"", "\1REPLY: 2:5020/2 00000001\r", "", "2:5020/2 00000001", 0, {}, {}},
      {"", "\1RESCANNED 2:5020/1\r", "", "", 1, {}, {}},
      {"", "\1msgid: 2:5020/1 1\r", "", "", 0, {}, {}},  // case counts
      {"", "\1MSGID:", "", "", 0, {}, {}},               // too short to hold a value
      {"", "\1MSGID: ", "", "", 0, {}, {}},
      {"", "\1MSGID: " + std::string(100, 'x') + "\r", std::string(79, 'x'), "", 0, {}, {}},
      {"", "\1FMPT 5\r", "", "", 0, {0, 0, 0, 5}, {}},
      {"", "\1TOPT 7\r", "", "", 0, {}, {0, 0, 0, 7}},
      {"ECHO", "\1FMPT 5\r", "", "", 0, {}, {}},  // netmail only
      {"", "\1FMPT", "", "", 0, {}, {}},
      {"", "\1FMPT\r", "", "", 0, {}, {}},
      {"", "\1INTL 2:5020/1 1:123/4\r", "", "", 0, {1, 123, 4, 0}, {2, 5020, 1, 0}},
      {"", "\1INTL: 2:5020/1 1:123/4\r", "", "", 0, {1, 123, 4, 0}, {2, 5020, 1, 0}},
      {"", "\1INTL:2:5020/1 1:123/4\r", "", "", 0, {1, 123, 4, 0}, {2, 5020, 1, 0}},
      {"", "\1INTL 2:5020/1 1:123/4\n", "", "", 0, {1, 123, 4, 0}, {2, 5020, 1, 0}},
      {"", "\1INTL  2:5020/1 1:123/4\r", "", "", 0, {1, 123, 4, 0}, {2, 5020, 1, 0}},  // blank runs part words
      {"", "\1INTL 2:5020/1   1:123/4\r", "", "", 0, {1, 123, 4, 0}, {2, 5020, 1, 0}},
      {"", "\1INTL 2:50x0/1 1:123/4\r", "", "", 0, {1, 123, 4, 0}, {}},  // a bad word changes nothing
      {"ECHO", "\1INTL 2:5020/1 1:123/4\r", "", "", 0, {}, {}},
      {"", "\1INTL", "", "", 0, {}, {}},
      {"", "\1INTL:", "", "", 0, {}, {}},
      {"", "\1INTL 2:5020/1", "", "", 0, {}, {2, 5020, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    msg_reset(*m);
    // Set after the reset, which empties it, and before the line, as an empty area makes the
    // message netmail.
    copy_bounded(m->area, c.area);
    ASSERT_EQ(1, msg_add_line(*m, c.line));
    // msgid has 80 bytes with the terminator, so 79 of the 100 characters survive.
    EXPECT_EQ(c.msgid, m->msgid);
    EXPECT_EQ(c.reply, m->reply);
    EXPECT_EQ(c.rescanned, m->rescanned);
    EXPECT_EQ(c.orig, parts(m->orig));
    EXPECT_EQ(c.dest, parts(m->dest));
    EXPECT_EQ(c.line, msg_text(*m));
  }
}

// An INTL word carries no point, so only zone, net and node may be overwritten; the points come
// first here because copying a whole address would then clear them.
TEST_F(MessageTest, IntlKeepsThePointsThatFmptAndToptSet) {
  ASSERT_EQ(1, msg_add_line(*m, "\1FMPT 3\r"));
  ASSERT_EQ(1, msg_add_line(*m, "\1TOPT 4\r"));
  ASSERT_EQ(1, msg_add_line(*m, "\1INTL 2:5020/1 1:123/4\r"));
  EXPECT_EQ((std::array<unsigned, 4>{1, 123, 4, 3}), parts(m->orig));
  EXPECT_EQ((std::array<unsigned, 4>{2, 5020, 1, 4}), parts(m->dest));
}

TEST_F(MessageTest, SeenByAndPathLinesLeaveTheBodyOnlyForEchomail) {
  ASSERT_EQ(1, msg_add_line(*m, "SEEN-BY: 5020/1 2\r"));
  ASSERT_EQ(1, msg_add_line(*m, "\1PATH: 5020/1\r"));
  EXPECT_EQ("SEEN-BY: 5020/1 2\r\1PATH: 5020/1\r", msg_text(*m));
  EXPECT_EQ(0u, seenby_count(m->seenby));
  EXPECT_TRUE(m->path.empty());

  msg_reset(*m);
  copy_bounded(m->area, "ECHO");
  ASSERT_EQ(1, msg_add_line(*m, "Hello\r"));
  ASSERT_EQ(1, msg_add_line(*m, "SEEN-BY: 5020/1 2\r"));
  ASSERT_EQ(1, msg_add_line(*m, "\1PATH: 5020/1 2   \r"));
  ASSERT_EQ(1, msg_add_line(*m, "\1PATH:5030/4\r"));  // no blank after the colon
  EXPECT_EQ("Hello\r", msg_text(*m));
  EXPECT_EQ(2u, seenby_count(m->seenby));
  // path_format writes the blank after the colon itself, so the line that came without it gets
  // one.
  EXPECT_EQ("\1PATH: 5020/1 2\r\1PATH: 5030/4\r", path_format(m->path));
}

TEST_F(MessageTest, TextFillsChunksWithoutSplittingShortPieces) {
  const std::string a(9000, 'a'), b(2000, 'b'), c(25000, 'c');
  ASSERT_EQ(1, msg_add_text(*m, a.data(), a.size()));
  ASSERT_EQ(1, msg_add_text(*m, b.data(), b.size()));
  // 9000 + 2000 is over 10,000, so the second piece opens a chunk and 1000 bytes of the first stay
  // free.
  EXPECT_EQ((std::vector<std::uint32_t>{9000, 2000}), chunk_sizes(*m));
  EXPECT_EQ(a + b, msg_text(*m));

  msg_reset(*m);
  ASSERT_EQ(1, msg_add_text(*m, c.data(), c.size()));
  EXPECT_EQ((std::vector<std::uint32_t>{10000, 10000, 5000}), chunk_sizes(*m));
  EXPECT_EQ(25000u, msg_text_size(*m));

  msg_reset(*m);
  const std::string almost(10000 - 1, 'a');
  ASSERT_EQ(1, msg_add_text(*m, almost.data(), almost.size()));
  ASSERT_EQ(1, msg_add_text(*m, "x", 1));  // exactly fills the chunk
  EXPECT_EQ((std::vector<std::uint32_t>{10000}), chunk_sizes(*m));
}

TEST_F(MessageTest, ResetEmptiesAllButTheNumber) {
  m->number = 42;
  m->orig = {2, 5020, 1, 3};
  copy_bounded(m->area, "ECHO");
  copy_bounded(m->subject, "Hi");
  copy_bounded(m->msgid, "x");
  m->attributes = 0x101;
  m->flavour = FLAVOUR_CRASH;
  m->unchecked = m->generated = 1;
  // The area set above makes this echomail; as netmail both lines would go to the body and leave
  // nothing in the sets to empty.
  ASSERT_EQ(1, msg_add_line(*m, "SEEN-BY: 1/2\r"));
  ASSERT_EQ(1, msg_add_line(*m, "\1PATH: 1/2\r"));
  ASSERT_EQ(1, msg_add_line(*m, "\1RESCANNED\r"));
  msg_reset(*m);
  EXPECT_EQ(42u, m->number);
  EXPECT_EQ((std::array<unsigned, 4>{}), parts(m->orig));
  EXPECT_STREQ("", m->area);
  EXPECT_STREQ("", m->subject);
  EXPECT_STREQ("", m->msgid);
  EXPECT_EQ(0, m->attributes);
  EXPECT_EQ(0, m->flavour);
  EXPECT_EQ(0, m->rescanned + m->unchecked + m->generated);
  EXPECT_TRUE(m->text.empty());
  EXPECT_TRUE(m->seenby.blocks.empty());
  EXPECT_TRUE(m->path.empty());
  ASSERT_EQ(1, seenby_add(m->seenby, 1, 2));  // the uniqueness index was emptied too
  // A duplicate also returns 1 from seenby_add, so it is the count that shows a stale index.
  EXPECT_EQ(1u, seenby_count(m->seenby));
}

TEST_F(MessageTest, TidLineNamesProgramPlatformAndVersion) {
  ASSERT_EQ(1, msg_add_tid(*m));
  // The literal has to follow PROGRAM_VERSION and the platform the test is built for.
  EXPECT_EQ("\1TID: Tarnwick/Linux v1.1    \r", msg_text(*m));
}

// FMPT carries the origin's point and TOPT the destination's, each left out when 0. INTL comes
// when the zones differ or it is forced, destination first and without points.
TEST_F(MessageTest, AddressingKludgesFollowPointsAndZones) {
  const struct {
    NodeAddr orig, dest;
    bool force_intl;
    const char* want;
  } cases[] = {
      {{2, 5020, 1, 0}, {2, 5020, 2, 0}, false, ""},
      {{2, 5020, 1, 0}, {2, 5020, 2, 0}, true, "\1INTL 2:5020/2 2:5020/1\r"},
      {{2, 5020, 1, 3}, {2, 5020, 2, 4}, false, "\1FMPT 3\r\1TOPT 4\r"},
      {{2, 5020, 1, 3}, {1, 123, 4, 0}, false, "\1FMPT 3\r\1INTL 1:123/4 2:5020/1\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    msg_reset(*m);
    m->orig = c.orig;
    m->dest = c.dest;
    EXPECT_EQ(1, msg_add_addressing(*m, c.force_intl));
    EXPECT_EQ(c.want, msg_text(*m));
  }
}

TEST_F(MessageTest, AddressingKludgesFailWhenMemoryRunsOut) {
  m->orig = {2, 5020, 1, 3};
  m->dest = {1, 123, 4, 0};
  {
    ScopedAllocFailure no_chunk(sizeof(TextChunk));  // the first text chunk cannot be had
    EXPECT_EQ(0, msg_add_addressing(*m, false));
  }
  EXPECT_EQ(1, g_flags.out_of_memory);
  // The kludges are joined into one string before they are added, so a failure leaves no part of
  // them behind.
  EXPECT_EQ("", msg_text(*m));
}

TEST(FormatMsgDate, GivesTheNineteenCharacterForm) {
  // The date is formatted in local time, so the zone is fixed for the expected hours to hold.
  ScopedTz utc("UTC");
  char text[20];
  // tm_year counts from 1900, so 2026 is 126 and prints as 26.
  format_msg_date(1767225600 + 13 * 3600 + 5 * 60 + 9, text);  // 2026-01-01 13:05:09
  EXPECT_STREQ("01 Jan 26  13:05:09", text);
  format_msg_date(946684799, text);  // 1999-12-31 23:59:59
  EXPECT_STREQ("31 Dec 99  23:59:59", text);
}

}  // namespace
}  // namespace tw
