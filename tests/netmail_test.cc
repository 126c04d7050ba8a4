// Netmail through the real binary: a packet of netmail is tossed from the inbound and what routing leaves
// behind is read back from the netmail area, the BAD area and the outbound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/le_bytes.h"
#include "base/text.h"
#include "e2e_util.h"
#include "mb/msg_base.h"
#include "message/message.h"
#include "platform/platform.h"
#include "toss/packet_reader.h"

namespace tw_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Builds netmail packets byte by byte, runs the real program over them in a node directory, and
// decodes what comes out. The toss tests describe messages as structs, which packed() and packet()
// turn into one inbound file; toss() writes it beside a fresh config and starts the run. The scan
// test puts a message file straight into the netmail directory instead. Results return through
// outbound() and area(), which reduce packets and message files to the same record, and through
// the log. State lives on disk, so a second toss() in a test sees what the first left.
struct Netmail {
  tw::NodeAddr orig, dest;
  std::string to = "Bob", from = "Alice", subject = "Hello";
  std::uint16_t attributes = 0;
  std::string body = "Hi there\r";
};

// The packed message of one netmail with its addressing kludges (FTS-1 layout).
std::string packed(const Netmail& n) {
  unsigned char h[14] = {};
  tw::put_le16(h + 0, 2);
  tw::put_le16(h + 2, n.orig.node);
  tw::put_le16(h + 4, n.dest.node);
  tw::put_le16(h + 6, n.orig.net);
  tw::put_le16(h + 8, n.dest.net);
  tw::put_le16(h + 10, n.attributes);
  std::string m(reinterpret_cast<const char*>(h), sizeof h);
  // The date is 19 characters, which with its NUL fills a fixed 20-byte field; the three names
  // after it vary in length and end at their NUL. Starting from a std::string matters, because
  // adding '\0' to a bare literal would be pointer arithmetic.
  m += std::string("01 Jan 26  00:00:00") + '\0' + n.to + '\0' + n.from + '\0' + n.subject + '\0';
  std::string kludges;
  // The 14-byte header has no zone fields, so zones travel in INTL, destination first. It is
  // written only when both zones are known and differ; mail from 2:280/101 to 2:5020/7 gets none
  // and relies on the zones in the packet header.
  if (n.orig.zone && n.dest.zone && n.orig.zone != n.dest.zone)
    kludges += tw::str_printf("\x01INTL %u:%u/%u %u:%u/%u\r", n.dest.zone, n.dest.net, n.dest.node, n.orig.zone,
                              n.orig.net, n.orig.node);
  if (n.orig.point)
    kludges += tw::str_printf(
        "\x01"
        "FMPT %u\r",
        n.orig.point);
  if (n.dest.point) kludges += tw::str_printf("\x01TOPT %u\r", n.dest.point);
  return m + kludges + n.body + '\0';
}

// A Type-2+ packet from 2:280/101 to 2:280/1 holding the messages.
std::string packet(const std::vector<Netmail>& messages) {
  unsigned char h[58] = {};
  tw::put_le16(h + 0, 101);  // orig node
  tw::put_le16(h + 2, 1);    // dest node
  tw::put_le16(h + 4, 2026);
  tw::put_le16(h + 18, 2);  // packet type
  tw::put_le16(h + 20, 280);
  tw::put_le16(h + 22, 280);
  h[24] = 0xFE;
  tw::put_le16(h + 34, 2);
  tw::put_le16(h + 36, 2);
  // The copy holds the capability word with its bytes swapped, 0x0001 becoming 0x0100. The two
  // must agree for a reader to accept the header as Type-2+ and use its zone fields, so change
  // them together.
  tw::put_le16(h + 40, 0x0100);  // capability validation copy
  tw::put_le16(h + 44, 1);       // capability word
  tw::put_le16(h + 46, 2);
  tw::put_le16(h + 48, 2);
  std::string p(reinterpret_cast<const char*>(h), sizeof h);
  for (const Netmail& n : messages) p += packed(n);
  // A zero word where the next message's type 2 would stand ends the packet.
  return p + std::string(2, '\0');
}

