// AreaFix and the maintenance commands as a sysop meets them: requests tossed from a packet, answered into the
// outbound, changes written back into the configuration file, areas removed and rescanned from the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/le_bytes.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "e2e_util.h"
#include "mb/messagebase.h"
#include "message/message.h"

namespace tw_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The starting configuration of every test. The tests depend on its details: node 2:280/5 may use
// group A, so OTHER in group B stays hidden from it; ECHO2 is the only area with links, to 5 and
// 6; ECHO.ONE and ECHO.TWO have no message base and are pass-through. Several tests compare the
// file with this text byte for byte, so spacing and comment lines count too.
const std::string CONFIG =
    "; AreaFix test node 2:280/1\n"
    "SYSOP \"Joe Sysop\"\n"
    "LOGFILE tarnwick.log\n"
    "LOGLEVEL 5\n"
    "INBOUND in\n"
    "OUTBOUND out\n"
    "STATSFILE tarnwick.sts\n"
    "ALLOWRESCAN\n"
    "AREAFIXNAME AreaFix\n"
    "AREAFIXHELP help.txt\n"
    "AKA 2:280/1\n"
    "NODE 2:280/5 \"\" \"\" SENDAREAFIX SENDTEXT\n"
    "AREAFIXINFO \"s3cret\" \"A\" \"\" \"\"\n"
    "REMOTEAF \"AreaFix\" \"robotpw\"\n"
    "REMOTESYSOP \"Bob\"\n"
    "NODE 2:280/6 \"\" \"\" NOTIFY\n"
    "REMOTESYSOP \"Carol\"\n"
    "; known, but no route leads there\n"
    "NODE 2:281/5 \"\" \"\" NOTIFY\n"
    "AREAFIXINFO \"s3cret\" \"A\" \"\" \"\"\n"
    "ROUTE 2:280/*.* 2:280/*.* 2:280/1\n"
    "NETMAIL NETMAIL 2:280/1 MSG msg/netmail\n"
    "AREA BAD 2:280/1 MSG msg/bad\n"
    "; the echoes\n"
    "AREA ECHO.ONE 2:280/1\n"
    "GROUP A\n"
    "AREA ECHO.TWO 2:280/1\n"
    "GROUP A\n"
    "AREA ECHO2 2:280/1\n"
    "EXPORT 2:280/5 2:280/6\n"
    "GROUP A\n"
    "; kept as it is\n"
    "AREA ECHO3 2:280/1 JAM jam/echo3\n"
    "GROUP A\n"
    "AREA OTHER 2:280/1\n"
    "GROUP B\n";

// A Type-2 packet from orig to 2:280/1 holding one netmail message.
std::string netmail_packet(const tw::NodeAddr& orig, const std::string& to, const std::string& subject,
                           const std::string& body) {
  // All 58 bytes start at zero, and fields that are not set below stay zero. The point of orig is
  // not written anywhere, so the sender is always a node itself.
  unsigned char h[58] = {};
  tw::put_le16(h + 0, orig.node);
  tw::put_le16(h + 2, 1);
  tw::put_le16(h + 4, 2026);
  tw::put_le16(h + 18, 2);  // packet type
  tw::put_le16(h + 20, orig.net);
  tw::put_le16(h + 22, 280);
  h[24] = 0xFE;  // product code, low byte
  tw::put_le16(h + 34, orig.zone);
  tw::put_le16(h + 36, 2);
  // This copy holds the capability word with its two bytes swapped: the word at 44 is 0x0001, so
  // 0x0100 stands here. Change both together, since a reader recognises the extended header by
  // their agreement.
  tw::put_le16(h + 40, 0x0100);  // capability validation copy
  tw::put_le16(h + 44, 1);       // capability word
  tw::put_le16(h + 46, orig.zone);
  tw::put_le16(h + 48, 2);
  // The length is given explicitly because the header is full of zero bytes, at which a plain C
  // string would end.
  std::string p(reinterpret_cast<const char*>(h), sizeof h);
  unsigned char m[14] = {};
  tw::put_le16(m + 0, 2);
  tw::put_le16(m + 2, orig.node);
  tw::put_le16(m + 4, 1);
  tw::put_le16(m + 6, orig.net);
  tw::put_le16(m + 8, 280);
  tw::put_le16(m + 10, tw::MSG_PRIVATE);
  p.append(reinterpret_cast<const char*>(m), sizeof m);
  // Each '\0' is added as a single char, because a NUL inside a literal would cut the text short
  // there. The date has 19 characters, which with its NUL fills the 20 bytes that the packed
  // message format reserves for it.
  p += std::string("31 Dec 26  07:00:00") + '\0' + to + '\0' + "Remote Sysop" + '\0' + subject + '\0';
  // The body gets its own NUL. The two NULs after it are the zero word that ends a packet,
  // standing where the next message would have its type word 2.
  return p + body + '\0' + std::string(2, '\0');
}

