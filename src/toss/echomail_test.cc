/*
 * Feeds single messages, and in one test a whole packet, through the echomail handler and checks
 * every place where a message can end up: the outgoing packets of each link, the stored headers,
 * the text in the BAD area, the run counters and the log. Outgoing packets are read back only
 * after close_all_packets. Tests that need duplicate detection set up the table with dupe_init and
 * release it with dupe_free at their end. The last two tests call add_own_path directly on a list
 * of PATH blocks, without the fixture.
 */
#include "toss/echomail.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "mb/messagebase.h"
#include "mb/msg_base.h"
#include "message/message.h"
#include "outbound/packet_writer.h"
#include "platform/fake_platform.h"
#include "toss/dispatch.h"
#include "toss/dupe_table.h"
#include "toss/echomail_fixture.h"
#include "toss/packet_reader.h"

namespace tw {
namespace {

// n10_ is both a link of the area and the sender, so only two of the three links are served, which
// is why written is 2 while read and imported are 1.
TEST_F(EchoFixture, ForwardsToEveryLinkButTheSenderAndImportsOnce) {
  AreaEntry& echo = add_area("ECHO", {n10_, n20_, n30_});
  MailMessagePtr m = echo_from(addr(2, 5020, 10), "echo", {"SEEN-BY: 5020/10 5030/7\r", "\1PATH: 5030/7 5020/10\r"});
  ASSERT_EQ(1, HandleMessage(*m));  // the tag in other letter case names the same area
  close_all_packets();

  EXPECT_EQ(1u, g_run.read);
  EXPECT_EQ(1u, g_run.imported);
  EXPECT_EQ(2u, g_run.written);
  EXPECT_EQ(1u, echo.run_messages);
  EXPECT_EQ(1u, n20_->echomail_out);
  EXPECT_EQ(0u, n10_->echomail_out);
  EXPECT_TRUE(packets_for(addr(2, 5020, 10)).empty());
  for (const NodeAddr& to : {addr(2, 5020, 20), addr(2, 5020, 30)}) {
    SCOPED_TRACE(node_to_string(to));
    const std::vector<Received> got = packets_for(to);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("echo", got[0].area);
    EXPECT_EQ("Hello\r", got[0].text);
    // SEEN-BY comes out sorted: the incoming 5020/10 and 5030/7 are merged with our own 5020/1 and
    // the links 20 and 30, and the net is written only where it changes. PATH keeps the order of
    // travel instead, so our 1 goes to the end and leans on the net of 5020/10.
    EXPECT_EQ("SEEN-BY: 5020/1 10 20 30 5030/7\r", got[0].seenby);
    EXPECT_EQ("\1PATH: 5030/7 5020/10 1\r", got[0].path);
  }
  const std::vector<MsgHeader> stored = stored_headers("echo");
  ASSERT_EQ(1u, stored.size());
  // Masking with both bits and comparing with one of them demands that MSG_SENT is set and
  // MSG_LOCAL is clear.
  EXPECT_EQ(MSG_SENT, stored[0].attributes & (MSG_SENT | MSG_LOCAL));
}

TEST_F(EchoFixture, RefusedMessagesGoToBadWithTheirReasonAndAreNotForwarded) {
  AreaEntry& echo = add_area("ECHO", {n20_, n30_});
  link_mode(echo, n30_, LINK_READONLY);
  AreaEntry& net = add_area("NETMAIL", {});
  net.kind = AREA_NETMAIL;
  AreaEntry& def = add_area("DEFAULT_A", {n20_});
  def.kind = AREA_DEFAULT;
  // Each row is refused for its own reason. In ECHO, n10_ is no link at all, while n30_ is a link
  // that may only read. The last sender is not a configured node, so its unknown tag must not
  // create an area.
  const struct {
    const char* tag;
    NodeAddr from;
    const char* reason;
  } cases[] = {
      {"ECHO", addr(2, 5020, 10), "Node does not receive this area"},
      {"ECHO", addr(2, 5020, 30), "Node is not allowed to write in this area"},
      {"NETMAIL", addr(2, 5020, 20), "Not an echomail area"},
      {"BAD", addr(2, 5020, 20), "Not an echomail area"},
      {"DEFAULT_A", addr(2, 5020, 20), "Not an echomail area"},
      {"default", addr(2, 5020, 20), "Not an echomail area"},
      {"NEW.ECHO", addr(2, 9999, 1), "Unknown area (sending node is not configured)"},
  };
  const std::size_t areas_before = g_cfg.areas.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    MailMessagePtr m = echo_from(c.from, c.tag, {"SEEN-BY: 5020/10\r"});
    ASSERT_EQ(1, HandleMessage(*m));
    const std::string text = last_bad_text();
    EXPECT_NE(std::string::npos, text.find(std::string("AREA:") + c.tag + "\r")) << text;
    // The carriage returns on both sides make the search match the whole line, so a reason with
    // extra words after it would not pass.
    EXPECT_NE(std::string::npos, text.find(std::string("\rERROR:") + c.reason + "\r")) << text;
  }
  close_all_packets();
  // ECHO has n20_ as a link with no restriction, so a refused message that was forwarded all the
  // same would leave a packet here.
  EXPECT_TRUE(std::filesystem::is_empty(path("out")));
  EXPECT_EQ(std::size(cases), g_run.bad);
  EXPECT_EQ(0u, g_run.imported);
  EXPECT_EQ(areas_before, g_cfg.areas.size());  // nothing was auto-added
  EXPECT_EQ(0, g_cfg.changed);
  EXPECT_TRUE(logged("2:5020/10.0 doesn't receive ECHO"));
  EXPECT_TRUE(logged("2:5020/30.0 is not allowed to write in ECHO"));
}

// The area tag is empty, so empty_area is what tells this message from netmail. It is set by hand
// because the message does not pass through the packet reader.
TEST_F(EchoFixture, EmptyAreaTagGoesToBadNotToNetmail) {
  add_area("ECHO", {n10_});
  MailMessagePtr m = echo_from(addr(2, 5020, 10), "", {});
  m->empty_area = 1;  // as the packet reader leaves an "AREA:" line without a tag
  ASSERT_EQ(1, HandleMessage(*m));
  EXPECT_EQ(1u, g_run.bad);
  EXPECT_NE(std::string::npos, last_bad_text().find("AREA:\rPKTORIG:2:5020/10.0\rPKTDEST:2:5020/1.0\rERROR:"));
}

TEST_F(EchoFixture, TossedPacketSendsAnEmptyAreaLineToBadAndTheRestOn) {
  add_area("ECHO", {n10_, n20_});
  // The second message has a blank after the colon; take_area removes it and finds no tag left.
  // HandleMessage must still return 1 for that message, since a 0 would make read_packet stop
  // before the third one.
  write("in/00000001.pkt", packet_from(addr(2, 5020, 10), {"AREA:ECHO\rFirst\r", "AREA: \rSecond\r",
                                                           "AREA:ECHO\rThird\rSEEN-BY: 5020/10\r"}));
  ASSERT_EQ(1, toss_packet("00000001.pkt"));
  close_all_packets();
  EXPECT_EQ(3u, g_run.read);
  EXPECT_EQ(1u, g_run.bad);
  EXPECT_EQ(2u, g_run.imported);
  EXPECT_EQ("AREA:\rPKTORIG:2:5020/10.0\rPKTDEST:2:5020/1.0\rERROR:Empty area tag\rSecond\r", last_bad_text());
  const std::vector<Received> got = packets_for(addr(2, 5020, 20));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("First\r", got[0].text);
  EXPECT_EQ("Third\r", got[1].text);
}

TEST_F(EchoFixture, WithoutBadAreaARefusedMessageIsLostWithALogLine) {
  // Clearing the areas takes away the BAD area too. ECHO is then added without n10_, so the
  // message is refused with nowhere to go, and the result is still 1 so that the toss goes on.
  g_cfg.areas.clear();
  add_area("ECHO", {n20_});
  MailMessagePtr m = echo_from(addr(2, 5020, 10), "ECHO", {});
  EXPECT_EQ(1, HandleMessage(*m));
  EXPECT_TRUE(logged("No BAD area configured, message lost"));
}

// The links that appear in the incoming SEEN-BY lines already have the message.
TEST_F(EchoFixture, SeenByDecidesWhoGetsTheMessageOnlyWhereChecked) {
  AreaEntry& checked = add_area("CHECKED", {n10_, n20_, n30_});
  AreaEntry& ignoring = add_area("IGNORING", {n10_, n20_, n30_});
  ignoring.flags |= AREA_IGNORESEENBY;
  // The order of the rows matters: the first one finds n20_ in SEEN-BY and skips it, and the
  // second runs straight after it with the same links, so a mark left over would wrongly skip n20_
  // again.
  const struct {
    std::uint32_t switches;
    const char* tag;
    bool n20_gets_it;
  } cases[] = {
      {CFG_CHECKSEENBY, "CHECKED", false},
      {CFG_CHECKSEENBY, "IGNORING", true},  // marks of the message before must not count here
      {0, "CHECKED", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + (c.switches ? " with CHECKSEENBY" : " without CHECKSEENBY"));
    g_cfg.switches = c.switches;
    MailMessagePtr m = echo_from(addr(2, 5020, 10), c.tag, {"SEEN-BY: 5020/10 20\r"});
    ASSERT_EQ(1, HandleMessage(*m));
    close_all_packets();
    EXPECT_EQ(c.n20_gets_it ? 1u : 0u, packets_for(addr(2, 5020, 20)).size());
    // 5020/30 is not in the incoming SEEN-BY, so it gets the message in all three cases.
    EXPECT_EQ(1u, packets_for(addr(2, 5020, 30)).size());
    // Without this the packets of one case would be counted again in the next.
    clear_dir("out");
  }
  // Two of the three rows use this area, and the message counts for the area even when a link is
  // skipped.
  EXPECT_EQ(2u, checked.run_messages);
}

TEST_F(EchoFixture, SeenByFromAnotherZoneIsReplacedByOurLinks) {
  add_area("ECHO", {n10_, n20_});
  // The area links to the node entry itself, so changing the address after add_area also changes
  // the link.
  n10_->address = addr(1, 100, 10);  // a feed in another zone
  MailMessagePtr m = echo_from(addr(1, 100, 10), "ECHO", {"SEEN-BY: 100/10 200/5\r"});
  ASSERT_EQ(1, HandleMessage(*m));
  close_all_packets();
  const std::vector<Received> got = packets_for(addr(2, 5020, 20));
  ASSERT_EQ(1u, got.size());
  // The incoming 100/10 and 200/5 are gone, and the sending link is not listed either, because its
  // net number would mean nothing in zone 2. What remains is our own 5020/1 and the link 5020/20.
  EXPECT_EQ("SEEN-BY: 5020/1 20\r", got[0].seenby);
}

TEST_F(EchoFixture, SeenByAdditionsFollowTheAkaAndTheLinkModes) {
  AreaEntry& echo = add_area("ECHO", {n10_, n20_, n30_});
  link_mode(echo, n30_, LINK_WRITEONLY);  // is sent nothing, so it has not seen it
  NodeEntry& passive = add_node(addr(2, 5020, 40));
  passive.flags |= NODE_PASSIVE;
  // A point under the sender's own node number. It differs from the sender only in the point, so
  // it must still be served.
  NodeEntry& point = add_node(addr(2, 5020, 10, 3));
  add_link(echo, &passive);
  add_link(echo, &point);
  AkaEntry& aka = *g_cfg.akas.first();
  aka.added_nodes.append().address = addr(2, 5050, 1);
  net_pattern_parse("5030/*", aka.removed_nodes.append().pattern);
  MailMessagePtr m = echo_from(addr(2, 5020, 10), "ECHO", {"SEEN-BY: 5020/10 5030/7 8\r"});
  ASSERT_EQ(1, HandleMessage(*m));
  close_all_packets();
  const std::vector<Received> got = packets_for(addr(2, 5020, 20));
  ASSERT_EQ(1u, got.size());
  // From the incoming 5020/10, 5030/7 and 5030/8 the pattern removes both 5030 nodes. Our 5020/1,
  // the link 5020/20 and the aka's extra 5050/1 are added. The write-only link 30 and the passive
  // node 40 are left out as they are sent nothing, and the point is served without an entry of its
  // own.
  EXPECT_EQ("SEEN-BY: 5020/1 10 20 5050/1\r", got[0].seenby);
  EXPECT_TRUE(packets_for(addr(2, 5020, 30)).empty());
  EXPECT_TRUE(packets_for(addr(2, 5020, 40)).empty());
  EXPECT_EQ(1u, packets_for(addr(2, 5020, 10, 3)).size());
}

TEST_F(EchoFixture, DuplicatesFollowTheDupeMode) {
  ASSERT_EQ(1, dupe_init(64 * 1024));
  add_area("ECHO", {n10_, n20_});
  // Two equal copies are tossed per row. DUPE_IGNORE lets both through, DUPE_BAD imports the first
  // and puts the second in BAD, and DUPE_KILL drops the second, which then shows only in the
  // counters.
  const struct {
    std::int16_t mode;
    unsigned imported, forwarded, dupes, in_bad;
  } cases[] = {
      {DUPE_IGNORE, 2, 2, 0, 0},
      {DUPE_BAD, 1, 1, 1, 1},
      {DUPE_KILL, 1, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    g_cfg.dupe_mode = c.mode;
    g_run = RunCounters{};
    // This counter belongs to the node and not to g_run, so it needs its own reset.
    n10_->dupes_in = 0;
    for (int copy = 0; copy < 2; ++copy) {
      // A different tag per mode, so the keys of the case before do not count.
      MailMessagePtr m = echo_from(addr(2, 5020, 10), "ECHO", {}, std::to_string(c.mode));
      ASSERT_EQ(1, HandleMessage(*m));
    }
    close_all_packets();
    EXPECT_EQ(c.imported, g_run.imported);
    EXPECT_EQ(c.forwarded, packets_for(addr(2, 5020, 20)).size());
    EXPECT_EQ(c.dupes, g_run.dupes);
    EXPECT_EQ(c.dupes, n10_->dupes_in);
    EXPECT_EQ(c.in_bad, stored_headers("bad").size());
    clear_dir("out");
    // The copy that DUPE_BAD stored would otherwise be counted in the DUPE_KILL case, which
    // expects none.
    clear_dir("bad");
  }
  dupe_free();
}

TEST_F(EchoFixture, ScannedMessageIsForwardedToAllLinksButNotImportedOrChecked) {
  ASSERT_EQ(1, dupe_init(64 * 1024));
  g_cfg.dupe_mode = DUPE_KILL;
  add_area("ECHO", {n10_, n20_});
  g_flags.tossing = 0;
  g_flags.scanning = 1;
  // The second copy is the proof that no duplicate check is made: under DUPE_KILL a checked copy
  // would be dropped, and each link would get one message instead of two.
  for (int copy = 0; copy < 2; ++copy) {
    // An empty sender address matches no link, so n10_ is served here although it is skipped when
    // it sends the message itself.
    MailMessagePtr m = echo_from(NodeAddr{}, "ECHO", {});
    m->attributes = MSG_LOCAL;
    ASSERT_EQ(1, HandleMessage(*m));
  }
  close_all_packets();
  EXPECT_EQ(2u, packets_for(addr(2, 5020, 10)).size());
  EXPECT_EQ(2u, packets_for(addr(2, 5020, 20)).size());
  EXPECT_EQ(0u, g_run.read);
  EXPECT_EQ(0u, g_run.imported);
  EXPECT_EQ(0u, g_run.dupes);
  EXPECT_TRUE(stored_headers("echo").empty());
  dupe_free();
}

TEST_F(EchoFixture, RescannedMessageIsNotForwarded) {
  add_area("ECHO", {n10_, n20_});
  MailMessagePtr m = echo_from(addr(2, 5020, 10), "ECHO", {"\1RESCANNED\r"});
  // Makes sure the kludge line was recognised, as the handler has to see the flag for the rest of
  // the test to mean anything.
  ASSERT_EQ(1, m->rescanned);
  ASSERT_EQ(1, HandleMessage(*m));
  close_all_packets();
  EXPECT_TRUE(std::filesystem::is_empty(path("out")));
  EXPECT_EQ(1u, g_run.imported);
}

TEST_F(EchoFixture, StripReAppliesToTheStoredSubjectOnly) {
  add_area("ECHO", {n10_, n20_});
  g_cfg.switches |= CFG_STRIPRE;
  MailMessagePtr m = echo_from(addr(2, 5020, 10), "ECHO", {});
  copy_bounded(m->subject, "Re: Re^2: news");
  ASSERT_EQ(1, HandleMessage(*m));
  close_all_packets();
  const std::vector<MsgHeader> stored = stored_headers("echo");
  ASSERT_EQ(1u, stored.size());
  // Both prefixes go, the plain one and the counted one, while the packet for n20_ below must
  // carry the subject as it came in.
  EXPECT_STREQ("news", stored[0].subject);
  const std::vector<Received> got = packets_for(addr(2, 5020, 20));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("Re: Re^2: news", got[0].subject);
}

// A job stopped by a failed write leaves its inbound files; tossed again, the message must not be a duplicate.
TEST_F(EchoFixture, FailedForwardStopsTheJobAndForgetsTheDupeKey) {
  ASSERT_EQ(1, dupe_init(64 * 1024));
  g_cfg.dupe_mode = DUPE_KILL;
  add_area("ECHO", {n10_, n20_});
  FakePlatform fake;
  {
    ScopedPlatform use(fake);
    // The first open made while the fake is in use fails. HandleMessage then returns 0, which
    // read_packet turns into STOPPED.
    fake.fail_nth(fake.fail_open, 1, EACCES);
    MailMessagePtr m = echo_from(addr(2, 5020, 10), "ECHO", {});
    EXPECT_EQ(0, HandleMessage(*m));
  }
  MailMessagePtr again = echo_from(addr(2, 5020, 10), "ECHO", {});
  // The message is built with the same content as the failed one, so a key left in the table would
  // be found here, and DUPE_KILL would lose the message on the next toss.
  EXPECT_EQ(0, dupe_check(*again));
  dupe_free();
}

// A PATH line of net 123 of exactly length characters whose last word is 46.
std::string path_line(std::size_t length) {
  // The start is 6 or 5 characters, each " 2" adds 2 and the end adds 3, so the start must have
  // the right parity. For 69: 6 + 30 * 2 + 3. Lengths below 8, or below 9 when odd, come out too
  // long.
  std::string s = length % 2 ? "123/10" : "123/1";
  while (s.size() + 3 < length) s += " 2";
  return s + " 46";
}

TEST(AddOwnPath, AppendsToTheLastLineOrStartsANewOne) {
  ASSERT_EQ(69u, path_line(69).size());
  ASSERT_EQ(68u, path_line(68).size());
  // The last three rows pin the line limit: 68 characters plus " 47" make 71 and still fit, while
  // 69 plus 3 would make 72 and start a new line. A new line has no address to lean on, so the net
  // is written out again.
  const struct {
    std::vector<std::string> lines;
    NodeAddr own;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {2, 123, 47, 0}, {"123/47"}},  // no PATH yet: the first line starts
      {{"123/45 46"}, {2, 123, 47, 0}, {"123/45 46 47"}},
      {{"123/45 46"}, {2, 124, 1, 0}, {"123/45 46 124/1"}},
      {{"123/45 46"}, {2, 123, 46, 0}, {"123/45 46"}},  // ends with us already
      {{"123/45 46.2"}, {2, 123, 46, 2}, {"123/45 46.2"}},
      {{"123/45"}, {2, 123, 45, 1}, {"123/45 45.1"}},
      {{"123/45 bogus"}, {2, 123, 47, 0}, {"123/45 bogus 123/47"}},  // no address: no net to lean on
      {{"1/1", "123/45 46"}, {2, 123, 47, 0}, {"1/1", "123/45 46 47"}},
      {{path_line(68)}, {2, 123, 47, 0}, {path_line(68) + " 47"}},
      {{path_line(69)}, {2, 123, 47, 0}, {path_line(69), "123/47"}},
      {{path_line(69)}, {2, 123, 47, 5}, {path_line(69), "123/47.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? "" : c.lines.back());
    List<PathBlock> path;
    for (const std::string& l : c.lines) ASSERT_EQ(1, path_add_line(path, l));
    ASSERT_EQ(1, add_own_path(path, c.own));
    std::vector<std::string> got;
    for (const PathBlock& b : path)
      for (int i = 0; i < b.count; ++i) got.push_back(b.lines[i]);
    EXPECT_EQ(c.want, got);
  }
}

TEST(AddOwnPath, FullBlockGetsANewBlockBehindIt) {
  List<PathBlock> path;
  // Fills one block to its last line, and that line is too long to take another address, so our
  // address needs both a new line and a new block.
  for (int i = 0; i < PATH_BLOCK_SIZE; ++i) ASSERT_EQ(1, path_add_line(path, path_line(69)));
  ASSERT_EQ(1, add_own_path(path, {2, 123, 47, 0}));
  ASSERT_EQ(2u, path.size());
  EXPECT_EQ(1, path.last()->count);
  EXPECT_STREQ("123/47", path.last()->lines[0]);
}

}  // namespace
}  // namespace tw