// Filled by position in outbound() and area(). The three strings are adjacent, so a changed order
// would still compile and put values in the wrong fields.
struct Received {
  tw::NodeAddr orig, dest;
  std::string to, subject, text;
  std::uint16_t attributes;
};

// Mail for 2:280/101 goes to that node itself and other zone 2 mail goes by way of 2:280/2. That
// decides the outbound names the tests open: net and node as four hex digits each, so 2:280/2 is
// 01180002 and 2:280/101 is 01180065.
const std::string CONFIG =
    "SYSOP \"Joe Sysop\"\n"
    "LOGFILE tarnwick.log\n"
    "LOGLEVEL 6\n"
    "INBOUND in\n"
    "OUTBOUND out\n"
    "PACKETDIR pkt\n"
    "AKA 2:280/1\n"
    "NODE 2:280/101 \"\" \"\"\n"
    "NODE 2:280/2 \"\" \"\"\n"
    "NETMAIL NETMAIL 2:280/1 MSG netmail\n"
    "AREA BAD 2:280/1 MSG bad\n"
    "ROUTE 2:280/101 2:280/101 2:280/1\n"
    "ROUTE 2:*.* 2:280/2 2:280/1\n";

struct NetmailEndToEnd : NodeDir {
  void SetUp() override {
    NodeDir::SetUp();
    for (const char* sub : {"in", "out", "pkt", "netmail", "bad"}) std::filesystem::create_directories(path(sub));
  }
  // Config and packet are overwritten on every call. The extra lines land after the ROUTE lines,
  // and the packet name stays the same, so a packet left by a stopped run is replaced by the next
  // call.
  int toss(const std::vector<Netmail>& messages, const std::string& extra_config = "") {
    write_file(path("tarnwick.cfg"), CONFIG + extra_config);
    write_file(path("in/0000abcd.pkt"), packet(messages));
    return run("TOSS SETTINGS tarnwick.cfg");
  }
  // The messages of a packet in the outbound (a netmail packet such as out/01180002.out).
  std::vector<Received> outbound(const std::string& name) {
    std::vector<Received> got;
    const std::string file = path(name);
    // A missing packet gives an empty list, so the caller's size check fails and prints the log.
    if (!exists(file)) return got;
    tw::DirEntry entry;
    tw::copy_bounded(entry.name, std::filesystem::path(file).filename().string());
    entry.size = static_cast<std::uint32_t>(std::filesystem::file_size(file));
    EXPECT_TRUE(tw::read_packet(file, entry, 0, [&](tw::MailMessage& m) {
                  got.push_back({m.orig, m.dest, m.to, m.subject, tw::msg_text(m), m.attributes});
                  return 1;
                }).ok());
    return got;
  }
  // The message files of an area directory, by number.
  std::vector<Received> area(const std::string& sub) {
    std::vector<Received> got;
    // Numbers may have gaps, since a file shorter than a header is skipped and does not end the
    // search. Results come in number order, and messages from 100 up are not seen.
    for (int n = 1; n < 100; ++n) {
      const std::string bytes = read_file(path(sub + "/" + std::to_string(n) + ".msg"));
      if (bytes.size() < tw::MSG_HEADER_SIZE) continue;
      tw::MsgHeader h;
      tw::msg_header_decode(reinterpret_cast<const unsigned char*>(bytes.data()), h);
      got.push_back({{h.orig_zone, h.orig_net, h.orig_node, h.orig_point},
                     {h.dest_zone, h.dest_net, h.dest_node, h.dest_point},
                     h.to,
                     h.subject,
                     bytes.substr(tw::MSG_HEADER_SIZE),
                     h.attributes});
    }
    return got;
  }
};