// One message of a Type-2 packet as it was written: the fixed header's addresses and attributes, then the
// four texts.
struct PackedMail {
  unsigned orig_net = 0, orig_node = 0, dest_net = 0, dest_node = 0, attributes = 0;
  std::string to, from, subject, text;
  // With a start position of 0, rfind tests only the very beginning of the text, so netmail that
  // mentions AREA: further down is still netmail.
  bool echomail() const { return text.rfind("AREA:", 0) == 0; }
};

// Returns the text from pos up to the next NUL and moves pos past that NUL. With the five bytes
// "ab", NUL, "cd" and pos 0, the calls give "ab" (pos 3), then "cd" (pos 5), then empty texts.
// Without a NUL the rest is taken and pos stops at the size, so a truncated packet gives empty
// fields instead of a read past the end. The caller must not pass a pos beyond the size.
std::string nul_terminated(const std::string& data, std::size_t& pos) {
  const std::size_t end = data.find('\0', pos);
  const std::string text = data.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  pos = end == std::string::npos ? data.size() : end + 1;
  return text;
}

// Reads messages one after another until the type word is no longer 2 or fewer than 14 bytes
// remain. The packet header is skipped unchecked, and data too short to hold a message gives an
// empty list.
std::vector<PackedMail> packed_mails(const std::string& packet) {
  std::vector<PackedMail> mails;
  const auto* b = reinterpret_cast<const unsigned char*>(packet.data());
  std::size_t pos = 58;  // the packet header
  // The size test must come first, as it guards the read of the type word. After the last message
  // only the two closing zero bytes are left, so the loop ends.
  while (pos + 14 <= packet.size() && tw::get_le16(b + pos) == 2) {
    PackedMail m;
    m.orig_node = tw::get_le16(b + pos + 2);
    m.dest_node = tw::get_le16(b + pos + 4);
    m.orig_net = tw::get_le16(b + pos + 6);
    m.dest_net = tw::get_le16(b + pos + 8);
    m.attributes = tw::get_le16(b + pos + 10);
    pos += 14;
    // The call is made only to move pos past the date. The four calls after it depend on the order
    // in which the texts lie in the packet.
    nul_terminated(packet, pos);  // date
    m.to = nul_terminated(packet, pos);
    m.from = nul_terminated(packet, pos);
    m.subject = nul_terminated(packet, pos);
    m.text = nul_terminated(packet, pos);
    mails.push_back(m);
  }
  return mails;
}

struct AreafixEndToEnd : NodeDir {
  void SetUp() override {
    NodeDir::SetUp();
    // These are the directories that CONFIG names by relative path: inbound, outbound, and the
    // parents of the message bases.
    for (const char* sub : {"in", "out", "msg", "jam"}) std::filesystem::create_directories(path(sub));
    write_file(path("tarnwick.cfg"), CONFIG);
  }
  // Puts a request into the inbound and tosses it at once. The subject carries the AreaFix
  // password and the body holds one command per line, each ended by a carriage return. A failed
  // ASSERT leaves only this helper, so the calling test still runs on to its own checks.
  void toss_request(const tw::NodeAddr& from, const std::string& subject, const std::string& body) {
    write_file(path("in/00000001.pkt"), netmail_packet(from, "AreaFix", subject, body));
    ASSERT_EQ(0, run("SETTINGS tarnwick.cfg TOSS")) << console();
    ASSERT_THAT(log(), HasSubstr("Tossing 00000001.pkt"));
  }
  // Every byte that the run left in the outbound, so a test can look for the messages it expects there.
  std::string outbound() const {
    // The files are joined in whatever order the directory iterator gives, so callers should look
    // for substrings and not rely on positions between files.
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path("out"))) {
      if (e.is_regular_file()) all += read_file(e.path());
    }
    return all;
  }
  // The netmail that the run left in the outbound, in the order written. Unpacked netmail waits in *.out files.
  std::vector<PackedMail> netmail() const {
    std::vector<PackedMail> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path("out"))) {
      if (!e.is_regular_file() || e.path().extension() != ".out") continue;
      for (const PackedMail& m : packed_mails(read_file(e.path()))) {
        // Rescanned echomail goes to the same outbound as the replies. Leaving it out here lets a
        // test count replies even when its request also asked for a rescan.
        if (!m.echomail()) all.push_back(m);
      }
    }
    return all;
  }
  std::string config() const { return read_file(path("tarnwick.cfg")); }
};

