/*
 * Drives read_packet with packets built byte by byte and checks what reached the handler, what was
 * logged and where the file ended up. The fixture's toss writes the bytes to a file, reads it back
 * and copies each handed message into seen_, with the outcome in last_ and the log lines in log_.
 * Neither seen_ nor log_ is emptied by toss, so a test that loops over cases clears what it
 * checks, while others count on across calls. The packet lies in the temporary directory and the
 * inbound is its subdirectory in, so a packet set aside shows up as in/0000abcd.pkt.bad.
 */
#include "toss/packet_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "config/node_fixture.h"
#include "message/message.h"
#include "packet/packet_test_util.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

// An array compares with one EXPECT_EQ and prints its numbers on failure. A domain plays no part
// in the comparison.
std::array<unsigned, 4> parts(const NodeAddr& a) { return {a.zone, a.net, a.node, a.point}; }

// The length is given because the constructor without it would stop at the first zero byte and
// yield an empty string.
const std::string END("\0\0", 2);

// What the handler saw of one message (the record itself is reused).
struct Seen {
  // Owned strings, filled while the handler runs: pointers into the record would show the next
  // message's contents once it is reused.
  std::string area, date, to, from, subject, text, seenby, path;
  std::array<unsigned, 4> orig, dest, pkt_orig, pkt_dest;
  unsigned attributes, cost;
  // Follows g_flags.no_security: 1 when the packet was let through without the security checks.
  int unchecked;
};

// One AKA, 2:5020/2, and one node, 2:5020/1, are configured. They match the addresses in the
// header that type2plus() and plain() build, so a test changes just the words it is about.
struct PacketReaderTest : NodeFixture {
  void SetUp() override {
    NodeFixture::SetUp();
    // Has to exist before a packet is set aside, because the rename puts the file there.
    std::filesystem::create_directory(dir_ + "/in");
    copy_bounded(g_cfg.inbound, dir_ + "/in");
    AkaEntry& aka = g_cfg.akas.append();
    aka.address = {2, 5020, 2, 0};
    NodeEntry& node = g_cfg.nodes.append();
    node.address = {2, 5020, 1, 0};
  }

  bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }
  // Needs the entry that SetUp appended; an empty list would leave nothing to dereference.
  NodeEntry& node() { return *g_cfg.nodes.first(); }

  // Writes the packet into the temporary directory and reads it; handler_result decides what the handler says.
  int toss(const std::string& bytes, const std::string& name = "0000abcd.pkt") {
    // The stream is a temporary that closes at the end of this statement, so all bytes are on disk
    // before read_packet opens the file. Binary mode keeps line ends and zero bytes as given.
    std::ofstream(path(name), std::ios::binary) << bytes;
    DirEntry entry;
    copy_bounded(entry.name, name);
    // Goes into the log line alone. The small packets here come out as (0K).
    entry.size = bytes.size();
    // The lambda copies the fields in the order of Seen's members, since the braces fill them by
    // position. A new member must be added at the same place in both.
    last_ = read_packet(path(name), entry, 0, [this](MailMessage& m) {
      Seen s{m.area,
             m.date,
             m.to,
             m.from,
             m.subject,
             msg_text(m),
             seenby_format(m.seenby),
             path_format(m.path),
             parts(m.orig),
             parts(m.dest),
             parts(m.pkt_orig),
             parts(m.pkt_dest),
             m.attributes,
             m.cost,
             m.unchecked};
      seen_.push_back(std::move(s));
      // 1 asks for the next message, 0 makes read_packet end with STOPPED.
      return handler_result_;
    });
    // 1 covers a refused or damaged packet as well as a good one, so tests that care about the
    // difference look at last_ or at the .bad file.
    return toss_goes_on(last_) ? 1 : 0;
  }
  bool logged(const std::string& line) const {
    // Compares whole lines: a line that merely contains the text does not count.
    for (const std::string& l : log_)
      if (l == line) return true;
    return false;
  }
  std::string log_text() const {
    std::string all;
    for (const std::string& l : log_) all += l + "\n";
    return all;
  }

  std::vector<Seen> seen_;
  int handler_result_ = 1;
  Result last_;  // what the last toss said
};