TEST_F(NetmailEndToEnd, MailForUsIsImportedAndOtherMailIsRoutedWithAViaLine) {
  Netmail for_us{{2, 280, 101, 0}, {0, 280, 1, 0}};  // no zone: the packet's zone
  Netmail onward{{2, 280, 101, 0}, {2, 5020, 7, 0}};
  onward.attributes = tw::MSG_CRASH;  // in transit the bit is cleared
  onward.subject = "Onward";
  // Both CHANGE lines match Normal. The second still applies after the first, so the mail must end
  // as Hold; the missing .cut file below shows that Crash did not win, and the missing .out file
  // that it did not stay Normal.
  ASSERT_EQ(0, toss({for_us, onward}, "CHANGE NORMAL 2:280/2 CRASH\nCHANGE NORMAL 2:280/2 HOLD\n")) << console();
  const auto imported = area("netmail");
  // ASSERT rather than EXPECT, because indexing an empty vector on the next lines would be
  // undefined behaviour.
  ASSERT_EQ(1u, imported.size()) << log();
  EXPECT_EQ(1, imported[0].dest.node);
  EXPECT_EQ(2, imported[0].dest.zone);
  EXPECT_THAT(imported[0].text, StartsWith("Hi there\r"));

  EXPECT_FALSE(exists(path("out/01180002.out")));
  EXPECT_FALSE(exists(path("out/01180002.cut")));
  const auto routed = outbound("out/01180002.hut");  // the later CHANGE made the Normal mail Hold
  ASSERT_EQ(1u, routed.size()) << log();
  EXPECT_EQ("Onward", routed[0].subject);
  EXPECT_EQ(0, routed[0].attributes & tw::MSG_CRASH);
  EXPECT_THAT(routed[0].text, HasSubstr("Hi there\r\x01Via 2:280/1 @"));
  EXPECT_THAT(routed[0].text, HasSubstr(" Tarnwick/" + std::string(tw::PLATFORM_NAME) + " v1.1    \r"));
  EXPECT_THAT(log(), HasSubstr("Sending message directly to 2:280/2.0"));  // Hold goes to the hop as it is
  EXPECT_THAT(log(), HasSubstr("Changed priority for netmail to 2:280/2.0 from Normal to Hold"));
  EXPECT_FALSE(exists(path("in/0000abcd.pkt")));
}

TEST_F(NetmailEndToEnd, LocalCrashMailToAPointIsScannedToItsBoss) {
  write_file(path("tarnwick.cfg"), CONFIG);
  tw::MsgHeader h;
  tw::copy_bounded(h.from, "Joe Sysop");
  tw::copy_bounded(h.to, "Pete Point");
  tw::copy_bounded(h.subject, "Local");
  tw::copy_bounded(h.date, "01 Jan 26  00:00:00");
  h.orig_net = 280;
  h.orig_node = 1;
  h.dest_net = 5020;
  h.dest_node = 7;
  // Crash sends the message directly and past the ROUTE to 2:280/2, so the packet is looked for
  // under 2:5020/7: 5020 is hex 139c, and .cut marks Crash.
  h.attributes = tw::MSG_LOCAL | tw::MSG_CRASH;
  unsigned char raw[tw::MSG_HEADER_SIZE];
  tw::msg_header_encode(h, raw);
  // The point number stands only in the TOPT line and is not set in the header, so finding point 3
  // in the sent message shows that the kludge was read.
  write_file(path("netmail/2.msg"),
             std::string(reinterpret_cast<const char*>(raw), sizeof raw) + "\x01TOPT 3\rLocal text\r" + '\0');
  ASSERT_EQ(0, run("SCAN SETTINGS tarnwick.cfg")) << console();
  const auto sent = outbound("out/139c0007.cut");
  ASSERT_EQ(1u, sent.size()) << log();
  EXPECT_EQ(3, sent[0].dest.point);
  EXPECT_THAT(log(), HasSubstr("Cannot send Crash to a point, sending to 2:5020/7.0 instead"));
}