// Writes count echomail messages into the JAM area at jam/echo3, through the program's own JAM layer.
void fill_jam_area(const std::string& dir, int count) {
  using namespace tw;
  // The log lines go into this local vector and not to the console. The capture points at a local
  // object, so it is detached again before the function ends.
  std::vector<std::string> log;
  log_set_console(false);
  log_set_capture(&log);
  // The area is filled inside the test process, through the global g_cfg. It gets only one address
  // and one area, whose tag and path must match ECHO3 in CONFIG so that the program later finds
  // the same base.
  config_init(g_cfg);
  reset_process_flags();
  AkaEntry& aka = g_cfg.akas.append();
  aka.address = NodeAddr{2, 280, 1, 0};
  AreaEntry& area = g_cfg.areas.append();
  copy_bounded(area.tag, "ECHO3");
  area.kind = AREA_ECHOMAIL;
  area.aka = &aka;
  copy_bounded(area.path, dir + "/jam/echo3");
  area.format = mb_find_format("JAM");
  mb_clear_in_use();
  // The configuration is handed over only once the area has its format and path. mb_before_run
  // follows, and it must succeed before the first import.
  mb_mark_in_use(g_cfg);
  ASSERT_EQ(1, mb_before_run());
  // Numbering starts at 1 with the oldest message. The rescan tests work out from these numbers
  // which subjects belong to the last messages.
  for (int i = 1; i <= count; ++i) {
    MailMessagePtr m = msg_new();
    copy_bounded(m->area, "ECHO3");
    copy_bounded(m->from, "Writer");
    copy_bounded(m->to, "All");
    copy_bounded(m->subject, str_printf("Number %d", i));
    copy_bounded(m->date, "31 Dec 26  07:00:00");
    m->orig = NodeAddr{2, 280, 1, 0};
    ASSERT_EQ(1, msg_add_line(*m, str_printf("Body of message %d\r", i)));
    ASSERT_TRUE(area.format->import_message(*m, area).ok());
  }
  // The message base is closed down while g_cfg still holds the area; config_free comes after
  // that.
  mb_after_run(1);
  mb_clear_in_use();
  config_free(g_cfg);
  log_set_capture(nullptr);
  log_set_console(true);
}