TEST_F(PacketReaderTest, HeaderVariantsGiveAddressesAndLogMarks) {
  // Shows up in one case alone: 5020/9 and 5020/8 match neither the node nor the AKA and the
  // header has no zone, so both addresses get zone 7. For 5020/1 and 5020/2 the configured entries
  // supply zone 2 instead.
  g_cfg.default_zone = 7;
  const struct {
    const char* what;
    RawHeader header;
    std::array<unsigned, 4> orig, dest;
    std::string log_line;
  } cases[] = {
      {"type 2+",
       type2plus().word(50, 3).word(52, 4),
       {2, 5020, 1, 3},
       {2, 5020, 2, 4},
       "Tossing 0000abcd.pkt (0K) from 2:5020/1.3 (05-Mar-26 13:05:09) / 4d"},
      {"plain ignores points",
       plain().word(50, 3).word(52, 4),
       {2, 5020, 1, 0},
       {2, 5020, 2, 0},
       "Tossing 0000abcd.pkt (0K) from 2:5020/1.0 (05-Mar-26 13:05:09) "},
      {"plain, zones at 34/36 only",
       plain().word(46, 0).word(48, 0).word(34, 3).word(36, 4),
       {3, 5020, 1, 0},
       {4, 5020, 2, 0},
       "Tossing 0000abcd.pkt (0K) from 3:5020/1.0 (05-Mar-26 13:05:09) "},
      {"plain, zones from the node and the AKA",
       plain().word(46, 0).word(48, 0).word(34, 0).word(36, 0),
       {2, 5020, 1, 0},
       {2, 5020, 2, 0},
       "Tossing 0000abcd.pkt (0K) from 2:5020/1.0 (05-Mar-26 13:05:09) "},
      {"plain, no zone anywhere",
       plain().word(46, 0).word(48, 0).word(34, 0).word(36, 0).word(0, 9).word(2, 8),
       {7, 5020, 9, 0},
       {7, 5020, 8, 0},
       "Tossing 0000abcd.pkt (0K) from 7:5020/9.0 (05-Mar-26 13:05:09) "},
      {"4D from a point with net 65535",
       type2plus().word(20, 0xFFFF).word(38, 5020).word(50, 5),
       {2, 5020, 1, 5},
       {2, 5020, 2, 0},
       "Tossing 0000abcd.pkt (0K) from 2:5020/1.5 (05-Mar-26 13:05:09) / 4d"},
      {"bytes 40 to 45 all zero",
       type2plus().word(40, 0).word(44, 0).word(50, 6),
       {2, 5020, 1, 6},
       {2, 5020, 2, 0},
       "Tossing 0000abcd.pkt (0K) from 2:5020/1.6 (05-Mar-26 13:05:09) / 4d"},
      {"month above 11",
       type2plus().word(6, 12),
       {2, 5020, 1, 0},
       {2, 5020, 2, 0},
       "Tossing 0000abcd.pkt (0K) from 2:5020/1.0 (05-?\?\?-26 13:05:09) / 4d"},
      // Type 2.2: points at 4/6, zones at 34/36, domains at 38 and 46.
      {"5D",
       RawHeader{}
           .word(0, 1)
           .word(2, 2)
           .word(4, 3)
           .word(6, 4)
           .word(16, 2)
           .word(18, 2)
           .word(20, 5020)
           .word(22, 5020)
           .word(34, 2)
           .word(36, 2)
           .bytes(38, "fidonet")
           .bytes(46, "othernet"),
       {2, 5020, 1, 3},
       {2, 5020, 2, 4},
       "Tossing 0000abcd.pkt (0K) from 2:5020/1.3@fidonet / 5d"},
  };
  // The cases walk through the places an address can come from. For a plain header the zones at
  // 46/48 come first, then those at 34/36, then the configuration. A sender net of 65535 means
  // that the real net is at offset 38. In the 5D header offsets 4 and 6 hold points instead of the
  // date, so its log line carries a domain and no time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen_.clear();
    log_.clear();
    // ASSERT rather than EXPECT, since the lines below index seen_[0] and log_[0].
    ASSERT_EQ(1, toss(c.header.str() + Packed{}.str() + END));
    ASSERT_EQ(1u, seen_.size());
    EXPECT_EQ(c.orig, seen_[0].pkt_orig);
    EXPECT_EQ(c.dest, seen_[0].pkt_dest);
    EXPECT_EQ(c.orig[0], seen_[0].orig[0]);  // the message takes the packet's zones
    EXPECT_EQ(c.dest[0], seen_[0].dest[0]);
    ASSERT_FALSE(log_.empty());
    // The month in the header counts from 0, so 12 is out of range and is logged as three question
    // marks. They are escaped in the table because two of them before a minus sign would form a
    // trigraph.
    EXPECT_EQ(c.log_line, log_[0]);
  }
}