TEST_F(NetmailEndToEnd, RobotGetsItsFilesAndHostileValuesRunNothingElse) {
  // The robot records its arguments and the message file, and exits with the status it is told.
  write_file(path("robot.sh"),
             "printf '%s\\n' \"$@\" > args.txt\n"
             "cat \"$1\" > message.copy\n"
             "cat \"$2\" > rfc.copy 2>/dev/null\n"
             "cat \"$3\" > inet.copy 2>/dev/null\n"
             "exit \"$(cat status.txt)\"\n");
  write_file(path("status.txt"), "0\n");
  Netmail hostile{{2, 280, 101, 0}, {2, 280, 1, 0}};
  hostile.to = "Robot";
  hostile.subject = "x; touch pwned1 $(touch pwned2) `touch pwned3` \"q\" 'q'";
  hostile.from = "$(touch pwned4)";
  // The template leaves %s bare, puts %f in single quotes and %t in double quotes, so the values
  // are tried in all three shell contexts. Each must reach the script as one unchanged argument.
  ASSERT_EQ(0, toss({hostile}, "ROBOTNAME Rob* \"sh robot.sh %m %s '%f' \\\"%t\\\"\"\n")) << console();
  ASSERT_TRUE(exists(path("args.txt"))) << log();
  const std::string args = read_file(path("args.txt"));
  EXPECT_THAT(args, HasSubstr("\n" + hostile.subject + "\n$(touch pwned4)\nRobot\n"));
  EXPECT_THAT(read_file(path("message.copy")), HasSubstr("Hi there\r"));
  // The script runs in the node directory, so a command substituted from the subject or sender
  // name would have left its file here.
  for (const char* name : {"pwned1", "pwned2", "pwned3", "pwned4"}) EXPECT_FALSE(exists(path(name))) << name;
  EXPECT_TRUE(area("netmail").empty());  // status 0: the robot took the message
  EXPECT_THAT(log(), HasSubstr("Executing external command \"sh robot.sh '"));

  write_file(path("status.txt"), "5\n");
  ASSERT_EQ(0, toss({hostile}, "ROBOTNAME Rob* \"sh robot.sh %m %r %R\"\n")) << console();
  EXPECT_EQ(1u, area("netmail").size());  // status 5: on to the netmail area
  EXPECT_THAT(read_file(path("rfc.copy")), StartsWith("From: 2:280/101.0@FidoNet ($(touch pwned4))\n"));
  // In the Internet form of the sender, characters such as $, the brackets and the space become
  // underscores, and 2:280/101 is written as f101.n280.z2.
  EXPECT_THAT(read_file(path("inet.copy")), StartsWith("From: __touch_pwned4_@f101.n280.z2."));
  // The files lived in a private directory that is gone with them.
  std::vector<std::string> files;
  std::istringstream listed(read_file(path("args.txt")));
  for (std::string line; std::getline(listed, line);) files.push_back(line);
  // This template passes only the three file names, so args.txt holds one path per line. The count
  // also guards files[0] below.
  ASSERT_EQ(3u, files.size());
  for (const std::string& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(files[0]).parent_path())) << files[0];

  write_file(path("status.txt"), "20\n");
  toss({hostile}, "ROBOTNAME Rob* \"sh robot.sh %m\"\n");
  EXPECT_THAT(log(), HasSubstr("failed with error 20, exiting..."));
  EXPECT_TRUE(exists(path("in/0000abcd.pkt")));  // the job stopped: the packet stays for the next run
}