TEST_F(AreafixEndToEnd, RequestChangesLinksAndIsAnsweredInParts) {
  std::string config_text = CONFIG;
  // The setting goes in just before the first "AKA ", among the general settings. A limit of 10
  // lines makes the reply and the list split into two parts each.
  config_text.insert(config_text.find("AKA "), "AREAFIXMAXLINES 10\n");
  write_file(path("tarnwick.cfg"), config_text);
  fill_jam_area(dir_, 25);
  // The four lines cover a wildcard, a detach, an attach with rescan and a list. The pattern
  // ECHO.* includes the dot, so it takes ECHO.ONE and ECHO.TWO but neither ECHO2 nor ECHO3. A name
  // without a sign attaches just as one with a plus does.
  toss_request(tw::NodeAddr{2, 280, 5, 0}, "s3cret", "+ECHO.*\r-ECHO2\rECHO3,R=20\r%LIST\r");
  EXPECT_THAT(log(), HasSubstr("AreaFix: Request from 2:280/5.0"));
  EXPECT_THAT(log(), HasSubstr("AreaFix: Attached to ECHO.ONE"));
  EXPECT_THAT(log(), HasSubstr("AreaFix: Detached from ECHO2"));
  EXPECT_THAT(log(), HasSubstr("AreaFix: Rescanned 20 messages"));
  EXPECT_THAT(log(), Not(HasSubstr("s3cret")));

  const std::string cfg = config();
  // A changed area is written anew, with its name quoted and addresses in full with the point,
  // while its GROUP line follows as before. ECHO2 had two links and keeps 2:280/6.
  EXPECT_THAT(cfg, HasSubstr("AREA \"ECHO.ONE\" 2:280/1.0\nEXPORT 2:280/5.0\nGROUP A\n"));
  EXPECT_THAT(cfg, HasSubstr("AREA \"ECHO.TWO\" 2:280/1.0\nEXPORT 2:280/5.0\nGROUP A\n"));
  EXPECT_THAT(cfg, HasSubstr("AREA \"ECHO2\" 2:280/1.0\nEXPORT 2:280/6.0\nGROUP A\n"));
  EXPECT_THAT(cfg, HasSubstr("AREA \"ECHO3\" 2:280/1.0 JAM \"jam/echo3\"\nEXPORT 2:280/5.0\n"));
  EXPECT_THAT(cfg, HasSubstr("; the echoes\n"));
  EXPECT_THAT(cfg, HasSubstr("; kept as it is\n"));
  EXPECT_THAT(cfg, HasSubstr("AREA OTHER 2:280/1\nGROUP B\n"));  // untouched lines stay as written
  EXPECT_THAT(cfg, HasSubstr("NODE 2:280/5 \"\" \"\" SENDAREAFIX SENDTEXT\nAREAFIXINFO \"s3cret\" \"A\""));
  // The backup holds the file as it was before the request, including the line added above.
  EXPECT_EQ(config_text, read_file(path("tarnwick.cfg.bak")));

  // The reply in two parts, then the list (built from the links as they now are), all as netmail to the node.
  const std::vector<PackedMail> mails = netmail();
  // This has to be an ASSERT, because the lines below index mails[0] to mails[3].
  ASSERT_EQ(4u, mails.size());
  const char* subjects[] = {"AreaFix response", "AreaFix response (part 2)", "AreaFix list of areas",
                            "AreaFix list of areas (part 2)"};
  for (std::size_t i = 0; i < mails.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(subjects[i], mails[i].subject);
    EXPECT_EQ("Joe Sysop", mails[i].from);
    EXPECT_EQ("Remote Sysop", mails[i].to);
    EXPECT_EQ(280u, mails[i].dest_net);
    EXPECT_EQ(5u, mails[i].dest_node);
    EXPECT_EQ(1u, mails[i].orig_node);
    EXPECT_TRUE(mails[i].attributes & tw::MSG_PRIVATE);
  }
  // A wildcard command gets a line of its own with its areas listed beneath, while a command for
  // one area has its result on the same line. This text also fixes where the first part breaks:
  // after the rescan result and before the answer to %LIST.
  EXPECT_THAT(mails[0].text, HasSubstr("+ECHO.*\r\r"
                                       "   Attached to ECHO.ONE\r"
                                       "   Attached to ECHO.TWO\r\r"
                                       "-ECHO2                         Detached\r"
                                       "ECHO3,R=20                     Attached\r"
                                       "                               Rescanned 20 messages\r"
                                       "\r(Continued in next message)\r"));
  EXPECT_THAT(mails[1].text, HasSubstr("(Continued from previous message)\r\r"
                                       "%LIST                          Sending list of all areas\r"));
  EXPECT_THAT(mails[2].text, HasSubstr("This is a list of all available areas at 2:280/1.0:\r"));
  // Both parts are joined because a row may fall into either one. A star marks a connected area,
  // so ECHO2, detached earlier in the same request, shows a space. That leaves 3 connected areas
  // out of the 4 visible ones.
  const std::string list = mails[2].text + mails[3].text;
  for (const char* row : {"\r*ECHO.ONE ", "\r*ECHO.TWO ", "\r ECHO2 ", "\r*ECHO3 "}) EXPECT_THAT(list, HasSubstr(row));
  EXPECT_THAT(list, Not(HasSubstr("OTHER")));
  EXPECT_THAT(list, HasSubstr("Totally 4 areas, you are connected to 3 of them."));

  // ECHO3's last 20 messages follow as echomail to the node.
  const std::string out = outbound();
  for (int i = 1; i <= 25; ++i) {
    SCOPED_TRACE(i);
    // The NUL that ends the subject belongs to the search text. Without it "Number 2" would also
    // be found in "Number 20", and the check that message 2 is absent would fail.
    const std::string subject = "Number " + std::to_string(i) + '\0';
    // Of 25 messages the last 20 are sent, which are numbers 6 to 25, so 1 to 5 must be missing.
    if (i <= 5)
      EXPECT_THAT(out, Not(HasSubstr(subject)));
    else
      EXPECT_THAT(out, HasSubstr(subject));
  }
  EXPECT_THAT(out, HasSubstr("AREA:ECHO3\r"));
}

