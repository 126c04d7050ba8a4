/*
 * Drives areafix_handle with requests built from a sender, a subject holding password and
 * switches, and a body of command lines, and checks what comes out: the messages captured in
 * sent_, the log lines and the changed configuration in g_cfg. Each test starts from the BASE
 * configuration, which the fixture loads, and some load an extended one over it. The captured
 * messages, the log and the configuration pile up within a test, so a test with several requests
 * clears or resets what its next check reads. The later parts swap in a fake messagebase format
 * for rescans and cover removed areas and requests to uplinks.
 */
#include "areafix/areafix.h"

#include <gtest/gtest.h>

#include <climits>

#include "areafix/areafix_fixture.h"
#include "areafix/uplink.h"
#include "mb/messagebase.h"

namespace tw {
namespace {

// 2:280/5 may use groups A and B, and C read-only; 2:280/7 is the uplink and feed of FEEDED.
const std::string BASE =
    "SYSOP \"Joe Sysop\"\n"
    "AKA 2:280/1\n"
    "PACKER ZIP \"zip -j %a %f\" \"unzip %a\" \"PK\"\n"
    "PACKER ARJ \"\" \"unarj %a\" \"ARJ\"\n"
    "NODE 2:280/5 \"\" \"\" FORWARDREQ\n"
    "AREAFIXINFO \"Secret\" \"AB\" \"C\" \"\"\n"
    "NODE 2:280/6 \"\" \"\"\n"
    "AREAFIXINFO \"\" \"AB\" \"\" \"\"\n"
    "NODE 2:280/7 \"\" \"\" SENDAREAFIX SENDTEXT\n"
    "AREAFIXINFO \"up\" \"ABC\" \"\" \"\"\n"
    "REMOTEAF \"AreaFix\" \"uppw\"\n"
    "REMOTESYSOP \"Uplink Sysop\"\n"
    "ROUTE \"NET 2:280\" NET 2:280/1\n"
    "AREA ECHO1 2:280/1\n"
    "GROUP A\n"
    "AREA ECHO2 2:280/1\n"
    "EXPORT 2:280/5\n"
    "GROUP A\n"
    "AREA ECHO3 2:280/1\n"
    "GROUP C\n"
    "AREA OTHER 2:280/1\n"
    "GROUP D\n"
    "AREA NOGROUP 2:280/1\n"
    "AREA MAND 2:280/1\n"
    "EXPORT 2:280/5\n"
    "GROUP A\n"
    "MANDATORY\n"
    "AREA FEEDED 2:280/1\n"
    "EXPORT %2:280/7 2:280/5\n"
    "GROUP B\n"
    "NETMAIL NETMAIL 2:280/1 MSG netmail\n";

// The usual requester: linked to ECHO2, MAND and FEEDED in BASE, and not to ECHO1 or ECHO3.
const NodeAddr NODE5 = addr(2, 280, 5);

// Helpers look nodes and areas up afresh on each call, so they show the configuration as the last
// request left it.
struct AreafixTest : AreafixFixture {
  void SetUp() override {
    AreafixFixture::SetUp();
    load(BASE);
  }
  // Handles one request from 2:280/5 with the right password; the reply is the first message sent.
  std::string answer(const std::string& body, const std::string& subject = "Secret") {
    // sent_ is not cleared here. A test calling this twice must clear it in between, or it gets
    // the first reply again.
    MailMessagePtr m = request(NODE5, subject, body);
    EXPECT_EQ(1, areafix_handle(*m));
    return sent_.empty() ? std::string() : sent_[0].text;
  }
  // The lookup result is dereferenced unchecked, here and in area(), so only configured nodes and
  // areas may be named. Tests that expect an area to be gone call config_find_area themselves.
  NodeEntry& node(unsigned n) { return *config_find_node(g_cfg, addr(2, 280, n)); }
  AreaEntry& area(const char* tag) { return *config_find_area(g_cfg, tag); }
  // The access mode of node n in the area, -1 when not linked.
  int mode(const char* tag, unsigned n) {
    for (const AreaLink& l : area(tag).links) {
      // Links point to the node entries in g_cfg, so comparing addresses is enough to identify the
      // node.
      if (l.node == &node(n)) return l.mode;
    }
    return -1;
  }
};

TEST_F(AreafixTest, RequestWithoutRouteIsDroppedUnanswered) {
  // The only ROUTE in BASE covers net 2:280, so a reply to 2:999/1 would have no way out.
  MailMessagePtr m = request(addr(2, 999, 1), "Secret", "+ECHO1\r");
  EXPECT_EQ(1, areafix_handle(*m));
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(logged("No route found for 2:999/1.0"));
}

TEST_F(AreafixTest, UnknownNodeIsToldSoAndNothingChanges) {
  // Node 99 has no NODE entry, but the route for net 2:280 matches it, so this refusal can be
  // answered.
  MailMessagePtr m = request(addr(2, 280, 99), "Secret", "+ECHO1\r");
  EXPECT_EQ(1, areafix_handle(*m));
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ("Sorry, your node is not configured here.\r", sent_[0].text);
  EXPECT_EQ("AreaFix response", sent_[0].subject);
  EXPECT_EQ("Joe Sysop", sent_[0].from);
  EXPECT_EQ("Remote Sysop", sent_[0].to);
  EXPECT_EQ(MSG_PRIVATE, sent_[0].attributes);
  EXPECT_EQ(1, sent_[0].generated);
  EXPECT_TRUE(logged("AreaFix: Unknown node 2:280/99.0"));
  EXPECT_EQ(0, g_cfg.changed);
}

// The password is the first word of the subject; what follows it, such as -q, is read as switches.
// Each row sends the same +ECHO1, so the link shows whether the request was carried out.
TEST_F(AreafixTest, PasswordMustMatchWholeAndNeverShowsInTheLog) {
  const struct {
    unsigned node;
    const char* subject;
    bool accepted;
  } cases[] = {
      {5, "Secret", true}, {5, "sECRET -q", true},  // case does not matter
      {5, "Secre", false}, {5, "Secretx", false},  {5, "", false},
      {5, "wrong", false}, {6, "", false},  // a node without a password may not use AreaFix
      {6, "\"\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    sent_.clear();
    log_.clear();
    MailMessagePtr m = request(addr(2, 280, c.node), c.subject, "+ECHO1\r");
    EXPECT_EQ(1, areafix_handle(*m));
    ASSERT_FALSE(sent_.empty());
    EXPECT_EQ(c.accepted, sent_[0].text != "Sorry, wrong password.\r");
    EXPECT_EQ(!c.accepted, logged(str_printf("AreaFix: Wrong password from 2:280/%u.0", c.node)));
    // The subject "Secretx" contains the real password, so this also covers logging a wrong guess
    // as it was received.
    EXPECT_FALSE(log_mentions("Secret"));
    // Mode 0 is a full link; -1 means that the refused request linked nothing.
    EXPECT_EQ(c.accepted ? 0 : -1, mode("ECHO1", c.node));
    // Without this the link would stay, and the later refused rows of node 5 would find mode 0
    // instead of -1.
    if (c.accepted) area("ECHO1").links.clear();
  }
}

TEST_F(AreafixTest, ConnectAndDisconnectSingleAreas) {
  // The lines run in order and build on each other: ECHO1 is attached and later detached, while
  // ECHO2 is linked from the start. A tag without a sign means attach, and the comma in "-ECHO1,"
  // with no option after it does no harm.
  const std::string reply = answer(
      "+ECHO1\r"
      "ECHO2\r"
      "Echo3\r"
      "+OTHER\r"
      "+NOGROUP\r"
      "-MAND\r"
      "-ECHO2\r"
      "-ECHO1,\r"
      "-OTHER\r"
      "-NOSUCH\r"
      "+NOSUCH\r"
      "+NETMAIL\r");
  // The reply repeats each command as it was typed, "Echo3" included, next to its result. NETMAIL
  // is missing from this excerpt's expectation only where its result is not compared.
  EXPECT_EQ(item("+ECHO1", "Attached") + item("ECHO2", "You are already attached to that area") +
                item("Echo3", "Attached as read-only") + item("+OTHER", "You don't have access to that area") +
                item("+NOGROUP", "You don't have access to that area") +
                item("-MAND", "You are not allowed to detach from that area") + item("-ECHO2", "Detached") +
                item("-ECHO1,", "Detached") + item("-OTHER", "You are not attached to that area") +
                item("-NOSUCH", "Unknown area") + item("+NOSUCH", "Unknown area"),
            reply);
  EXPECT_EQ(-1, mode("ECHO1", 5));
  EXPECT_EQ(-1, mode("ECHO2", 5));
  EXPECT_EQ(LINK_READONLY, mode("ECHO3", 5));
  EXPECT_EQ(-1, mode("OTHER", 5));
  EXPECT_EQ(LINK_FULL, mode("MAND", 5));
  // Only areas whose links really changed are marked dirty; the refused commands for MAND and
  // OTHER leave theirs unmarked.
  EXPECT_TRUE(area("ECHO2").dirty && area("ECHO3").dirty);
  EXPECT_FALSE(area("MAND").dirty || area("OTHER").dirty);
  EXPECT_EQ(1, g_cfg.changed);
  EXPECT_TRUE(logged("AreaFix: Attached to ECHO1"));
  EXPECT_TRUE(logged("AreaFix: Attached to ECHO3 as read-only"));
  EXPECT_TRUE(logged("AreaFix: Detached from ECHO2"));
  EXPECT_TRUE(logged("AreaFix: Unknown area NOSUCH"));
}

TEST_F(AreafixTest, WildcardsReportEachAreaAndSayWhenNoneMatched) {
  // With "=" nothing is attached or detached; it picks areas that are already linked, which is why
  // ECHO2 gives "Nothing to do".
  const std::string reply = answer("+ECHO*\r+ZZ*\r=ECH?2\r-ZZ*\r");
  // A list of matched areas is closed by an empty line, whereas the message that nothing matched
  // is not.
  EXPECT_EQ(
      "+ECHO*\r\r"
      "   Attached to ECHO1\r"
      "   You are already attached to ECHO2\r"
      "   Attached to ECHO3 as read-only\r"
      "\r"
      "+ZZ*\r\r"
      "   There were no matching areas to connect to\r"
      "=ECH?2\r\r"
      "   Nothing to do with ECHO2\r"
      "\r"
      "-ZZ*\r\r"
      "   There were no matching areas to detach from\r",
      reply);
  EXPECT_EQ(LINK_FULL, mode("ECHO1", 5));
  EXPECT_EQ(-1, mode("OTHER", 5));  // other groups are passed over silently
}

TEST_F(AreafixTest, EmptyPatternsNameNoArea) {
  // The last line has an option but no tag before the comma, so it must not be taken for a rescan
  // of something.
  const std::string reply = answer("+\r-\r=\r,R=5\r");
  EXPECT_EQ(
      item("+", "Unknown area") + item("-", "Unknown area") + item("=", "Unknown area") + item(",R=5", "Unknown area"),
      reply);
  EXPECT_EQ(0, g_cfg.changed);
}

TEST_F(AreafixTest, BannedNodeIsNotLinked) {
  // Node 5 has access to group A, so nothing but the ban can refuse this request.
  area("ECHO1").banned.append().node = &node(5);
  EXPECT_EQ(item("+ECHO1", "You have been banned from that area"), answer("+ECHO1\r"));
  EXPECT_EQ(-1, mode("ECHO1", 5));
  EXPECT_TRUE(logged("AreaFix: This node is banned in ECHO1"));
}

TEST_F(AreafixTest, DefReadOnlyAreaLinksReadOnly) {
  // Group A gives node 5 full access, so the read-only link comes from the flag of the area and
  // not from the node's groups.
  area("ECHO1").flags |= AREA_DEFREADONLY;
  EXPECT_EQ(item("+ECHO1", "Attached as read-only"), answer("+ECHO1\r"));
  EXPECT_EQ(LINK_READONLY, mode("ECHO1", 5));
}

TEST_F(AreafixTest, TearLineKludgesAndEmptyBodies) {
  EXPECT_EQ("Nothing to do.\r", answer(""));
  sent_.clear();
  // The kludge line starting with \x01 and the blank line are skipped, and reading stops at the
  // tear line, so the +ECHO1 after it is never run.
  EXPECT_EQ("Nothing to do.\r", answer("\x01MSGID: 2:280/5 1234\r   \r--- Tearline\r+ECHO1\r"));
  EXPECT_EQ(-1, mode("ECHO1", 5));
  sent_.clear();
  // Blanks around a command and line feeds as line ends are accepted.
  EXPECT_EQ(item("+ECHO1", "Attached"), answer("  +ECHO1  \n---\n-ECHO1\n"));
}

TEST_F(AreafixTest, ReplyNeverBeginsWithAnAreaLine) {
  // Every tosser on the way would take a netmail that begins so for echomail in that area, sent by this system.
  const std::string tag = "FIDONET.INTERNATIONAL.CHAT";
  for (const char* first : {"AREA:", "area:"}) {
    SCOPED_TRACE(first);
    sent_.clear();
    const std::string line = first + tag;
    // The echoed command gets a leading blank only where it would begin with AREA: itself; with a
    // "+" in front it is left alone. Both are too long for the command column, so the result
    // follows on a line of its own.
    EXPECT_EQ(" " + line + "\r" + item("", "Unknown area") + "+" + line + "\r" + item("", "Unknown area"),
              answer(line + "\r+" + line + "\r"));
  }
}

// Keywords and packer names are matched without regard to case. Repeating a command shows the
// answer for a node already in the wanted state, and %RESCAN is refused because this test does not
// set CFG_ALLOWRESCAN.
TEST_F(AreafixTest, PercentCommandsChangeTheNode) {
  const std::string reply = answer(
      "%PAUSE\r%pause\r%RESUME\r%RESUME\r%FOO\r%RESCAN\r"
      "%COMPRESS\r%COMPRESS ?\r%COMPRESS arj\r%COMPRESS zip\r");
  // ARJ is defined in BASE but is neither listed nor accepted below, so being configured is not
  // enough to be offered. NONE is added to the list although no PACKER line defines it.
  const std::string packers = item("", "ZIP") + item("", "NONE");
  EXPECT_EQ(item("%PAUSE", "Your system is marked as passive") + item("", "Send %RESUME to get echomail again") +
                item("%pause", "Your system is already passive") + item("%RESUME", "Your system is active again") +
                item("%RESUME", "Your system is not paused") + item("%FOO", "Unknown command") +
                item("%RESCAN", "No rescanning allowed") + item("%COMPRESS", "No new method specified") +
                item("%COMPRESS ?", "Sending list of packers:") + packers +
                item("%COMPRESS arj", "Unknown packer. Choose from this list:") + packers +
                item("%COMPRESS zip", "Packed changed"),
            reply);
  // %RESUME came after %PAUSE, so the flag must be clear again.
  EXPECT_EQ(0u, node(5).flags & NODE_PASSIVE);
  ASSERT_NE(nullptr, node(5).packer);
  EXPECT_STREQ("ZIP", node(5).packer->name);
  EXPECT_EQ(1, node(5).dirty);
  sent_.clear();
  answer("%COMPRESS none\r");
  // NONE is stored as a null packer, so code using node.packer has to expect that.
  EXPECT_EQ(nullptr, node(5).packer);
}

TEST_F(AreafixTest, CompressOffersOnlyPackersDefinedAboveTheNode) {
  // The rewritten file would not read with a NODE line naming a packer that is defined further down.
  load(BASE + "PACKER LATER \"later -a %a %f\" \"\" \"LA\"\n");
  // The list is the same as without LATER, and asking for it by name is answered like any unknown
  // packer.
  const std::string packers = item("", "ZIP") + item("", "NONE");
  EXPECT_EQ(item("%COMPRESS ?", "Sending list of packers:") + packers +
                item("%COMPRESS later", "Unknown packer. Choose from this list:") + packers,
            answer("%COMPRESS ?\r%COMPRESS later\r"));
  EXPECT_EQ(nullptr, node(5).packer);
}

// An empty quoted password counts as none given. The reply shows eight asterisks whatever the
// length, for a rejected password too, so neither the text nor its length gets out.
TEST_F(AreafixTest, PasswordChangeIsMaskedAndBounded) {
  const std::string forty(40, 'x');
  const std::string reply = answer("%PWD\r%PWD \"\"\r%PWD " + forty + "\r%PWD NewPass\r");
  EXPECT_EQ(item("%PWD", "No new password specified") + item("%PWD", "No new password specified") +
                item("%PWD ********", "Password too long, at most 39 characters") +
                item("%PWD ********", "AreaFix password changed"),
            reply);
  EXPECT_STREQ("NewPass", node(5).areafix_password);
  EXPECT_TRUE(logged("AreaFix: Password changed for 2:280/5.0"));
  EXPECT_FALSE(log_mentions("NewPass"));
  EXPECT_FALSE(log_mentions(forty));
  sent_.clear();
  // The change already applies to the next request, which has to carry NewPass in its subject. 39
  // characters is the longest password accepted; the 40 above were one too many.
  answer("%PWD " + std::string(39, 'y') + "\r", "NewPass");
  EXPECT_EQ(std::string(39, 'y'), node(5).areafix_password);
}

// Switches in the subject and commands in the body ask for lists alike. The reply acknowledges
// them in the order given, with the subject first.
TEST_F(AreafixTest, ListRequestsAreSentAfterTheReplyInOrder) {
  // No such file is written, so the help message has to carry the error text instead of being left
  // out.
  copy_bounded(g_cfg.areafix_help, path("nohelp.txt"));
  MailMessagePtr m = request(NODE5, "Secret -L", "%INFO\r%HELP\r%UNLINKED\r%QUERY\r");
  ASSERT_EQ(1, areafix_handle(*m));
  ASSERT_EQ(6u, sent_.size());
  EXPECT_EQ(item("-L", "Sending list of all areas") + item("%INFO", "Sending configuration info") +
                item("%HELP", "Sending help file") + item("%UNLINKED", "Sending list of all unlinkedareas") +
                item("%QUERY", "Sending query"),
            sent_[0].text);
  // The lists go out in a fixed order, not in the order asked for: all areas (-L), connected
  // (%QUERY), unlinked, help and, though requested first in the body, the configuration info last.
  const char* subjects[] = {"AreaFix response",      "AreaFix list of areas", "AreaFix list of areas",
                            "AreaFix list of areas", "AreaFix help",          "AreaFix configuration info"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(subjects[i], sent_[i].subject) << i;
  EXPECT_EQ(0u, sent_[1].text.find("This is a list of all available areas at 2:280/1.0:"));
  EXPECT_EQ(0u, sent_[2].text.find("This is a list of all connected areas at 2:280/1.0:"));
  EXPECT_EQ(0u, sent_[3].text.find("This is a list of all unlinked areas at 2:280/1.0:"));
  EXPECT_EQ("*** Error *** : Couldn't open help file\r", sent_[4].text);
  for (const AreafixMail& s : sent_) {
    EXPECT_EQ("Remote Sysop", s.to);
    EXPECT_EQ(2u, s.dest.zone);
    EXPECT_EQ(5u, s.dest.node);
  }
}

// A limit of 0 means no splitting; other values below 10, negative ones included, are raised to
// 10.
TEST_F(AreafixTest, LongRepliesAreSentInNumberedParts) {
  const struct {
    int limit;
    std::size_t parts;
  } cases[] = {{0, 1}, {10, 3}, {3, 3}, {-5, 3}};  // below 10 counts as 10
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    sent_.clear();
    g_cfg.areafix_max_lines = c.limit;
    std::string body;
    // Fifteen unknown commands give fifteen result lines, which is more than one part of ten lines
    // can hold.
    for (int i = 0; i < 15; ++i) body += "%FOO\r";
    answer(body);
    ASSERT_EQ(c.parts, sent_.size());
    // The checks below index sent_[1] and sent_[2], which an unsplit reply does not have.
    if (c.parts == 1) continue;
    std::string first;
    // Eight results, the empty line and the notice make up the ten lines of the first part, which
    // leaves seven results for the other two.
    for (int i = 0; i < 8; ++i) first += item("%FOO", "Unknown command");
    EXPECT_EQ(first + "\r(Continued in next message)\r", sent_[0].text);
    EXPECT_EQ("AreaFix response", sent_[0].subject);
    EXPECT_EQ("AreaFix response (part 2)", sent_[1].subject);
    EXPECT_EQ("AreaFix response (part 3)", sent_[2].subject);
    EXPECT_EQ(0u, sent_[1].text.find("(Continued from previous message)\r\r" + item("%FOO", "Unknown command")));
  }
}

// ---- rescans ----

long g_rescan_count = -2;
// What fake_rescan returns: 1 for success, 0 for failure. It is a global and outlives a test, so a
// test that changes it must set it back.
int g_rescan_result = 1;
Result fake_import(MailMessage&, AreaEntry&) { return RESULT_OK; }
// Records the count it was asked for and never calls the handler, so a successful rescan reports 0
// messages.
int fake_rescan(AreaEntry&, long count, const MessageHandler&) {
  g_rescan_count = count;
  return g_rescan_result;
}
// The two formats differ only in the last member: a null rescan function is how a format says that
// it cannot rescan.
const MessagebaseFormat RESCANNABLE = {"FAKE", "", nullptr, nullptr, fake_import, nullptr, fake_rescan};
const MessagebaseFormat NO_RESCAN = {"FAKE", "", nullptr, nullptr, fake_import, nullptr, nullptr};

TEST_F(AreafixTest, RescanOptions) {
  // ECHO1 and ECHO2 get a messagebase here, while ECHO3 stays pass-through as in BASE, so each
  // reason for refusing a rescan has its own area.
  area("ECHO1").format = &RESCANNABLE;
  area("ECHO2").format = &NO_RESCAN;
  // Only the end of the reply is compared, as the lines before it depend on whether the area was
  // attached too. A bad option is quoted whole, blanks included, and a number too large is capped:
  // twenty nines arrive as INT32_MAX.
  const struct {
    const char* line;
    bool allow;
    std::string reply_tail;
    long count;  // handed to the messagebase; -2 when it was not asked
  } cases[] = {
      {"ECHO1,R=20", true, item("", "Rescanned 0 messages"), 20},
      {"ECHO1,r= 7", true, item("", "Unknown option r= 7"), -2},
      {"ECHO1,R=x", true, item("", "Unknown option R=x"), -2},
      {"ECHO1,R=", true, item("", "Unknown option R="), -2},
      {"ECHO1 , R=99999999999999999999", true, item("", "Rescanned 0 messages"), INT32_MAX},
      {"ECHO1,R=5", false, item("", "No rescanning allowed"), -2},
      {"ECHO3,R=5", true, item("", "Can't rescan, area is pass-through"), -2},
      {"=ECHO2,R=5", true, item("", "Can't rescan, messagebase does not support rescan"), -2},
      {"=ECHO2", true, item("", "Nothing to do"), -2},
      {"=ECHO1", true, item("=ECHO1", "You are not attached to this area"), -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    sent_.clear();
    g_rescan_count = -2;
    // The earlier rows attach these two, so they are detached again. ECHO2 keeps its link, since
    // the "=" rows need an area that is attached.
    for (const char* tag : {"ECHO1", "ECHO3"}) area(tag).links.clear();
    g_cfg.switches = c.allow ? CFG_ALLOWRESCAN : 0;
    const std::string reply = answer(std::string(c.line) + "\r");
    // The sizes are unsigned: with a shorter reply the subtraction below would wrap and substr
    // would throw.
    ASSERT_GE(reply.size(), c.reply_tail.size());
    EXPECT_EQ(c.reply_tail, reply.substr(reply.size() - c.reply_tail.size()));
    EXPECT_EQ(c.count, g_rescan_count);
  }
}

// Here the rescan comes from the earlier %RESCAN line, as +ECHO1 carries no option of its own.
TEST_F(AreafixTest, PercentRescanRescansEveryAreaConnectedAfterIt) {
  g_cfg.switches = CFG_ALLOWRESCAN;
  area("ECHO1").format = &RESCANNABLE;
  g_rescan_count = -2;
  const std::string reply = answer("%RESCAN\r+ECHO1\r");
  EXPECT_EQ(item("%RESCAN", "Will rescan all areas added after this line") + item("+ECHO1", "Attached") +
                item("", "Rescanned 0 messages"),
            reply);
  EXPECT_EQ(0, g_rescan_count);  // the whole area
  EXPECT_TRUE(logged("AreaFix: Rescanning ECHO1"));
  // The flag must be down again afterwards, or later work in the same run would still count as
  // rescanning.
  EXPECT_EQ(0, g_flags.rescanning);
}

// A failed rescan makes areafix_handle return 0, and not even the reply for the area already
// attached is sent.
TEST_F(AreafixTest, FailingRescanStopsTheJob) {
  g_cfg.switches = CFG_ALLOWRESCAN;
  area("ECHO1").format = &RESCANNABLE;
  g_rescan_result = 0;
  MailMessagePtr m = request(NODE5, "Secret", "+ECHO1,R=3\r");
  EXPECT_EQ(0, areafix_handle(*m));
  // Put back before the test ends, because the other rescan tests rely on success. The check above
  // is an EXPECT, so this line is reached even if that fails.
  g_rescan_result = 1;
  EXPECT_TRUE(sent_.empty());
}

// ---- removing areas ----

TEST_F(AreafixTest, FeedLeavingRemovesTheAreaUnderRemoveWhenFeed) {
  g_cfg.switches = CFG_REMOVEWHENFEED;
  // Node 5 is the link that stays behind; without SENDTEXT it would get no notice of the removal.
  node(5).flags |= NODE_SENDTEXT;
  copy_bounded(node(5).remote_sysop, "Reader");
  // Taken before the request, since afterwards the area can no longer be found by its tag although
  // its entry still exists.
  AreaEntry* feeded = &area("FEEDED");
  MailMessagePtr m = request(addr(2, 280, 7), "up", "-FEEDED\r");
  ASSERT_EQ(1, areafix_handle(*m));
  EXPECT_TRUE(logged("AreaFix: Feed disconnected, removing area FEEDED"));
  // The remaining link is told while the request runs; the reply comes last.
  ASSERT_EQ(2u, sent_.size());
  EXPECT_EQ("Reader", sent_[0].to);
  EXPECT_EQ("Area removed", sent_[0].subject);
  EXPECT_EQ("The area \"FEEDED\" has been removed by the uplink.\r", sent_[0].text);
  EXPECT_EQ(item("-FEEDED", "Detached"), sent_[1].text);
  EXPECT_EQ(nullptr, config_find_area(g_cfg, "FEEDED"));
  EXPECT_EQ(AREA_REMOVED, feeded->kind);  // still in the list until the end of the job
  EXPECT_TRUE(feeded->links.empty());
  EXPECT_EQ(1, g_cfg.changed);
  const std::size_t areas = g_cfg.areas.size();
  // Only this call takes the entry out of the list, so feeded is not used from here on.
  free_removed_areas();
  EXPECT_EQ(areas - 1, g_cfg.areas.size());
  EXPECT_EQ(nullptr, config_find_area(g_cfg, "FEEDED"));
}

TEST_F(AreafixTest, AnAreaAddedInTheRoomOfAFreedOneIsFound) {
  area("ECHO2").kind = AREA_REMOVED;
  // This lookup has to come before the removal: whatever config_find_area keeps from it is then
  // out of date, while the number of areas below is the same again.
  ASSERT_NE(nullptr, config_find_area(g_cfg, "ECHO1"));
  const std::size_t areas = g_cfg.areas.size();
  free_removed_areas();
  AreaEntry& added = g_cfg.areas.append();  // as many areas as when the lookup above saw them
  copy_bounded(added.tag, "NEW.ECHO");
  added.kind = AREA_ECHOMAIL;
  ASSERT_EQ(areas, g_cfg.areas.size());
  EXPECT_EQ(&added, config_find_area(g_cfg, "new.echo"));
  EXPECT_EQ(nullptr, config_find_area(g_cfg, "ECHO2"));
}

// Node 5 is the only reader of both areas. FEEDED has a feed, which must be told to stop sending;
// ECHO2 has none and is simply removed.
TEST_F(AreafixTest, LastReaderOfPassThroughAreaLeavingAsksTheFeedToDropIt) {
  g_cfg.switches = CFG_AREAFIXREMOVE;
  MailMessagePtr m = request(NODE5, "Secret", "-FEEDED\r-ECHO2\r");
  ASSERT_EQ(1, areafix_handle(*m));
  EXPECT_TRUE(logged("AreaFix: Area FEEDED removed, message sent to areafix"));
  EXPECT_TRUE(logged("AreaFix: Area ECHO2 removed"));
  EXPECT_EQ(nullptr, config_find_area(g_cfg, "FEEDED"));
  EXPECT_EQ(nullptr, config_find_area(g_cfg, "ECHO2"));
  // The reply and one request: the removal of ECHO2 gives no message.
  ASSERT_EQ(2u, sent_.size());
  const AreafixMail& up = sent_[1];
  EXPECT_EQ("AreaFix", up.to);
  // The request is addressed with the REMOTEAF name and password of node 7, not with the password
  // that node 7 itself uses here.
  EXPECT_EQ("uppw", up.subject);
  EXPECT_EQ(7u, up.dest.node);
  EXPECT_EQ(1u, up.orig.node);
  EXPECT_EQ("-FEEDED\r---.Generated by Tarnwick v1.1 \r", up.text);
  // The queue must be empty after sending, or the next request would ask for the same again.
  EXPECT_TRUE(node(7).reply_lines.empty());
}

TEST_F(AreafixTest, FeedIsAskedToDropAPassThroughAreaOnlyByItsWholeTag) {
  // "-" and a tag of 70 no longer fit a request line: cut, it would drop another area at the feed.
  const std::string fits(69, 'F'), too_long(70, 'L');
  // Both areas are set up alike, with a feed and one reader, so only the length of the tag can
  // make the difference.
  std::string cfg = BASE;
  for (const std::string& tag : {fits, too_long}) cfg += "AREA " + tag + " 2:280/1\nEXPORT %2:280/7 2:280/5\nGROUP A\n";
  load(cfg);
  g_cfg.switches = CFG_AREAFIXREMOVE;
  MailMessagePtr m = request(NODE5, "Secret", "-" + fits + "\r-" + too_long + "\r");
  ASSERT_EQ(1, areafix_handle(*m));
  ASSERT_EQ(2u, sent_.size());
  EXPECT_EQ("-" + fits + "\r---.Generated by Tarnwick v1.1 \r", sent_[1].text);
  EXPECT_EQ(nullptr, config_find_area(g_cfg, fits.c_str()));
  ASSERT_NE(nullptr, config_find_area(g_cfg, too_long.c_str()));
  // The area and its feed link stay although its last reader is gone, because the feed goes on
  // sending it.
  EXPECT_EQ(LINK_FEED, mode(too_long.c_str(), 7));
  EXPECT_EQ(-1, mode(too_long.c_str(), 5));
  EXPECT_TRUE(logged("AreaFix: Area " + too_long + " kept, its tag is too long for a request to the feed"));
}

TEST_F(AreafixTest, UnknownAreaNotInAnyUplinkList) {
  write("uplink.lst", "\n  \nOTHERTAG description\n");
  // The list is readable and its group fits the node, so only the missing tag leads to "Unknown
  // area".
  load(BASE + "AREALIST 2:280/7 \"" + path("uplink.lst") + "\" FORWARD GROUP A\n");
  EXPECT_EQ(item("+NOTLISTED", "Unknown area"), answer("+NOTLISTED\r"));
  EXPECT_EQ(nullptr, find_forward_list("", "A"));  // blank lines of a list never match
  // The list belongs to group A: asking with B finds nothing, while "AB" below matches, as one
  // fitting letter is enough.
  EXPECT_EQ(nullptr, find_forward_list("OTHERTAG", "B"));
  EXPECT_NE(nullptr, find_forward_list("othertag", "AB"));
}

TEST_F(AreafixTest, ForwardRequestGoesToTheUplinkOnce) {
  write("uplink.lst", "NEWECHO New echo\nNEWER\n");
  // Lists are searched with the access groups only; C is also read-only for the node.
  std::string cfg = BASE;
  const std::string groups = "\"Secret\" \"AB\" ";
  // Node 5 now has C both among its access groups and among its read-only ones. The first lets the
  // list be searched, the second makes the new link read-only.
  cfg.replace(cfg.find(groups), groups.size(), "\"Secret\" \"ABC\" ");
  load(cfg + "AREALIST 2:280/7 \"" + path("uplink.lst") + "\" FORWARD GROUP C\n");
  const std::string reply = answer("+NEWECHO\r+newer\r");
  EXPECT_EQ(item("+NEWECHO", "Request sent to 2:280/7.0") + item("+newer", "Request sent to 2:280/7.0"), reply);
  ASSERT_EQ(2u, sent_.size());
  // Both tags share one message, in the order asked, spelled as the requester typed them and
  // without the "+".
  EXPECT_EQ("NEWECHO\rnewer\r---.Generated by Tarnwick v1.1 \r", sent_[1].text);
  AreaEntry* created = config_find_area(g_cfg, "NEWECHO");
  ASSERT_NE(nullptr, created);
  EXPECT_EQ('C', created->group);
  EXPECT_EQ(LINK_READONLY, mode("NEWECHO", 5));
  EXPECT_TRUE(logged("AreaFix: NEWECHO requested from 2:280/7.0"));
}

// A forward request is the bare tag, so 70 characters still fit; a request to drop an area has a
// "-" in front and only leaves room for 69.
TEST_F(AreafixTest, ForwardRequestOnlyForTagsThatFitARequestLine) {
  // Longer tags would be asked for cut, and an area made for a tag beyond an area tag's length would be made
  // again by every request, as it is never found by that tag.
  const std::string fits(70, 'F'), too_long(71, 'L'), beyond_tags(85, 'B');
  write("uplink.lst", fits + "\n" + too_long + "\n" + beyond_tags + "\n");
  load(BASE + "AREALIST 2:280/7 \"" + path("uplink.lst") + "\" FORWARD GROUP A\n");
  const std::size_t areas = g_cfg.areas.size();
  // The second round shows that the area made in the first is found again: the reply changes to
  // already attached, and the count stays at one more than before.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    sent_.clear();
    const std::string reply = answer("+" + fits + "\r+" + too_long + "\r+" + beyond_tags + "\r");
    EXPECT_EQ("+" + fits + "\r" +
                  item("", round == 0 ? "Request sent to 2:280/7.0" : "You are already attached to that area") + "+" +
                  too_long + "\r" + item("", "Unknown area") + "+" + beyond_tags + "\r" + item("", "Unknown area"),
              reply);
    EXPECT_EQ(areas + 1, g_cfg.areas.size());
  }
  EXPECT_EQ(LINK_FULL, mode(fits.c_str(), 5));
  EXPECT_TRUE(logged("AreaFix: Unknown area " + too_long));
  EXPECT_TRUE(logged("AreaFix: Unknown area " + beyond_tags));
}

}  // namespace
}  // namespace tw