TEST_F(NetmailEndToEnd, AttachNamesNeverReachOutsideOrReplaceAFile) {
  write_file(path("secret"), "keep me");
  write_file(path("pkt/report.zip"), "older");
  write_file(path("in/report.zip"), "newer");
  std::vector<Netmail> attaches;
  // Taken from the inbound, the first name would lead to the file "secret" written above. Five of
  // the names are refused; the last is cut down to report.zip, which does exist in the inbound.
  for (const char* subject : {"../secret", "../../etc/passwd", "/etc/passwd", ".", "..", "C:\\up\\report.zip"}) {
    Netmail n{{2, 280, 101, 0}, {2, 280, 2, 0}};
    n.attributes = tw::MSG_FILEATTACH;
    n.subject = subject;
    attaches.push_back(n);
  }
  ASSERT_EQ(0, toss(attaches, "FILEATTACH *\n")) << console();
  EXPECT_EQ("keep me", read_file(path("secret")));
  EXPECT_EQ("older", read_file(path("pkt/report.zip")));
  // The name was already taken in the packet directory, so the new file gets a suffix. The flow
  // file and the subject of the routed message must both carry the new name, or the receiver could
  // not match file and message.
  EXPECT_EQ("newer", read_file(path("pkt/report_1.zip")));
  // In a flow file, a leading ^ tells the mailer to delete the file once it is sent.
  EXPECT_EQ("^" + path("pkt/report_1.zip") + "\n", read_file(path("out/01180002.dlo")));
  std::vector<std::string> in_pkt;
  for (const auto& e : std::filesystem::directory_iterator(path("pkt"))) {
    if (e.path().filename() != "twmsgid") in_pkt.push_back(e.path().filename());  // the bounces' serials
  }
  // Directory iteration has no defined order, so the names are sorted before the exact comparison,
  // which would also show a stray file.
  std::sort(in_pkt.begin(), in_pkt.end());
  EXPECT_EQ((std::vector<std::string>{"report.zip", "report_1.zip", "twpktnum"}), in_pkt);  // and the packet numbers
  const auto routed = outbound("out/01180002.dut");
  ASSERT_EQ(1u, routed.size()) << log();
  EXPECT_EQ("report_1.zip", routed[0].subject);
  const auto bounces = outbound("out/01180065.out");  // back to 2:280/101, one for each refused attach
  EXPECT_EQ(5u, bounces.size());
  for (const Received& b : bounces) EXPECT_EQ("Bounced message", b.subject);
}

TEST_F(NetmailEndToEnd, UnlistedNodeIsBouncedWithACompiledNodelist) {
  copy_from(TW_TEST_DATA "/nodelist");
  const std::string compile =
      "cd '" + dir_ + "' && " TWNLCOMP_BIN " -o '" + dir_ + "' nodelist.003 points24.003 >/dev/null 2>&1";
  ASSERT_EQ(0, std::system(compile.c_str()));
  // Both destinations match the BOUNCE pattern and differ only in the nodelist: 201 is listed and
  // 202 is not.
  Netmail listed{{2, 280, 101, 0}, {2, 280, 201, 0}};
  Netmail unlisted{{2, 280, 101, 0}, {2, 280, 202, 0}};
  unlisted.body = "\x01MSGID: 2:280/101 55\rWhere are you?\r";
  ASSERT_EQ(0, toss({listed, unlisted}, "NODELIST . TWNL\nBOUNCE 2:280/*\n")) << console();
  EXPECT_THAT(log(), HasSubstr("Bounced message from 2:280/101.0 to 2:280/202.0 -- not in nodelist"));
  EXPECT_EQ(1u, outbound("out/01180002.out").size());  // the listed node's mail went on
  const auto bounce = outbound("out/01180065.out");
  ASSERT_EQ(1u, bounce.size()) << log();
  EXPECT_EQ("Bounced message", bounce[0].subject);
  EXPECT_EQ("Alice", bounce[0].to);
  EXPECT_THAT(bounce[0].text, HasSubstr("Warning! Your message has been bounced because the node 2:280/202 doesn't "
                                        "exist in the nodelist.\r\rThis is the message that was bounced:\r\r"));
  // The quoted MSGID starts with @ in place of the control byte, so it is plain text in the bounce
  // and cannot be mistaken for the bounce's own MSGID.
  EXPECT_THAT(bounce[0].text, HasSubstr("@MSGID: 2:280/101 55\rWhere are you?\r"));
  // Threaded under the bounced message in the sender's reader.
  EXPECT_THAT(bounce[0].text, ::testing::ContainsRegex("\x01MSGID: 2:280/1 [0-9a-f]{8}\r\x01REPLY: 2:280/101 55\r"));
}

}  // namespace
}  // namespace tw_e2e