// The kludge value of a message's first line of that kind, or "" without one.
std::string kludge(const PackedMail& m, const std::string& name) {
  // A kludge line is the byte 1, the name, a colon and a space, then the value up to the carriage
  // return. For a REPLY line with 2:280/5 1234abcd, the result is just that address and serial. If
  // the carriage return is missing, the rest of the text is returned.
  const std::string start = "\x01" + name + ": ";
  const std::size_t at = m.text.find(start);
  if (at == std::string::npos) return "";
  const std::size_t from = at + start.size();
  return m.text.substr(from, m.text.find('\r', from) - from);
}

// A message reader threads every reply and each of its parts under the request; no two replies share a MSGID,
// not even those of two runs in the same second.
TEST_F(AreafixEndToEnd, RepliesThreadUnderTheRequestWithMsgidsOfTheirOwn) {
  std::string config_text = CONFIG;
  config_text.insert(config_text.find("AKA "), "AREAFIXMAXLINES 10\n");
  write_file(path("tarnwick.cfg"), config_text);
  // The set lives outside the loop and is used again after it, so each MSGID is compared with
  // those of all earlier runs and not just of its own.
  std::set<std::string> msgids;
  for (const std::string request_id : {"2:280/5 1234abcd", "2:280/5 1234abce"}) {
    SCOPED_TRACE(request_id);
    // The escape \x01 ends here only because M is not a hex digit. A kludge name starting with A
    // to F would need its literal split after the escape.
    std::string commands = "\x01MSGID: " + request_id + "\r";
    // Twelve unknown commands give the reply more than the 10 lines allowed, so that it has a
    // second part whose REPLY and MSGID can be checked.
    for (int i = 0; i < 12; ++i) commands += "%FOO\r";
    toss_request(tw::NodeAddr{2, 280, 5, 0}, "s3cret", commands + "%LIST\r%HELP\r");
    const std::vector<PackedMail> mails = netmail();
    ASSERT_EQ(5u, mails.size());  // the reply in two parts, the list in two, the help
    for (const PackedMail& m : mails) {
      SCOPED_TRACE(m.subject);
      EXPECT_EQ(request_id, kludge(m, "REPLY"));
      const std::string id = kludge(m, "MSGID");
      EXPECT_THAT(id, ::testing::MatchesRegex("2:280/1 [0-9a-f]{8}"));
      // The insert reports false when the id is already in the set, which is how a repeated MSGID
      // shows up.
      EXPECT_TRUE(msgids.insert(id).second) << id << " was given before";
    }
    // The mailer took the mail away; the program's own files stay.
    for (const auto& e : std::filesystem::directory_iterator(path("out"))) {
      // Otherwise netmail() would count this run's five messages again in the next one.
      if (e.path().extension() == ".out") std::filesystem::remove(e.path());
    }
  }
  // A request without MSGID is answered without REPLY, still with MSGIDs of its own.
  toss_request(tw::NodeAddr{2, 280, 5, 0}, "s3cret", "%HELP\r");
  const std::vector<PackedMail> mails = netmail();
  ASSERT_EQ(2u, mails.size());  // the reply ("Nothing to do" is not said) and the help
  for (const PackedMail& m : mails) {
    EXPECT_EQ("", kludge(m, "REPLY"));
    EXPECT_TRUE(msgids.insert(kludge(m, "MSGID")).second);
  }
}