TEST_F(PacketReaderTest, SizeIsLoggedInRoundedKilobytes) {
  const std::string bytes = type2plus().str() + Packed{}.str() + END;
  std::ofstream(path("0000abcd.pkt"), std::ios::binary) << bytes;
  DirEntry entry;
  copy_bounded(entry.name, "0000abcd.pkt");
  // 1.5 kilobytes must round up to 2K; cutting off would give 1K. The file itself is far smaller,
  // which shows that the size comes from entry. This is why the test calls read_packet directly:
  // toss would fill in the real length.
  entry.size = 1536;
  ASSERT_TRUE(read_packet(path("0000abcd.pkt"), entry, 0, [](MailMessage&) { return 1; }).ok());
  EXPECT_EQ("Tossing 0000abcd.pkt (2K) from 2:5020/1.0 (05-Mar-26 13:05:09) / 4d", log_.at(0));
}

TEST_F(PacketReaderTest, PasswordsAreComparedIgnoringCaseAndNeverLogged) {
  const struct {
    const char* configured;
    const char* sent;
    int no_security;
    bool accepted;
    const char* marks;
  } cases[] = {
      {"Secret", "SECRET", 0, true, "/ pw, 4d"},
      {"SECRET12", "secret12", 0, true, "/ pw, 4d"},  // all eight bytes, no terminator in the packet
      {"Secret", "Xyzzy", 0, false, "/ pw, 4d"},
      {"Secret", "", 0, false, "/ 4d"},
      {"Secret", "Xyzzy", 1, true, "/ pw, 4d"},  // tossed without security checks
      {"", "Anything", 0, true, "/ 4d"},         // no password configured: any is accepted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " / " + c.sent);
    seen_.clear();
    log_.clear();
    // Overwrites the previous case's password; an empty string turns the check off for this node.
    copy_bounded(node().packet_password, c.configured);
    g_flags.no_security = c.no_security;
    // The password field starts at offset 26 and is eight bytes long, so SECRET12 runs right up to
    // the next field at 34.
    ASSERT_EQ(1, toss(type2plus().bytes(26, c.sent).str() + Packed{}.str() + END));
    EXPECT_EQ(c.accepted ? 1u : 0u, seen_.size());
    EXPECT_EQ(!c.accepted, exists("in/0000abcd.pkt.bad"));
    EXPECT_EQ(!c.accepted, logged("Wrong password"));
    // The pw mark needs both sides: a password configured for the node and one in the packet. A
    // wrong one gets the mark too, since it tells that a password was sent and not that it
    // matched.
    EXPECT_EQ(std::string("Tossing 0000abcd.pkt (0K) from 2:5020/1.0 (05-Mar-26 13:05:09) ") + c.marks, log_.at(0));
    // An empty string is found at position 0 of any text, so the search below would fail for the
    // case that sends none.
    if (c.sent[0]) {
      // Both sides are lowered, so the password is found in whichever case it might be logged.
      EXPECT_EQ(std::string::npos, str_lower(log_text()).find(str_lower(c.sent))) << log_text();
    }
    if (!seen_.empty()) {
      EXPECT_EQ(c.no_security, seen_[0].unchecked);
    }
    // Otherwise a file left by a refused case would make a later accepted one look refused.
    // Removing a file that does not exist does no harm.
    std::filesystem::remove(path("in/0000abcd.pkt.bad"));
  }
}

