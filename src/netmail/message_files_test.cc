/*
 * Tests both renderings of a netmail against exact expected text, and the log lines written when a
 * file cannot be created. All tests start from the same sample message and vary its body or
 * fields.
 */
#include "netmail/message_files.h"

#include <gtest/gtest.h>

#include "netmail/netmail_fixture.h"

namespace tw {
namespace {

struct MessageFiles : NetmailFixture {
  // Point 3 of the sender puts an FMPT kludge into the text. The msgid and reply are set as fields
  // only, so they show up as Message-ID and References but not as X-Fido lines.
  MailMessagePtr sample(const std::string& body) {
    MailMessagePtr m = netmail({2, 280, 9, 3}, {2, 280, 1, 0}, body, "Jon Doe", "Status");
    copy_bounded(m->msgid, "2:280/9.3 1234abcd");
    copy_bounded(m->reply, "2:280/1 99");
    return m;
  }
};

TEST_F(MessageFiles, RfcFileHasHeadersKludgesAndAWrappedBody) {
  copy_bounded(aka_->domain, "OtherNet");
  // The line is 70 + 1 + 20 + 4 = 95 characters long. Its last blank within the first 78 is at 70,
  // so it is cut there and the other 24 characters fit on one line. The 80 c's have no blank and
  // split into 78 and 2.
  const std::string long_line = std::string(70, 'a') + " " + std::string(20, 'b') + " end";
  const std::string body = "\x01PID: X 1\r\x01\rFirst\r\nSecond\r" + long_line + "\r" + std::string(80, 'c') + "\r";
  MailMessagePtr m = sample(body);
  const std::string header_tail =
      "Subject: Status\nDate: 01 Jan 26  00:00:00\nMessage-ID: <2:280/9.3 1234abcd>\n"
      "References: <2:280/1 99>\nX-Fido-FMPT 3\nX-Fido-PID: X 1\n\n";
  const std::string body_text = "First\nSecond\n" + std::string(70, 'a') + "\n" + std::string(20, 'b') + " end\n" +
                                std::string(78, 'c') + "\ncc\n";
  EXPECT_EQ("From: 2:280/9.3@OtherNet (Alice)\nTo: 2:280/1.0@OtherNet (Jon Doe)\n" + header_tail + body_text,
            rfc_message_text(*m, false));
  EXPECT_EQ("From: Alice@p3.f9.n280.z2.othernet (Alice)\nTo: Jon_Doe@f1.n280.z2.othernet (Jon Doe)\n" + header_tail +
                body_text,
            rfc_message_text(*m, true));
}

// Newline and carriage return each become one blank, which explains the blank at the end of the
// expected subject. In the address, every character of " <", "@" and ">\n;" turns into its own
// '_'.
TEST_F(MessageFiles, HeaderValuesCannotStartHeaderLinesOfTheirOwn) {
  MailMessagePtr m = sample("Hi\r");
  copy_bounded(m->subject, "Hi\nBcc: all@example.org\r");
  copy_bounded(m->from, "Eve <eve@x>\n;");
  copy_bounded(m->msgid, "1\n2");
  const std::string text = rfc_message_text(*m, true);
  EXPECT_NE(std::string::npos, text.find("\nSubject: Hi Bcc: all@example.org \n"));
  EXPECT_NE(std::string::npos, text.find("From: Eve__eve_x___@p3.f9.n280.z2.fidonet.org (Eve <eve@x> ;)\n"));
  EXPECT_NE(std::string::npos, text.find("\nMessage-ID: <1 2>\n"));
  EXPECT_EQ(std::string::npos, text.find("\nBcc:"));
}

TEST_F(MessageFiles, MessageFileIsAStoredMessageWithSentAdded) {
  MailMessagePtr m = sample("Body\r");
  m->attributes = MSG_PRIVATE | MSG_FILEATTACH;
  m->cost = 7;
  const std::string bytes = message_file_bytes(*m);
  // The decoder needs a full header, so a shorter result must end the test here.
  ASSERT_GT(bytes.size(), MSG_HEADER_SIZE);
  MsgHeader h;
  msg_header_decode(reinterpret_cast<const unsigned char*>(bytes.data()), h);
  EXPECT_STREQ("Alice", h.from);
  EXPECT_STREQ("Jon Doe", h.to);
  EXPECT_STREQ("Status", h.subject);
  EXPECT_STREQ("01 Jan 26  00:00:00", h.date);
  EXPECT_EQ((std::array<unsigned, 4>{2, 280, 9, 3}),
            (std::array<unsigned, 4>{h.orig_zone, h.orig_net, h.orig_node, h.orig_point}));
  EXPECT_EQ((std::array<unsigned, 4>{2, 280, 1, 0}),
            (std::array<unsigned, 4>{h.dest_zone, h.dest_net, h.dest_node, h.dest_point}));
  EXPECT_EQ(7, h.cost);
  EXPECT_EQ(MSG_PRIVATE | MSG_FILEATTACH | MSG_SENT, h.attributes);
  // The literal is split after "\x01" because F is a hex digit and would otherwise be read as part
  // of the escape.
  EXPECT_EQ(std::string("\x01"
                        "FMPT 3\rBody\r") +
                '\0',
            bytes.substr(MSG_HEADER_SIZE));
}

// The parent directory does not exist, so the failure already comes from opening the file.
TEST_F(MessageFiles, FileThatCannotBeWrittenIsLogged) {
  MailMessagePtr m = sample("Body\r");
  EXPECT_EQ(0, write_message_file(*m, path("missing/dir/x.msg")));
  EXPECT_TRUE(logged("Unable to write message to " + path("missing/dir/x.msg")));
  EXPECT_EQ(0, write_rfc_file(*m, path("missing/dir/x.rfc"), false));
  EXPECT_TRUE(logged("Unable to write RFC-message to " + path("missing/dir/x.rfc")));
}

}  // namespace
}  // namespace tw