TEST_F(AreafixEndToEnd, NodeSettingsReachTheFileButTheNewPasswordNeverTheLog) {
  // The password is given in capitals although CONFIG has it in small letters, so the request also
  // shows that case is ignored.
  toss_request(tw::NodeAddr{2, 280, 5, 0}, "S3CRET", "%PWD n3wpass\r%PAUSE\r");
  const std::string cfg = config();
  // Both commands end up in one rewritten NODE block: PASSIVE appears among the flags, the new
  // password replaces the old one, and the other settings are carried over. The node after it
  // keeps its original spelling, without the point.
  EXPECT_THAT(cfg, HasSubstr("NODE 2:280/5.0 \"\" \"\" PASSIVE SENDAREAFIX SENDTEXT\n"
                             "AREAFIXINFO \"n3wpass\" \"A\" \"\" \"\" \n"
                             "REMOTEAF \"AreaFix\" \"robotpw\"\n"
                             "REMOTESYSOP \"Bob\"\n\n"
                             "NODE 2:280/6 \"\" \"\" NOTIFY\n"));
  EXPECT_THAT(log(), HasSubstr("AreaFix: Password changed for 2:280/5.0"));
  EXPECT_THAT(log(), Not(HasSubstr("n3wpass")));
  const std::vector<PackedMail> mails = netmail();
  ASSERT_EQ(1u, mails.size());
  // The mask has eight stars while the new password has seven characters, so it does not give away
  // the length.
  EXPECT_THAT(mails[0].text, HasSubstr("%PWD ********                  AreaFix password changed\r"
                                       "%PAUSE                         Your system is marked as passive\r"));
  EXPECT_THAT(mails[0].text, Not(HasSubstr("n3wpass")));

  // The old password is no longer good for anything.
  toss_request(tw::NodeAddr{2, 280, 5, 0}, "s3cret", "%RESUME\r");
  EXPECT_THAT(log(), HasSubstr("AreaFix: Wrong password from 2:280/5.0"));
  EXPECT_EQ(cfg, config());
}

