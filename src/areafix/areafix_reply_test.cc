/*
 * Checks the composed replies word for word against a small configuration, with the fixture
 * capturing messages in sent_ instead of routing them. Most tests call one sender for node 2:280/5
 * and compare subject, text and log. Others cover the daily averages, a reply that lost a line,
 * and the notices and uplink requests of uplink.h. The expected texts depend on the areas and
 * groups in LISTS, so a change there shifts rows and totals in several tests.
 */
#include "areafix/areafix_reply.h"

#include <gtest/gtest.h>

#include "areafix/areafix_fixture.h"
#include "areafix/uplink.h"
#include "base/alloc_fault_test_util.h"
#include "toss/stats.h"

namespace tw {
namespace {

// Node 2:280/5 may use groups A and B, B read-only. It is linked to alpha and LOOSE and is the
// feed of FED. ZETA and the long tag are open to it but not linked, and HIDDEN, in group C, is out
// of its reach.
const std::string LISTS =
    "SYSOP \"Joe Sysop\"\n"
    "AKA 2:280/1\n"
    "GROUPNAME A \"Local echoes\"\n"
    "PACKER ZIP \"zip -j %a %f\" \"unzip %a\" \"PK\"\n"
    "NODE 2:280/5 ZIP \"pkt\" FORWARDREQ NOTIFY PASSIVE\n"
    "AREAFIXINFO \"Secret\" \"AB\" \"B\" \"\"\n"
    "REMOTESYSOP \"Bob\"\n"
    "NODE 2:280/7 \"\" \"\"\n"
    "AREA ZETA 2:280/1\n"
    "GROUP A\n"
    "DESCRIPTION \"Last of group A\"\n"
    "AREA alpha 2:280/1\n"
    "EXPORT 2:280/5\n"
    "GROUP A\n"
    "AREA FED 2:280/1\n"
    "EXPORT %2:280/5\n"
    "GROUP B\n"
    "AREA A_TAG_OF_TWENTY_NINE_LETTERS9 2:280/1\n"
    "GROUP B\n"
    "AREA HIDDEN 2:280/1\n"
    "GROUP C\n"
    "AREA LOOSE 2:280/1\n"
    "EXPORT 2:280/5\n";

struct ReplyTest : AreafixFixture {
  void SetUp() override {
    AreafixFixture::SetUp();
    load(LISTS);
    // A global that MessagesPerDay changes. Reset here, it keeps the rates in the expected rows at
    // "?" whatever ran before.
    stats_day = 0;
  }
  const NodeEntry& node5() { return *config_find_node(g_cfg, addr(2, 280, 5)); }
};

// One row of an area list: mark, tag in 28 columns, description in 33, the rate right-aligned in 8.
std::string row(char mark, const std::string& tag, const std::string& desc, const std::string& rate) {
  // The arguments must fit their columns: a tag over 28, a description over 33 or a rate over 8
  // characters would make the unsigned subtraction wrap.
  return mark + tag + std::string(28 - tag.size(), ' ') + "  " + desc + std::string(33 - desc.size(), ' ') + "  " +
         std::string(8 - rate.size(), ' ') + rate + "\r";
}

// A reply with a gap where memory ran out would tell the node something else than what was done: not sent.
TEST_F(ReplyTest, ReplyThatLostALineIsNotSent) {
  AreafixReplyPtr reply = reply_new("Joe Sysop", addr(2, 280, 1), "Bob", addr(2, 280, 5), "AreaFix response");
  ASSERT_NE(nullptr, reply);
  {
    ScopedAllocFailure no_chunk(sizeof(TextChunk));
    // More than one chunk's worth: the lines past the first chunk are lost.
    for (int i = 0; i < 60; ++i) reply_printf(*reply, "%s", std::string(200, 'x').c_str());
  }
  // This line is stored, but lost_line stays set from the failures above, so the reply is still
  // refused.
  reply_printf(*reply, "%s", "A line that finds memory again");
  EXPECT_EQ(0, reply_send(*reply));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(1, g_flags.out_of_memory);
}

TEST_F(ReplyTest, AreaListGroupsSortsAndMarks) {
  send_area_list(LIST_ALL, addr(2, 280, 1), "Bob", node5());
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ("AreaFix list of areas", sent_[0].subject);
  EXPECT_EQ("Bob", sent_[0].to);
  const std::string head =
      " Tagname                       Description                         KB/week\r"
      " ----------------------------  ---------------------------------   -------\r";
  // One character over the 28 of the column, so the tag is printed on a line of its own above a
  // row with a blank tag.
  const std::string long_tag = "A_TAG_OF_TWENTY_NINE_LETTERS9";
  EXPECT_EQ(
      "This is a list of all available areas at 2:280/1.0:\r\r"
      " Group: <No group>\r\r" +
          head + row('*', "LOOSE", "", "?") +  // no group sorts first
          "\r Group: Local echoes\r\r" + head + row('*', "alpha", "", "?") + row(' ', "ZETA", "Last of group A", "?") +
          "\r Group: \r\r" + head + " " + long_tag + std::string(70 - long_tag.size(), ' ') + "\r" +
          row(' ', "", "", "?") + row('%', "FED", "", "?") +  // the feed mark wins, and the area counts as connected
          "\rTotally 5 areas, you are connected to 3 of them.\r"
          "A '*' means that you are connected to the area.\r"
          "A '%' means that you are the feed for the area.\r",
      sent_[0].text);
  EXPECT_TRUE(logged("AreaFix: Sending list of areas to 2:280/5.0"));
}

TEST_F(ReplyTest, QueryAndUnlinkedTakeTheirAreas) {
  send_area_list(LIST_QUERY, addr(2, 280, 1), "Bob", node5());
  send_area_list(LIST_UNLINKED, addr(2, 280, 1), "Bob", node5());
  ASSERT_EQ(2u, sent_.size());
  const std::string& query = sent_[0].text;
  const std::string& unlinked = sent_[1].text;
  // The character before each tag is its mark. A query prints no '*', so linked areas show a blank
  // and only the feed shows '%'.
  for (const char* tag : {" LOOSE", " alpha", "%FED"}) EXPECT_NE(query.npos, query.find(tag)) << tag;
  EXPECT_NE(query.npos, query.find("\r\r3 linked areas.\rA '%' means that you are the feed for the area.\r"));
  for (const char* tag : {"ZETA", "A_TAG_OF"}) EXPECT_NE(unlinked.npos, unlinked.find(tag)) << tag;
  for (const char* tag : {"alpha", "FED", "HIDDEN", "LOOSE"}) EXPECT_EQ(unlinked.npos, unlinked.find(tag)) << tag;
  // The summary is 20 characters long, so finding it at size - 20 proves that nothing follows it,
  // the '%' legend included.
  EXPECT_EQ(unlinked.size() - 20, unlinked.find("\r\r2 unlinked areas.\r"));
}

TEST_F(ReplyTest, UplinkListsJoinTheListUnderIncludeForward) {
  // ALPHA matches the configured alpha without regard to case and is dropped. The second UPONLY is
  // a duplicate, so the first description stays. The empty line and the mixed line ends must not
  // reach the rows.
  write("up.lst", "ALPHA configured already\n\nUPONLY   Only at the uplink\r\nUPONLY twice\n");
  load(LISTS + "AREALIST 2:280/7 \"" + path("up.lst") + "\" FORWARD DESC GROUP B\n" + "AREALIST 2:280/7 \"" +
       path("missing.lst") + "\" FORWARD GROUP A\n");
  // Set after load, which initialises g_cfg again.
  g_cfg.switches |= CFG_INCLUDEFORWARD;
  send_area_list(LIST_UNLINKED, addr(2, 280, 1), "Bob", node5());
  ASSERT_EQ(1u, sent_.size());
  const std::string& text = sent_[0].text;
  EXPECT_NE(text.npos, text.find(row(' ', "UPONLY", "Only at the uplink", "?")));
  EXPECT_EQ(text.find("UPONLY"), text.rfind("UPONLY"));
  EXPECT_EQ(text.npos, text.find("ALPHA"));
  // ZETA, the 29-letter tag and UPONLY. The missing file adds nothing and does not stop the list.
  EXPECT_NE(text.npos, text.find("3 unlinked areas."));
  EXPECT_TRUE(logged("AreaFix: File " + path("missing.lst") + " not found"));
}

TEST_F(ReplyTest, MessagesPerDay) {
  AreaEntry area;
  EXPECT_EQ(-1, messages_per_day(area));  // never seen
  stats_day = 20000;
  EXPECT_EQ(-1, messages_per_day(area));
  // With no whole day behind it, the area's total so far is the answer: first 0, then 9.
  area.first_time = std::time_t{20000} * 86400 + 3600;  // first message today
  EXPECT_EQ(0, messages_per_day(area));
  area.total_messages = 9;
  EXPECT_EQ(9, messages_per_day(area));
  area.first_time = std::time_t{19990} * 86400;  // ten days ago: the last seven days count
  // The first entry is today and is left out. The seven days before it add up to 28, and 28 / 7
  // gives 4.
  const std::uint16_t days[AREA_DAY_COUNT] = {50, 7, 7, 7, 0, 0, 0, 7};
  std::copy(std::begin(days), std::end(days), area.day_messages);
  EXPECT_EQ(4, messages_per_day(area));
  // Only two whole days have passed, so two entries count: (7 + 7) / 2 is 7.
  area.first_time = std::time_t{19998} * 86400;  // two days ago
  EXPECT_EQ(7, messages_per_day(area));
}

TEST_F(ReplyTest, HelpFileLinesAreSentWhole) {
  // Covers an empty line, which must arrive as a bare carriage return, and a last line that has no
  // line feed.
  write("help.txt", "Send +TAG to connect.\n\nLast line without line feed");
  copy_bounded(g_cfg.areafix_help, path("help.txt"));
  send_help_file(addr(2, 280, 1), "Bob", node5());
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ("AreaFix help", sent_[0].subject);
  EXPECT_EQ("Send +TAG to connect.\r\rLast line without line feed\r", sent_[0].text);
  EXPECT_TRUE(logged("AreaFix: Sending help file to 2:280/5.0"));
}

TEST_F(ReplyTest, ConfigInfoShowsSettingsButNoPassword) {
  send_config_info(addr(2, 280, 1), "Bob", node5());
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ("AreaFix configuration info", sent_[0].subject);
  // The flag lines follow the order of the table in send_config_info, not that of the NODE line. B
  // is in both group lists and appears only as read-only; having no GROUPNAME, it ends after the
  // colon and blank.
  EXPECT_EQ(
      "Configuration for 2:280/5.0:\r\r"
      "           Sysop: Bob\r"
      "          Packer: ZIP\r\r"
      " * You are passive and will not receive any echomail messages\r"
      " * You may do forward-requests\r"
      " * You will receive notifications\r\r"
      "You have full access to these groups:\r\r"
      "A: Local echoes\r\r"
      "You have read-only access to these groups:\r\r"
      "B: \r",
      sent_[0].text);
  EXPECT_EQ(sent_[0].text.npos, sent_[0].text.find("Secret"));
}

TEST_F(ReplyTest, NoticesOfARemovedArea) {
  load(LISTS +
       "NODE 2:280/8 \"\" \"\" SENDAREAFIX SENDTEXT\n"
       "REMOTEAF \"Robot\" \"rpw\"\n"
       "REMOTESYSOP \"Carl\"\n"
       "NODE 2:280/9 \"\" \"\" SENDAREAFIX SENDTEXT\n"
       "REMOTEAF \"Robot9\" \"pw9\"\n"
       "AREA GONE 2:280/1\n"
       "EXPORT 2:280/8 %2:280/9 2:280/5\n");
  // Node 8 gets a robot request and a text for its sysop, and node 9, the feed, only the request.
  // Node 5 has neither SENDAREAFIX nor SENDTEXT and gets nothing, which makes three messages.
  notify_area_removed(*config_find_area(g_cfg, "GONE"));
  ASSERT_EQ(3u, sent_.size());
  EXPECT_EQ("Robot", sent_[0].to);
  EXPECT_EQ("rpw", sent_[0].subject);
  EXPECT_EQ("-GONE\r---.Generated by Tarnwick v1.1 \r", sent_[0].text);
  EXPECT_EQ("Carl", sent_[1].to);
  EXPECT_EQ("Area removed", sent_[1].subject);
  EXPECT_EQ(
      "The area \"GONE\" has been removed by the uplink.\r"
      "A message has been sent to your AreaFix.\r",
      sent_[1].text);
  EXPECT_EQ("Robot9", sent_[2].to);  // the feed gets the robot request only
  for (const AreafixMail& s : sent_) {
    EXPECT_EQ(MSG_PRIVATE, s.attributes);
    EXPECT_EQ(1, s.generated);
    EXPECT_EQ("Joe Sysop", s.from);
  }
}

TEST_F(ReplyTest, UplinkWithoutRouteIsAskedFromTheMainAka) {
  NodeEntry& uplink = *config_find_node(g_cfg, addr(2, 280, 7));
  // Both lines are queued on the node entry and leave together in one message.
  ASSERT_EQ(1, queue_uplink_line("+ONE", uplink));
  ASSERT_EQ(1, queue_uplink_line(std::string(80, 'L').c_str(), uplink));  // cut to 70
  send_uplink_requests();
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ(1u, sent_[0].orig.node);
  EXPECT_EQ("+ONE\r" + std::string(70, 'L') + "\r---.Generated by Tarnwick v1.1 \r", sent_[0].text);
  EXPECT_TRUE(logged("AreaFix: No route found for 2:280/7, sending the request from 2:280/1"));
  EXPECT_TRUE(uplink.reply_lines.empty());
  // The queue was emptied by the first call, so a second one must not repeat the request.
  send_uplink_requests();
  EXPECT_EQ(1u, sent_.size());
}

}  // namespace
}  // namespace tw