TEST_F(PacketReaderTest, UnknownSenderIsNotAskedForAPassword) {
  // Belongs to 2:5020/1, while the packet comes from 2:5020/99, which has no entry. There is
  // nothing to compare the sent password with, hence no pw mark in the log either.
  copy_bounded(node().packet_password, "Secret");
  ASSERT_EQ(1, toss(type2plus().word(0, 99).bytes(26, "Other").str() + Packed{}.str() + END));
  EXPECT_EQ(1u, seen_.size());
  EXPECT_EQ("Tossing 0000abcd.pkt (0K) from 2:5020/99.0 (05-Mar-26 13:05:09) / 4d", log_.at(0));
}

TEST_F(PacketReaderTest, DestinationMustBeAnAkaWhenChecked) {
  // Without this switch the destination is not compared with the AKAs: the header cases above are
  // accepted with destinations such as 5020/8.
  g_cfg.switches = CFG_CHECKPKTDEST;
  ASSERT_EQ(1, toss(type2plus().word(2, 9).word(52, 1).str() + Packed{}.str() + END));
  EXPECT_TRUE(seen_.empty());
  // It is the first line logged, ahead of any Tossing line, because the packet is refused before
  // that line is written.
  EXPECT_EQ("Addressed to 2:5020/9.1, not to me", log_.at(0));
  EXPECT_TRUE(exists("in/0000abcd.pkt.bad"));

  ASSERT_EQ(1, toss(plain().word(48, 0).word(36, 0).str() + Packed{}.str() + END));  // zone 0 matches any
  // seen_ is not cleared in this test: the refused packet added nothing, so this is the first
  // message and the one below the second.
  EXPECT_EQ(1u, seen_.size());

  // Waives the destination check just as it waives the password: 5020/9 is still no AKA of ours,
  // yet its message is handed on.
  g_flags.no_security = 1;
  ASSERT_EQ(1, toss(type2plus().word(2, 9).str() + Packed{}.str() + END));
  EXPECT_EQ(2u, seen_.size());
}