TEST_F(AreafixEndToEnd, RefusedRequestsChangeNothing) {
  const struct {
    tw::NodeAddr from;
    const char* subject;
    const char* log_line;
    const char* reply;  // nullptr: dropped unanswered
  } cases[] = {
      {{2, 280, 5, 0}, "wrong", "AreaFix: Wrong password from 2:280/5.0", "Sorry, wrong password.\r"},
      {{2, 280, 6, 0}, "", "AreaFix: Wrong password from 2:280/6.0", "Sorry, wrong password.\r"},  // no password
      {{2, 280, 9, 0}, "s3cret", "AreaFix: Unknown node 2:280/9.0", "Sorry, your node is not configured here.\r"},
      {{2, 281, 5, 0}, "s3cret", "No route found for 2:281/5.0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_line);
    // Outbound and log are emptied so that the counts and log checks see this case alone. The
    // configuration needs no reset, since each case verifies that it is unchanged.
    std::filesystem::remove_all(path("out"));
    std::filesystem::create_directories(path("out"));
    std::filesystem::remove(path("tarnwick.log"));
    toss_request(c.from, c.subject, "+ECHO.ONE\r-ECHO2\r");
    EXPECT_THAT(log(), HasSubstr(c.log_line));
    EXPECT_THAT(log(), Not(HasSubstr("Attached")));
    EXPECT_THAT(log(), Not(HasSubstr("Detached")));
    EXPECT_EQ(CONFIG, config());
    EXPECT_FALSE(exists(path("tarnwick.cfg.bak")));
    const std::vector<PackedMail> mails = netmail();
    if (!c.reply) {
      // Without a route nothing may be left in the outbound, which is a stricter check than
      // finding no netmail.
      EXPECT_EQ("", outbound());
      continue;
    }
    ASSERT_EQ(1u, mails.size());
    EXPECT_EQ("AreaFix response", mails[0].subject);
    EXPECT_EQ(c.from.node, mails[0].dest_node);
    // The answer is the only line: nothing of the request was carried out.
    EXPECT_THAT(mails[0].text, HasSubstr(c.reply));
    EXPECT_THAT(mails[0].text, Not(HasSubstr("ECHO")));
  }
}

TEST_F(AreafixEndToEnd, SendCommandsRouteTheirMessageToTheNode) {
  // The expected help text has a carriage return for each line feed and one more after the last
  // line, although the file does not end with a line feed.
  write_file(path("help.txt"), "How to use AreaFix\nLast line without a line feed");
  // In CONFIG node 2:280/5 is linked to ECHO2 only. The full list therefore stars that row, the
  // query counts 1 area, and the unlinked list counts 3: ECHO.ONE, ECHO.TWO and ECHO3. The
  // configuration info must contain neither of the node's two passwords.
  const struct {
    const char* args;
    const char* log_line;
    const char* subject;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"SENDLIST 2:280/5",
       "AreaFix: Sending list of areas to 2:280/5.0",
       "AreaFix list of areas",
       {"This is a list of all available areas at 2:280/1.0:\r", "\r*ECHO2 ", "\r ECHO.ONE "},
       {"OTHER"}},
      {"SENDQUERY 2:280/5",
       "AreaFix: Sending query to 2:280/5.0",
       "AreaFix list of areas",
       {"This is a list of all connected areas at 2:280/1.0:\r", "\r ECHO2 ", "\r1 linked areas."},
       {"ECHO.ONE"}},
      {"SENDUNLINKED 2:280/5",
       "AreaFix: Sending list of unlinked areas to 2:280/5.0",
       "AreaFix list of areas",
       {"This is a list of all unlinked areas at 2:280/1.0:\r", "\r ECHO.ONE ", "\r3 unlinked areas."},
       {"ECHO2 ", "OTHER"}},
      {"SENDHELP 2:280/5",
       "AreaFix: Sending help file to 2:280/5.0",
       "AreaFix help",
       {"How to use AreaFix\rLast line without a line feed\r"},
       {}},
      {"SENDINFO 2:280/5",
       "AreaFix: Sending configuration info to 2:280/5.0",
       "AreaFix configuration info",
       {"Configuration for 2:280/5.0:\r\r           Sysop: Bob\r"},
       {"s3cret", "robotpw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::filesystem::remove_all(path("out"));
    std::filesystem::create_directories(path("out"));
    std::filesystem::remove(path("tarnwick.log"));
    EXPECT_EQ(0, run(std::string("SETTINGS tarnwick.cfg ") + c.args)) << console();
    EXPECT_THAT(log(), HasSubstr(c.log_line));
    const std::vector<PackedMail> mails = netmail();
    ASSERT_EQ(1u, mails.size());
    EXPECT_EQ(c.subject, mails[0].subject);
    // No request precedes these messages, so the addressee is the name from the node's REMOTESYSOP
    // line.
    EXPECT_EQ("Bob", mails[0].to);
    EXPECT_EQ(5u, mails[0].dest_node);
    for (const std::string& text : c.present) EXPECT_THAT(mails[0].text, HasSubstr(text));
    for (const std::string& text : c.absent) EXPECT_THAT(mails[0].text, Not(HasSubstr(text)));
  }

  // ALL reaches the nodes that want notifications; one without a route is logged and passed over.
  std::filesystem::remove_all(path("out"));
  std::filesystem::create_directories(path("out"));
  // Node 2:280/5 lacks NOTIFY and is left out, and 2:281/5 has it but no route. Only 2:280/6 gets
  // a message, and the missing route does not turn the exit code into a failure.
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg SENDINFO all")) << console();
  EXPECT_THAT(log(), HasSubstr("No route found for 2:281/5.0"));
  const std::vector<PackedMail> mails = netmail();
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ("Carol", mails[0].to);
  EXPECT_EQ(6u, mails[0].dest_node);
  EXPECT_THAT(mails[0].text, HasSubstr(" * You will receive notifications\r"));

  EXPECT_EQ(1, run("SETTINGS tarnwick.cfg SENDLIST 2:280/99")) << console();
  EXPECT_THAT(log(), HasSubstr("Unknown node 2:280/99.0"));
  EXPECT_EQ(CONFIG, config());
}

TEST_F(AreafixEndToEnd, RemoveDropsTheAreaFromTheFileAndNotifiesItsLinks) {
  // The area is named in small letters here and still matches ECHO2.
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg REMOVE echo2")) << console();
  EXPECT_THAT(log(), HasSubstr("AreaFix: Removing area ECHO2"));
  EXPECT_THAT(log(), HasSubstr("AreaFix: Sending message to AreaFix at 2:280/5.0"));
  EXPECT_THAT(log(), HasSubstr("AreaFix: Notifying sysop at 2:280/5.0"));
  std::string expected = CONFIG;
  const std::string block = "AREA ECHO2 2:280/1\nEXPORT 2:280/5 2:280/6\nGROUP A\n";
  // Only the three lines of the area's block disappear. The comment line right behind it and all
  // other text must stay exactly as written.
  expected.erase(expected.find(block), block.size());
  EXPECT_EQ(expected, config());
  EXPECT_EQ(CONFIG, read_file(path("tarnwick.cfg.bak")));

  // NETMAIL is in the configuration, but as a netmail area; REMOVE treats it as unknown and leaves
  // the file alone.
  EXPECT_EQ(1, run("SETTINGS tarnwick.cfg REMOVE NETMAIL"));
  EXPECT_THAT(log(), HasSubstr("Unknown area NETMAIL"));
  EXPECT_EQ(expected, config());

  const std::string out = outbound();
  // Node 2:280/5 receives two kinds of message: a detach command for its own AreaFix and a plain
  // text for its sysop.
  EXPECT_THAT(out, HasSubstr("-ECHO2\r---.Generated by Tarnwick v1.1 \r"));
  EXPECT_THAT(out, HasSubstr("The area \"ECHO2\" has been removed by the uplink.\r"));
}

TEST_F(AreafixEndToEnd, RescanSendsTheLastMessagesOfAJamArea) {
  fill_jam_area(dir_, 5);
  ASSERT_TRUE(exists(path("jam/echo3.jhr")));
  // CONFIG gives ECHO3 no links at all, so the rescan goes to the named node without a link. With
  // 5 messages and a maximum of 3, numbers 3 to 5 are sent.
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg RESCAN ECHO3 RESCANNODE 2:280/6 RESCANMAX 3")) << console();
  EXPECT_THAT(log(), HasSubstr("Rescanned 3 messages"));
  const std::string out = outbound();
  EXPECT_THAT(out, Not(HasSubstr("Number 2")));
  for (const char* subject : {"Number 3", "Number 4", "Number 5"}) EXPECT_THAT(out, HasSubstr(subject));
  EXPECT_THAT(out, HasSubstr("AREA:ECHO3\r"));
  EXPECT_THAT(out, HasSubstr("\x01RESCANNED 2:280/1.0\r"));
  // The net is written once for both nodes, so this line stands for 280/1 and 280/6.
  EXPECT_THAT(out, HasSubstr("SEEN-BY: 280/1 6\r"));

  // Without RESCANMAX the whole area goes.
  std::filesystem::remove_all(path("out"));
  // Messages 3 to 5 of the first rescan would otherwise still lie in the outbound and could
  // satisfy the checks below.
  std::filesystem::create_directories(path("out"));
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg RESCAN ECHO3 RESCANNODE 2:280/6")) << console();
  EXPECT_THAT(log(), HasSubstr("Rescanned 5 messages"));
  for (const char* subject : {"Number 1", "Number 2", "Number 5"}) EXPECT_THAT(outbound(), HasSubstr(subject));
}

TEST_F(AreafixEndToEnd, RescanRefusalsAreLogged) {
  // ECHO.ONE has no message base in CONFIG, so there is nothing stored to send again. Both
  // refusals give exit code 1 and leave the outbound empty.
  EXPECT_EQ(1, run("SETTINGS tarnwick.cfg RESCAN ECHO.ONE RESCANNODE 2:280/6"));
  EXPECT_THAT(log(), HasSubstr("Can't rescan ECHO.ONE, area is pass-through"));
  EXPECT_EQ(1, run("SETTINGS tarnwick.cfg RESCAN ECHO3 RESCANNODE 2:280/77"));
  EXPECT_THAT(log(), HasSubstr("Unknown node 2:280/77.0"));
  EXPECT_EQ("", outbound());
}

}  // namespace
}  // namespace tw_e2e
