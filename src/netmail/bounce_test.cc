/*
 * Tests the three replies from composing to delivery: a test answers a sample netmail, routing
 * writes the reply, and the checks read it back from the packets, the log or the stored netmail
 * area. The route that SetUp adds lets replies reach the sender, while the destination of the
 * sample, 2:5020/7.1, has no route of its own.
 */
#include "netmail/bounce.h"

#include <gmock/gmock.h>

#include <set>

#include "netmail/netmail_fixture.h"

namespace tw {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const NodeAddr SENDER{2, 280, 9, 0};
const char* const REASON = "Warning! Test.\r\r";

struct Replies : NetmailFixture {
  void SetUp() override {
    NetmailFixture::SetUp();
    add_route("2:280/*", "2:280/9");
  }
  MailMessagePtr incoming(const char* from = "Alice") {
    MailMessagePtr m = netmail(SENDER, {2, 5020, 7, 1}, "\x01MSGID: 2:280/9 1\rBody line\r", "Bob", "Subj");
    copy_bounded(m->from, from);
    copy_bounded(m->msgid, "2:280/9 1");  // as the packet reader takes it from the kludge
    return m;
  }
  // The one reply routed back to the sender.
  SentMessage reply() {
    const auto sent = packets();
    // This is an EXPECT because an ASSERT cannot be used in a function that returns a value. The
    // empty SentMessage below keeps the test from reading sent[0] when there is none.
    EXPECT_EQ(1u, sent.size());
    return sent.empty() ? SentMessage{} : sent[0];
  }
};

// The runs of blanks follow from the 40-character name field: 5 + 35 for "Alice", 3 + 37 for
// "Bob", then the blank before the parenthesis. "@TOPT 1" comes from the point in the destination
// 2:5020/7.1.
TEST_F(Replies, BounceShowsTheMessageWithVisibleKludges) {
  ASSERT_EQ(1, send_bounce(*incoming(), REASON));
  const SentMessage r = reply();
  EXPECT_EQ("Bounced message", r.subject);
  EXPECT_EQ(MSG_PRIVATE, r.attributes);
  EXPECT_EQ(parts(SENDER), parts(r.dest));
  EXPECT_EQ(parts(SENDER), parts(r.packet_dest));
  EXPECT_EQ(parts(aka_->address), parts(r.orig));
  const std::string from_line = "From: Alice" + std::string(35, ' ') + " (2:280/9.0)\r";
  const std::string to_line = "  To: Bob" + std::string(37, ' ') + " (2:5020/7.1)\r";
  EXPECT_THAT(r.text,
              HasSubstr(std::string(REASON) + "This is the message that was bounced:\r\r" + from_line + to_line +
                        "Subj: Subj\rDate: 01 Jan 26  00:00:00\r\r" + "@TOPT 1\r@MSGID: 2:280/9 1\rBody line\r"));
}

// A reader threads each answer under the message it answers; every answer has a MSGID of its own.
TEST_F(Replies, EachAnswerHasItsOwnMsgidAndRepliesToTheMessage) {
  // send_bounce takes a reason as well, so a lambda without captures wraps it to fit the function
  // pointer.
  const struct {
    const char* what;
    int (*send)(const MailMessage&);
  } kinds[] = {{"bounce", [](const MailMessage& m) { return send_bounce(m, REASON); }},
               {"receipt", send_receipt},
               {"audit", send_audit}};
  // The set lives across both loops, so all six answers must differ in MSGID, not just the three
  // of one round.
  std::set<std::string> msgids;
  for (const bool with_msgid : {true, false}) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(k.what) + (with_msgid ? " of a message with MSGID" : " of one without"));
      MailMessagePtr m = with_msgid ? incoming() : netmail(SENDER, {2, 5020, 7, 1}, "Body line\r", "Bob", "Subj");
      ASSERT_EQ(1, k.send(*m));
      const SentMessage r = reply();
      EXPECT_THAT(r.msgid, ::testing::MatchesRegex("2:280/1 [0-9a-f]{8}"));
      EXPECT_TRUE(msgids.insert(r.msgid).second) << r.msgid;
      EXPECT_EQ(with_msgid ? "2:280/9 1" : "", r.reply);
      // Position 0 means that the MSGID opens the text. Neither address of the reply has a point,
      // so no point kludge comes before it.
      EXPECT_EQ(0u, r.text.find("\x01MSGID: " + r.msgid + "\r"));
      // reply() insists on exactly one packet, so the packet of this round has to go before the
      // next one.
      std::filesystem::remove_all(path("new"));
      std::filesystem::create_directory(path("new"));
    }
  }
}