// Every damaged packet is set aside with one line that says where the damage is.
TEST_F(PacketReaderTest, DamagedPacketsAreSetAsideWithTheirReason) {
  const std::string header = type2plus().str();
  const std::string one = Packed{}.str();
  // The packet header takes 58 bytes, so message 1 starts at offset 58 and message 2 right behind
  // it.
  const long second = static_cast<long>(58 + one.size());
  Packed long_subject, long_to, long_date, cut;
  // Each of these is one character more than fits: the limits are 71 for the subject, 35 for a
  // name and 19 for the date.
  long_subject.subject = std::string(72, 's');
  long_to.to = std::string(36, 't');
  long_date.date = std::string(20, 'd');
  // The fixed part of a message without its strings, so a case can break off at a chosen place
  // inside them.
  const std::string head_only = Packed{}.str().substr(0, PACKED_MESSAGE_HEADER_SIZE);
  // The offset in a log line is where the message starts, not where reading failed: a packet cut
  // in the text of message 1 still says 58. If a string is too long and the file also ends inside
  // the strings, the missing end is what gets reported. handled counts the messages handed on
  // before the damage.
  const struct {
    const char* what;
    std::string bytes;
    std::string log_line;
    std::size_t handled;
  } cases[] = {
      {"short header", header.substr(0, 57), "Packet header in " + path("0000abcd.pkt") + " is too short", 0},
      {"not type 2", type2plus().word(18, 1).str() + END, path("0000abcd.pkt") + " is not a Type-2 packet", 0},
      {"nothing after the header", header, "Message header for msg #1 (offset 58) is too short", 0},
      {"one byte after the header", header + '\0', "Message header for msg #1 (offset 58) is too short", 0},
      {"packed header cut", header + head_only.substr(0, 13), "Message header for msg #1 (offset 58) is short", 0},
      {"packed header of two bytes", header + le16(2), "Message header for msg #1 (offset 58) is short", 0},
      {"end inside the strings", header + head_only + "05 Mar 26", "Message header for msg #1 (offset 58) is short", 0},
      {"subject of 72", header + long_subject.str() + END, "Header strings too long in msg #1 (offset 58)", 0},
      {"to of 36", header + long_to.str() + END, "Header strings too long in msg #1 (offset 58)", 0},
      {"date of 20", header + long_date.str() + END, "Header strings too long in msg #1 (offset 58)", 0},
      {"to of 36, then the end inside the strings",
       header + head_only + long_to.date + '\0' + long_to.to + std::string("\0Sys", 4),
       "Message header for msg #1 (offset 58) is short", 0},
      {"end inside the text", header + one.substr(0, one.size() - 1),
       "Got unexpected EOF when reading msg #1 (offset 58)", 0},
      {"end right after a message", header + one,
       "Packet header too short for msg #2 (offset " + std::to_string(second) + ")", 1},
      {"one byte after a message", header + one + '\0',
       "Packet header too short for msg #2 (offset " + std::to_string(second) + ")", 1},
      {"unknown type", header + one + le16(5) + END,
       "Unknown message type 5 for message #2 (offset " + std::to_string(second) + ")", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen_.clear();
    log_.clear();
    // Returns 1 for each of these: a bad packet does not keep the job from going on with the next
    // file.
    ASSERT_EQ(1, toss(c.bytes));
    // Only a packet of another type is refused; the others are damaged.
    EXPECT_EQ(std::string(c.what) == "not type 2" ? Outcome::REFUSED : Outcome::DAMAGED, last_.outcome);
    EXPECT_EQ(c.handled, seen_.size());
    EXPECT_TRUE(logged(c.log_line)) << log_text();
    EXPECT_TRUE(logged("Renaming " + path("0000abcd.pkt") + " to .bad"));
    // Setting aside moves the file, so the same packet is not met again under its old name.
    EXPECT_FALSE(exists("0000abcd.pkt"));
    EXPECT_TRUE(exists("in/0000abcd.pkt.bad"));
    std::filesystem::remove(path("in/0000abcd.pkt.bad"));
  }
}

TEST_F(PacketReaderTest, HeaderStringsMayFillTheirCapacity) {
  // The longest strings that fit; one character more in the date, to or subject makes the packet
  // damaged, as the cases above show.
  Packed p;
  p.date = std::string(19, 'd');
  p.to = std::string(35, 't');
  p.from = std::string(35, 'f');
  p.subject = std::string(71, 's');
  ASSERT_EQ(1, toss(type2plus().str() + p.str() + END));
  ASSERT_EQ(1u, seen_.size());
  EXPECT_EQ(p.date, seen_[0].date);
  EXPECT_EQ(p.to, seen_[0].to);
  EXPECT_EQ(p.from, seen_[0].from);
  EXPECT_EQ(p.subject, seen_[0].subject);
  EXPECT_FALSE(exists("in/0000abcd.pkt.bad"));
}

TEST_F(PacketReaderTest, HeaderStringsAcrossABufferFillArriveWhole) {
  Packed second;
  second.to = "Somebody Else";
  second.from = "The Sysop";
  // The longest string comes last, so the fill also falls inside a string that takes up its whole
  // field.
  second.subject = std::string(71, 's');
  // The first message ends so that the second one's strings start up to 120 bytes before the reader's
  // buffer is filled again at offset 5,000, every string split at each of its bytes in turn.
  for (std::size_t before = 0; before <= 120; ++before) {
    SCOPED_TRACE(before);
    seen_.clear();
    Packed first;
    // 11 is the length of the AREA line with its end (10) plus the closing line end, so the text
    // is 4877 - before bytes long. With before = 120 that is 4746 times x and 4757 bytes in all.
    first.text = "AREA:ECHO\r" + std::string(4877 - before - 11, 'x') + "\r";
    const std::string bytes = type2plus().str() + first.str() + second.str() + END;
    // Guards the sum above: if the default strings of Packed change length, this fails instead of
    // letting the strings drift away from the buffer's end unnoticed.
    ASSERT_EQ(5000 - before, type2plus().str().size() + first.str().size() + PACKED_MESSAGE_HEADER_SIZE);
    ASSERT_EQ(1, toss(bytes));
    ASSERT_EQ(2u, seen_.size());
    EXPECT_EQ(second.date, seen_[1].date);
    EXPECT_EQ(second.to, seen_[1].to);
    EXPECT_EQ(second.from, seen_[1].from);
    EXPECT_EQ(second.subject, seen_[1].subject);
    // The default text of Packed. Getting it whole shows that the reader went on at the right byte
    // after the strings.
    EXPECT_EQ("Hello\r", seen_[1].text);
  }
}

TEST_F(PacketReaderTest, EndMarkerRightAfterTheHeaderIsAnEmptyPacket) {
  // The marker makes the difference: the same header with nothing behind it counts as damaged.
  ASSERT_EQ(1, toss(type2plus().str() + END));
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(exists("0000abcd.pkt"));  // the caller deletes it after the job
  EXPECT_FALSE(exists("in/0000abcd.pkt.bad"));
}

TEST_F(PacketReaderTest, MessagesCarryTheirHeaderFieldsAndTheRecordIsReused) {
  Packed echo, net;
  echo.attributes = 0x0100;
  echo.cost = 12;
  // The reader takes this text apart: the AREA line becomes the area, SEEN-BY and PATH lines go
  // into their own lists, and the MSGID line stays in the body.
  echo.text = "AREA:ECHO\r\1MSGID: 2:5020/1 1\rHi\rSEEN-BY: 5020/1 2\r\1PATH: 5020/1\r";
  net.orig_node = 3;
  net.dest_node = 4;
  net.orig_net = 100;
  net.dest_net = 200;
  net.to = "Someone";
  net.text = "Netmail\rSEEN-BY: 5020/1\r";
  // Different zones for sender and destination, so that a mix-up of the two would show in the
  // netmail's addresses.
  ASSERT_EQ(1, toss(type2plus().word(46, 2).word(48, 3).str() + echo.str() + net.str() + END));
  ASSERT_EQ(2u, seen_.size());
  EXPECT_EQ("ECHO", seen_[0].area);
  EXPECT_EQ("\1MSGID: 2:5020/1 1\rHi\r", seen_[0].text);
  EXPECT_EQ("SEEN-BY: 5020/1 2\r", seen_[0].seenby);
  EXPECT_EQ("\1PATH: 5020/1\r", seen_[0].path);
  EXPECT_EQ(0x0100u, seen_[0].attributes);
  EXPECT_EQ(12u, seen_[0].cost);
  EXPECT_EQ("Sysop", seen_[0].from);

  // Netmail without INTL: the zones come from the packet header.
  EXPECT_EQ("", seen_[1].area);
  EXPECT_EQ("Someone", seen_[1].to);
  EXPECT_EQ((std::array<unsigned, 4>{2, 100, 3, 0}), seen_[1].orig);
  EXPECT_EQ((std::array<unsigned, 4>{3, 200, 4, 0}), seen_[1].dest);
  // Without an AREA line SEEN-BY is ordinary text and stays in the body.
  EXPECT_EQ("Netmail\rSEEN-BY: 5020/1\r", seen_[1].text);
  EXPECT_EQ("", seen_[1].seenby);
  EXPECT_EQ("", seen_[1].path);
  // The echomail before it had 0x0100 and a SEEN-BY list; zero and empty lists here show that
  // nothing carries over in the reused record.
  EXPECT_EQ(0u, seen_[1].attributes);

  // Counted for the node that sent the packet, even though the netmail itself comes from 100/3.
  EXPECT_EQ(1u, node().echomail_in);
  // The bytes are those of the remaining body, without AREA, SEEN-BY and PATH: 19 for the MSGID
  // line and 3 for Hi, each with its line end.
  EXPECT_EQ(22u, node().echomail_in_bytes);
  EXPECT_EQ(1u, node().netmail_in);
  EXPECT_EQ(24u, node().netmail_in_bytes);
}

TEST_F(PacketReaderTest, AreaLineIsRecognisedOnlyAsWritten) {
  // Spaces around the tag are dropped, a line feed ends the line as well as a carriage return, and
  // lower case is not recognised, which makes the message netmail. A tag is cut at 79 characters:
  // of 85 the last 6 are lost and do not turn up in the body.
  const struct {
    std::string text;
    std::string area, body;
  } cases[] = {
      {"AREA:  MY.ECHO  \rx\r", "MY.ECHO", "x\r"},
      {"AREA:ECHO\n", "ECHO", ""},
      {"area:ECHO\rx\r", "", "area:ECHO\rx\r"},
      {"AREA:" + std::string(79, 'T') + "\r", std::string(79, 'T'), ""},
      {"AREA: " + std::string(85, 'T') + "\r", std::string(79, 'T'), ""},
      {"", "", ""},  // an empty body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    seen_.clear();
    Packed p;
    p.text = c.text;
    ASSERT_EQ(1, toss(type2plus().str() + p.str() + END));
    ASSERT_EQ(1u, seen_.size());
    EXPECT_EQ(c.area, seen_[0].area);
    EXPECT_EQ(c.body, seen_[0].text);
  }
}

TEST_F(PacketReaderTest, LongLinesArriveWholeAndTheirRestIsNeverALineOfItsOwn) {
  // The marker words are put right behind 198 characters, where a line handled in pieces of that
  // length would start its next piece. They may not be taken for the start of a line there.
  const std::string x198(198, 'x');
  // 15 characters of text, 181 spaces and the final 2 with its space make 198. The list is parsed
  // and formatted anew, so the spaces are gone in the expected result.
  const std::string seen198 = "SEEN-BY: 5020/1" + std::string(198 - 15 - 2, ' ') + " 2";  // 198 characters
  const struct {
    const char* what;
    std::string text;
    std::string body, seenby;
  } cases[] = {
      {"500 characters", "AREA:E\r" + std::string(500, 'a') + "\r", std::string(500, 'a') + "\r", ""},
      {"a SEEN-BY line of 198 characters is one line", "AREA:E\r" + seen198 + "\r", "", "SEEN-BY: 5020/1 2\r"},
      {"rest that looks like SEEN-BY", "AREA:E\r" + x198 + "SEEN-BY: 1/1\r", x198 + "SEEN-BY: 1/1\r", ""},
      {"rest that looks like a kludge", "AREA:E\r" + x198 + "\1PATH: 1/1\r", x198 + "\1PATH: 1/1\r", ""},
      {"line feeds", "AREA:E\rone\r\ntwo\nSEEN-BY: 1/1\n", "one\r\ntwo\n", "SEEN-BY: 1/1\r"},
      {"8-bit text", "AREA:E\r\x80\xff\xe4\r", "\x80\xff\xe4\r", ""},
      {"controls that end no line", "AREA:E\r\t\x0b\x0c\x0e\x1f\x7f\xfe.\t\r", "\t\x0b\x0c\x0e\x1f\x7f\xfe.\t\r", ""},
      {"text ending without a line end", "AREA:E\rlast\tline", "last\tline", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen_.clear();
    Packed p;
    p.text = c.text;
    ASSERT_EQ(1, toss(type2plus().str() + p.str() + END));
    ASSERT_EQ(1u, seen_.size());
    // Line ends in the body stay as sent, be they carriage return, line feed or both, and a last
    // line without one gets none added. A SEEN-BY line that ended in a line feed is written out
    // with a carriage return.
    EXPECT_EQ(c.body, seen_[0].text);
    EXPECT_EQ(c.seenby, seen_[0].seenby);
  }
}

TEST_F(PacketReaderTest, TextAcrossManyBufferFillsArrivesIntact) {
  std::string text = "AREA:E\r";
  // Line lengths run up to 258 characters and the total is about 400,000 bytes, so the 5,000-byte
  // buffer ends at many different places within a line.
  for (int i = 0; i < 3000; ++i) text += "Line " + std::to_string(i) + std::string(i % 250, '.') + "\r";
  Packed p;
  p.text = text;
  // The second copy starts at another position in the buffer than the first, so the same text is
  // split at other places.
  ASSERT_EQ(1, toss(type2plus().str() + p.str() + p.str() + END));
  ASSERT_EQ(2u, seen_.size());
  // Skips the 7 bytes of the AREA line.
  EXPECT_EQ(text.substr(7), seen_[0].text);
  EXPECT_EQ(text.substr(7), seen_[1].text);
}

TEST_F(PacketReaderTest, HandlerOrUserBreakStopsTheToss) {
  handler_result_ = 0;
  EXPECT_EQ(0, toss(type2plus().str() + Packed{}.str() + Packed{}.str() + END));
  // The second message is not handed on once the handler has said 0.
  EXPECT_EQ(1u, seen_.size());
  EXPECT_TRUE(exists("0000abcd.pkt"));

  handler_result_ = 1;
  seen_.clear();
  // Noticed before the first message is handed on, although the handler itself would go on.
  g_flags.user_break = 1;
  EXPECT_EQ(0, toss(type2plus().str() + Packed{}.str() + END));
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(exists("0000abcd.pkt"));
}

TEST_F(PacketReaderTest, MissingFileIsLoggedAndLeft) {
  DirEntry entry;
  copy_bounded(entry.name, "0000dead.pkt");
  // Called directly because toss would create the file first.
  const Result read = read_packet(path("0000dead.pkt"), entry, 0, [](MailMessage&) { return 1; });
  // An unopened packet does not stop the job, unlike a read error halfway through.
  EXPECT_TRUE(toss_goes_on(read));
  EXPECT_EQ(Outcome::IO_ERROR, read.outcome);
  EXPECT_EQ(ENOENT, read.error);
  // Just these two lines: no Tossing line, as no header was read.
  ASSERT_EQ(2u, log_.size());
  EXPECT_EQ("Unable to open " + path("0000dead.pkt"), log_[0]);
  EXPECT_EQ("Error: No such file or directory", log_[1]);
}

TEST_F(PacketReaderTest, ReadErrorStopsTheJobAndKeepsThePacket) {
  FakePlatform fake;
  // Declared after fake and so destroyed before it, which keeps the fake alive for as long as it
  // is in use.
  ScopedPlatform use(fake);
  fake.fail_nth(fake.fail_read, 2, EIO);  // the first 5,000 bytes arrive, the rest does not
  Packed p;
  // Longer than one buffer fill, so the message cannot be complete without the second read.
  p.text = "AREA:ECHO\r" + std::string(6000, 'x') + "\r";
  EXPECT_EQ(0, toss(type2plus().str() + p.str() + END));
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(exists("0000abcd.pkt"));
  // A failed read says nothing about the packet's contents, so it is not treated as damaged.
  EXPECT_FALSE(exists("in/0000abcd.pkt.bad"));
  EXPECT_EQ(1, g_flags.io_error);
  EXPECT_TRUE(logged("Unable to read " + path("0000abcd.pkt"))) << log_text();
}

}  // namespace
}  // namespace tw