// With 35 characters in the name, 5 blanks of padding and the blank of the format make the 6
// before the parenthesis.
TEST_F(Replies, BounceHeaderOnlyLeavesTheTextOut) {
  g_cfg.switches = CFG_BOUNCEHEADERONLY | CFG_ADDTID;
  const std::string long_name(35, 'N');  // a name field holds at most 35
  ASSERT_EQ(1, send_bounce(*incoming(long_name.c_str()), REASON));
  const SentMessage r = reply();
  EXPECT_THAT(r.text, HasSubstr("This is the header of the message that was bounced:\r\r"));
  EXPECT_THAT(r.text, HasSubstr("From: " + long_name + "      (2:280/9.0)\r"));
  EXPECT_THAT(r.text, HasSubstr("\x01TID: Tarnwick/" + std::string(PLATFORM_NAME) + " v1.1    \r"));
  EXPECT_THAT(r.text, Not(HasSubstr("Body line")));
  EXPECT_THAT(r.text, Not(HasSubstr("@MSGID")));
}

TEST_F(Replies, NoRouteBackDropsTheReplyWithOneLine) {
  MailMessagePtr m = incoming();
  m->orig = {1, 100, 1, 0};
  EXPECT_EQ(1, send_bounce(*m, REASON));
  EXPECT_EQ(1, send_receipt(*m));
  EXPECT_EQ(1, send_audit(*m));
  EXPECT_TRUE(logged("Can't bounce message, no routing for 1:100/1"));
  EXPECT_TRUE(logged("Can't send receipt, no routing for 1:100/1"));
  EXPECT_TRUE(logged("Can't send  receipt, no routing for 1:100/1"));
  EXPECT_TRUE(packets().empty());
}

// The else branch of compose_audit is reached here, and its reply still travels over the route to
// the sender.
TEST_F(Replies, AuditWithoutOnwardRouteSaysTheMessageIsLost) {
  ASSERT_EQ(1, send_audit(*incoming()));
  const SentMessage r = reply();
  EXPECT_EQ("Audit", r.subject);
  EXPECT_THAT(r.text, HasSubstr("Your message to Bob dated 01 Jan 26  00:00:00 with the subject \"Subj\" could not "
                                "be routed since no routing for 2:5020/7.1 was configured at this system. Message "
                                "lost! \r\r"));
}

// The first half sends a bounce to a point of this system with CFG_BOUNCEPOINTS set and expects
// one packet, not a further bounce. The second half makes this system itself the sender, so the
// receipt ends in the netmail area instead of a packet.
TEST_F(Replies, ReplyToThisSystemIsImportedNotBouncedAgain) {
  g_cfg.switches = CFG_BOUNCEPOINTS;
  add_route("*.*", "2:280/9");
  MailMessagePtr m = incoming();
  m->orig = {2, 280, 1, 4};  // an unknown point of ours wrote it
  ASSERT_EQ(1, send_bounce(*m, REASON));
  EXPECT_TRUE(logged_part("Routing message to 2:280/1.4"));  // generated mail skips the point check
  const auto sent = packets();
  ASSERT_EQ(1u, sent.size());
  m->orig = aka_->address;
  ASSERT_EQ(1, send_receipt(*m));
  ASSERT_EQ(1u, stored("netmail").size());
  EXPECT_EQ("Receipt", stored("netmail")[0].subject);
}

}  // namespace
}  // namespace tw
