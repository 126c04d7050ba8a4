/*
 * Runs the messagebase hooks on real files and checks three things: the bytes left on disk, the
 * log lines, and what a handler was given. The two header tests work on bytes in memory. The
 * others share a fixture that registers an echomail and a netmail area and calls msg_before_run,
 * because the hooks remember each area's listing between calls. A test that adds files after a
 * listing and wants a scan to find them calls msg_before_run again. A FakePlatform stands in where
 * a system call has to fail or the clock has to be known.
 */
#include "mb/msg_base.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/le_bytes.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "config/node_fixture.h"
#include "message/message.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// A header written out by hand, field by field at its offset.
struct RawHeader {
  std::string from, to, subject, date;
  // Word i lies at 164 + 2 * i, so the last one, i = 12, takes offsets 188 and 189 and ends the
  // header at exactly MSG_HEADER_SIZE.
  std::uint16_t numbers[13] = {};  // times read ... next reply, in file order from offset 164
  // Starts from all zeros, so a short text is zero-filled. Each replace takes out as many bytes as
  // it puts in, which keeps the later offsets where they are and the result 190 bytes long.
  std::string bytes() const {
    std::string raw(MSG_HEADER_SIZE, '\0');
    // A text of 36 characters or more fills the field without a closing zero. The capacity test
    // needs this, and MsgHeader itself cannot express it.
    raw.replace(0, std::min<std::size_t>(from.size(), 36), from.substr(0, 36));
    raw.replace(36, std::min<std::size_t>(to.size(), 36), to.substr(0, 36));
    raw.replace(72, std::min<std::size_t>(subject.size(), 72), subject.substr(0, 72));
    raw.replace(144, std::min<std::size_t>(date.size(), 20), date.substr(0, 20));
    for (int i = 0; i < 13; ++i) {
      // Low byte first, whatever the byte order of the machine: 0x1B0B is stored as 0B 1B.
      raw[164 + 2 * i] = static_cast<char>(numbers[i] & 0xFF);
      raw[165 + 2 * i] = static_cast<char>(numbers[i] >> 8);
    }
    return raw;
  }
};
// (184 - 164) / 2 = 10, the word that holds the highwater mark in 1.msg.
constexpr int REPLY_TO = 10;    // index of offset 184 in RawHeader::numbers
constexpr int ATTRIBUTES = 11;  // offset 186

TEST(MsgHeader, DecodesEveryFieldAtItsOffset) {
  RawHeader raw{"From Name", "To Name", "The subject", "01 Jan 26  12:34:56"};
  // Gives 0x1101, 0x1202 and so on up to 0x1D0D. No two fields are equal and the two bytes of a
  // word differ, so a mixed-up field or a swapped byte order fails the test.
  for (int i = 0; i < 13; ++i) raw.numbers[i] = static_cast<std::uint16_t>(0x0101 * (i + 1) + 0x1000);
  const std::string bytes = raw.bytes();
  MsgHeader h;
  msg_header_decode(reinterpret_cast<const unsigned char*>(bytes.data()), h);
  EXPECT_STREQ("From Name", h.from);
  EXPECT_STREQ("To Name", h.to);
  EXPECT_STREQ("The subject", h.subject);
  EXPECT_STREQ("01 Jan 26  12:34:56", h.date);
  const struct {
    const char* field;
    std::uint16_t got;
    int offset;
  } cases[] = {
      {"times read", h.times_read, 164}, {"dest node", h.dest_node, 166},
      {"orig node", h.orig_node, 168},   {"cost", h.cost, 170},
      {"orig net", h.orig_net, 172},     {"dest net", h.dest_net, 174},
      {"dest zone", h.dest_zone, 176},   {"orig zone", h.orig_zone, 178},
      {"dest point", h.dest_point, 180}, {"orig point", h.orig_point, 182},
      {"reply to", h.reply_to, 184},     {"attributes", h.attributes, 186},
      {"next reply", h.next_reply, 188},
  };
  for (const auto& c : cases) {
    // Turns the offset back into the index the value was made from: "reply to" at 184 gives 10, so
    // 0x0B0B + 0x1000 = 0x1B0B is expected.
    const int i = (c.offset - 164) / 2;
    EXPECT_EQ(0x0101 * (i + 1) + 0x1000, c.got) << c.field;
  }
  unsigned char again[MSG_HEADER_SIZE];
  msg_header_encode(h, again);
  // Compares all 190 bytes, so the zero fill behind each text has to come back as well as the
  // values.
  EXPECT_EQ(bytes, std::string(reinterpret_cast<char*>(again), sizeof again));
}

TEST(MsgHeader, TextsAreCutAtTheirCapacity) {
  const struct {
    std::size_t length;
    std::size_t kept;
  } cases[] = {{34, 34}, {35, 35}, {36, 35}};  // a full 36-byte field from another program loses one character
  for (const auto& c : cases) {
    RawHeader raw{std::string(c.length, 'f'), std::string(c.length, 't'), "", ""};
    const std::string bytes = raw.bytes();
    MsgHeader h;
    msg_header_decode(reinterpret_cast<const unsigned char*>(bytes.data()), h);
    // The decoded array has 36 characters including its terminator, so 35 is the most it can keep.
    // The row with length 35 is the longest text that survives whole.
    EXPECT_EQ(c.kept, std::strlen(h.from)) << c.length;
    EXPECT_EQ(c.kept, std::strlen(h.to)) << c.length;
    // Left uninitialised on purpose of the check below: the zero at offset 35, the last byte of
    // the from field, can only be relied on if the encoder writes it.
    unsigned char out[MSG_HEADER_SIZE];
    msg_header_encode(h, out);
    EXPECT_EQ(0, out[35]);  // always terminated in the file
  }
}

// Both areas lie below dir_ and use the address 2:280/5. Their directories do not exist at first;
// either a test's write or the first hook that opens the area creates them.
struct MsgBaseTest : NodeFixture {
  void SetUp() override {
    NodeFixture::SetUp();
    // The address has to be in the list before the areas are added, since add_area gives every
    // area the first one.
    AkaEntry& aka = g_cfg.akas.append();
    aka.address = NodeAddr{2, 280, 5, 0};
    // The pointer is kept while more areas are appended, so this relies on append leaving earlier
    // entries where they are.
    echo_ = &add_area("ECHO", AREA_ECHOMAIL, "echo");
    net_ = &add_area("NETMAIL", AREA_NETMAIL, "net");
    // The hooks' per-area state outlives a test when several run in one process, so each test
    // starts by emptying it.
    ASSERT_EQ(1, msg_before_run());
  }
  void TearDown() override {
    // Done before the base's teardown, so that the owner has full rights on the directory again by
    // then, whatever a test did to them.
    fs::permissions(dir_, fs::perms::owner_all);
    NodeFixture::TearDown();
  }
  AreaEntry& add_area(const char* tag, std::uint8_t kind, const std::string& sub) {
    AreaEntry& a = g_cfg.areas.append();
    copy_bounded(a.tag, tag);
    a.kind = kind;
    a.aka = g_cfg.akas.first();
    copy_bounded(a.path, dir_ + "/" + sub);
    return a;
  }
  // Unlike the base's, makes the directories on the way.
  void write(const std::string& name, const std::string& data) const {
    fs::create_directories(fs::path(path(name)).parent_path());
    // Writes through the standard library and not through the platform layer, so a failure armed
    // in a FakePlatform is not used up by preparing files.
    std::ofstream(path(name), std::ios::binary) << data;
  }
  // A message file as an editor leaves it: the header, the text and the closing zero.
  void write_message(const std::string& name, std::uint16_t attributes, const std::string& text,
                     const std::string& subject = "Subject") {
    // Zones and points stay 0 in the header, so a zone that a scan reports for such a message must
    // come from the area's address or from a kludge line.
    RawHeader raw{"Sysop", "All", subject, "01 Jan 26  10:00:00"};
    raw.numbers[1] = 6;    // dest node
    raw.numbers[2] = 5;    // orig node
    raw.numbers[4] = 280;  // orig net
    raw.numbers[5] = 280;  // dest net
    raw.numbers[ATTRIBUTES] = attributes;
    write(name, raw.bytes() + text + std::string(1, '\0'));
  }
  // Reads the word from the file itself, not through the decoder under test. A file shorter than a
  // header gives 0xFFFF, which no test expects, so the comparison fails instead of reading past
  // the end.
  std::uint16_t attributes_of(const std::string& name) const {
    const std::string data = read(name);
    return data.size() < MSG_HEADER_SIZE ? 0xFFFF : get_le16(reinterpret_cast<const unsigned char*>(data.data()) + 186);
  }
  // Offset 184 is reply_to in an ordinary message, so this makes sense for 1.msg only. The file
  // has to be there and hold a header.
  std::uint16_t highwater_of(const std::string& name) const {
    const std::string data = read(name);
    return get_le16(reinterpret_cast<const unsigned char*>(data.data()) + 184);
  }
  // A message as it is stored after tossing: sent and not local, so a later scan leaves it alone
  // unless a test changes the attributes. The addresses carry zones and a point, to show what a
  // netmail header keeps and an echomail header drops.
  MailMessagePtr message(const char* tag, const char* text) {
    MailMessagePtr m = msg_new();
    copy_bounded(m->area, tag);
    copy_bounded(m->from, "Joe Sender");
    copy_bounded(m->to, "All");
    copy_bounded(m->subject, "Hello");
    copy_bounded(m->date, "02 Jan 26  11:22:33");
    m->attributes = MSG_SENT;
    m->cost = 7;
    m->orig = NodeAddr{2, 280, 6, 1};
    m->dest = NodeAddr{2, 280, 5, 0};
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(1, msg_add_text(*m, text, std::strlen(text)));
    return m;
  }
  // What a handler saw, one entry per message.
  struct Seen {
    std::uint32_t number;
    std::string area, from, to, subject, date, text;
    std::uint16_t attributes;
    NodeAddr orig, dest;
  };
  // The handler keeps a reference to seen, so the vector has to outlive it. The message it refuses
  // is recorded too: with stop_at 2 the first call returns 1, and the second adds its entry and
  // returns 0 because 2 < 2 is false. A stop_at of 0 never stops.
  MessageHandler collect(std::vector<Seen>& seen, int stop_at = 0) {
    return [&seen, stop_at](MailMessage& m) {
      seen.push_back({m.number, m.area, m.from, m.to, m.subject, m.date, msg_text(m), m.attributes, m.orig, m.dest});
      return static_cast<int>(stop_at == 0 || static_cast<int>(seen.size()) < stop_at);
    };
  }
  static std::vector<std::uint32_t> numbers(const std::vector<Seen>& seen) {
    std::vector<std::uint32_t> out;
    for (const Seen& s : seen) out.push_back(s.number);
    return out;
  }

  AreaEntry* echo_ = nullptr;
  AreaEntry* net_ = nullptr;
};

TEST_F(MsgBaseTest, ImportWritesTheWholeFile) {
  g_cfg.switches |= CFG_IMPORTSEENBY;
  MailMessagePtr echo = message("ECHO", "\x01MSGID: 2:280/6.1 1\rHi there\r");
  ASSERT_EQ(1, seenby_add(echo->seenby, 280, 5));
  ASSERT_EQ(1, path_add_line(echo->path, "280/6"));
  ASSERT_TRUE(msg_import_message(*echo, *echo_).ok());
  EXPECT_TRUE(logged("Creating directory \"" + path("echo") + "\""));

  RawHeader want{"Joe Sender", "All", "Hello", "02 Jan 26  11:22:33"};
  want.numbers[3] = 7;  // cost; echomail stores no addresses
  want.numbers[ATTRIBUTES] = MSG_SENT;
  // The kludge and text come first, then the SEEN-BY line, then the PATH line and one closing
  // zero. The file is 2.msg although the area was empty, because number 1 is left to the highwater
  // record.
  EXPECT_EQ(want.bytes() + "\x01MSGID: 2:280/6.1 1\rHi there\rSEEN-BY: 280/5\r\x01PATH: 280/6\r" + std::string(1, '\0'),
            read("echo/2.msg"));

  MailMessagePtr net = message("", "Text\r");
  ASSERT_TRUE(msg_import_message(*net, *net_).ok());
  RawHeader want_net{"Joe Sender", "All", "Hello", "02 Jan 26  11:22:33"};
  // dest node 5, orig node 6, cost, orig net, dest net, dest zone, orig zone, dest point, orig point
  const std::uint16_t numbers[] = {0, 5, 6, 7, 280, 280, 2, 2, 0, 1};
  // Fills the first ten words only. Reply to, attributes and next reply, at index 10 to 12, stay 0
  // until the next line sets the attributes.
  std::copy(std::begin(numbers), std::end(numbers), want_net.numbers);
  want_net.numbers[ATTRIBUTES] = MSG_SENT;
  EXPECT_EQ(want_net.bytes() + "Text\r" + std::string(1, '\0'), read("net/2.msg"));
}

TEST_F(MsgBaseTest, NumbersCountOnFromTheHighestAndNeverOverwrite) {
  write_message("echo/1.msg", 0, "");
  write_message("echo/2.msg", 0, "");
  write_message("echo/7.msg", 0, "");
  // The gap from 3 to 6 is not filled: the next number is the highest plus one, 7 + 1 = 8.
  MailMessagePtr m = message("ECHO", "One\r");
  ASSERT_TRUE(msg_import_message(*m, *echo_).ok());
  EXPECT_TRUE(fs::exists(path("echo/8.msg")));
  // The area was listed by the first import, so the second one expects 9 to be free. It has to
  // notice the file when it stores the message, leave it as it is and go on to 10.
  write("echo/9.msg", "another program's message");  // after the listing
  ASSERT_TRUE(msg_import_message(*m, *echo_).ok());
  EXPECT_EQ("another program's message", read("echo/9.msg"));
  EXPECT_TRUE(fs::exists(path("echo/10.msg")));
  for (const auto& e : fs::directory_iterator(path("echo"))) {
    EXPECT_EQ(".msg", e.path().extension()) << e.path();  // no temporary file left behind
  }
}

TEST_F(MsgBaseTest, EmptyAreaStartsAtTwoAndScansNothing) {
  // This is the temporary name that belongs to 2.msg, the very number the import below takes, so a
  // leftover must neither block it nor count as a message.
  write("echo/2.msg.tw-tmp", "left by a crashed run");
  std::vector<Seen> seen;
  ASSERT_EQ(1, msg_scan_area(*echo_, collect(seen)));
  EXPECT_TRUE(seen.empty());
  MailMessagePtr m = message("ECHO", "One\r");
  ASSERT_TRUE(msg_import_message(*m, *echo_).ok());
  EXPECT_EQ(MSG_SENT, attributes_of("echo/2.msg"));
  EXPECT_FALSE(fs::exists(path("echo/2.msg.tw-tmp")));
}

TEST_F(MsgBaseTest, NamesCountByTheirLeadingDigitsAndOtherCasesOpenAsListed) {
  write_message("echo/2.msg", MSG_LOCAL, "Two\r");
  write_message("echo/4.MSG", MSG_LOCAL, "Four\r");
  write_message("echo/0012.MSG", MSG_LOCAL, "Twelve\r");
  write_message("echo/6x.msg", MSG_LOCAL, "Six\r");
  write_message("echo/02.msg", MSG_LOCAL, "x\r");  // 2 again: the usual name wins
  write_message("echo/abc.msg", MSG_LOCAL, "x\r");
  write_message("echo/99999999999.msg", MSG_LOCAL, "x\r");  // beyond 32 bits
  // Does not end in .msg, so it is passed over without a log line, unlike the names that end in
  // .msg but give no usable number.
  write_message("echo/7.msg.bak", MSG_LOCAL, "x\r");
  std::vector<Seen> seen;
  ASSERT_EQ(1, msg_scan_area(*echo_, collect(seen)));
  // The order is by number and not by name, or 0012.MSG would come first. 6x.msg counts as 6,
  // since only its leading digits are used.
  EXPECT_EQ((std::vector<std::uint32_t>{2, 4, 6, 12}), numbers(seen));
  ASSERT_EQ(4u, seen.size());
  EXPECT_EQ("Twelve\r", seen[3].text);
  EXPECT_EQ(MSG_LOCAL | MSG_SENT, attributes_of("echo/4.MSG"));
  EXPECT_EQ(MSG_LOCAL | MSG_SENT, attributes_of("echo/0012.MSG"));
  // Marking has to go through the name as listed. A name rebuilt from the number would create a
  // second file here, 4.msg beside 4.MSG or 12.msg beside 0012.MSG.
  EXPECT_FALSE(fs::exists(path("echo/4.msg")));
  EXPECT_FALSE(fs::exists(path("echo/12.msg")));
  for (const char* name : {"abc.msg", "99999999999.msg"}) {
    EXPECT_TRUE(logged("Skipping " + path("echo/") + name + ", its name is not a message number")) << name;
    EXPECT_EQ(MSG_LOCAL, attributes_of(std::string("echo/") + name)) << name;
  }
  EXPECT_TRUE(logged("Skipping " + path("echo/02.msg") + ", message number 2 is taken by " + path("echo/2.msg")));
  EXPECT_EQ(MSG_LOCAL, attributes_of("echo/02.msg"));
  // Exactly three: abc.msg, 99999999999.msg and 02.msg. This also proves that 7.msg.bak was not
  // reported.
  EXPECT_EQ(3u, std::count_if(log_.begin(), log_.end(), [](const std::string& l) { return l.rfind("Skip", 0) == 0; }));
  MailMessagePtr m = message("ECHO", "One\r");
  ASSERT_TRUE(msg_import_message(*m, *echo_).ok());
  EXPECT_TRUE(fs::exists(path("echo/13.msg")));  // numbering goes on above 0012.MSG
}

TEST_F(MsgBaseTest, ScanTakesLocalUnsentMessagesAndMarksThemSent) {
  write_message("echo/2.msg", MSG_LOCAL | MSG_PRIVATE | MSG_KILLSENT, "\x01MSGID: 2:280/5 2\rFirst\r");
  write_message("echo/3.msg", MSG_LOCAL | MSG_SENT, "Sent already\r");
  write_message("echo/4.msg", 0, "Tossed in\r");
  // 100 bytes against the 190 of a header. The scan has to log it and carry on, or 6.msg behind it
  // would not be exported.
  write("echo/5.msg", std::string(100, 'x'));  // shorter than a header
  write_message("echo/6.msg", MSG_LOCAL, "Second\r");
  std::vector<Seen> seen;
  ASSERT_EQ(1, msg_scan_area(*echo_, collect(seen)));
  ASSERT_EQ((std::vector<std::uint32_t>{2, 6}), numbers(seen));
  EXPECT_EQ("ECHO", seen[0].area);
  EXPECT_EQ("Sysop", seen[0].from);
  EXPECT_EQ("All", seen[0].to);
  EXPECT_EQ("Subject", seen[0].subject);
  EXPECT_EQ("01 Jan 26  10:00:00", seen[0].date);
  EXPECT_EQ("\x01MSGID: 2:280/5 2\rFirst\r", seen[0].text);
  EXPECT_EQ(MSG_PRIVATE, seen[0].attributes);  // Local and KillSent are not kept
  EXPECT_EQ(280, seen[0].orig.net);
  EXPECT_EQ(5, seen[0].orig.node);
  EXPECT_EQ(6, seen[0].dest.node);
  EXPECT_EQ(0, seen[0].orig.zone);  // echomail: no zones
  // The handler saw MSG_PRIVATE alone, but the file keeps its whole attribute word and only gains
  // MSG_SENT. Writing back the handler's value would lose the local and kill flags.
  EXPECT_EQ(MSG_LOCAL | MSG_PRIVATE | MSG_KILLSENT | MSG_SENT, attributes_of("echo/2.msg"));
  EXPECT_EQ(MSG_LOCAL | MSG_SENT, attributes_of("echo/6.msg"));
  EXPECT_EQ(0, attributes_of("echo/4.msg"));
  EXPECT_EQ(2u, g_run.exported);
  EXPECT_TRUE(logged("Unexpected EOF while reading " + path("echo/5.msg") + ", message ignored"));
  // Scans again without msg_before_run. Nothing is handed over, because both messages now carry
  // MSG_SENT.
  std::vector<Seen> again;
  ASSERT_EQ(1, msg_scan_area(*echo_, collect(again)));
  EXPECT_TRUE(again.empty());
}

// A link in the area would publish a file from anywhere and have its attribute word rewritten: it is skipped,
// whether it was there at the listing or took a message's place after it.
TEST_F(MsgBaseTest, SymbolicLinksAreSkippedAndTheirTargetsLeftAlone) {
  // A complete, local, unsent message, so that nothing but its being reached through a link can
  // keep it from being exported.
  write_message("outside/secret", MSG_LOCAL, "Not for export\r");
  const std::string secret = read("outside/secret");
  write_message("echo/2.msg", MSG_LOCAL, "First\r");
  fs::create_symlink(path("outside/secret"), path("echo/3.msg"));
  write_message("echo/4.msg", MSG_LOCAL, "Swapped\r");
  std::vector<Seen> seen;
  ASSERT_EQ(
      1, msg_scan_area(*echo_, [&](MailMessage& m) {
        seen.push_back({m.number, m.area, m.from, m.to, m.subject, m.date, msg_text(m), m.attributes, m.orig, m.dest});
        // This runs inside the scan, when 4.msg has already been listed as a plain file, so only a
        // check made when the file is opened can catch the change.
        if (m.number == 2) {  // another program puts a link where 4.msg was, after the listing
          fs::remove(path("echo/4.msg"));
          fs::create_symlink(path("outside/secret"), path("echo/4.msg"));
        }
        return 1;
      }));
  EXPECT_EQ((std::vector<std::uint32_t>{2}), numbers(seen));
  EXPECT_EQ(secret, read("outside/secret"));  // not marked sent
  EXPECT_TRUE(logged("Skipping " + path("echo/3.msg") + ", it is a symbolic link"));
  EXPECT_TRUE(logged("Skipping " + path("echo/4.msg") + ", it is a symbolic link"));
}

TEST_F(MsgBaseTest, HandlerThatStopsEndsTheScan) {
  write_message("echo/2.msg", MSG_LOCAL, "First\r");
  write_message("echo/3.msg", MSG_LOCAL, "Second\r");
  write_message("echo/4.msg", MSG_LOCAL, "Third\r");
  std::vector<Seen> seen;
  EXPECT_EQ(0, msg_scan_area(*echo_, collect(seen, 2)));
  // Message 3 was handed over but refused, so it stays unsent, is not counted as exported, and
  // will be offered by the next scan. Message 4 is never reached.
  EXPECT_EQ((std::vector<std::uint32_t>{2, 3}), numbers(seen));
  EXPECT_EQ(MSG_LOCAL | MSG_SENT, attributes_of("echo/2.msg"));
  EXPECT_EQ(MSG_LOCAL, attributes_of("echo/3.msg"));
  EXPECT_EQ(MSG_LOCAL, attributes_of("echo/4.msg"));
  EXPECT_EQ(1u, g_run.exported);
}

TEST_F(MsgBaseTest, RescanHandsTheLastNumbersOverWithoutMarking) {
  // Set so that the missing TID line in the text below proves something.
  g_cfg.switches |= CFG_ADDTID;
  write_message("echo/1.msg", 0, "");
  write_message("echo/2.msg", MSG_LOCAL, "Two\r");
  write_message("echo/7.msg", MSG_SENT, "\x01MSGID: 2:280/5 7\rSeven\r");
  g_flags.rescanning = 1;
  std::vector<Seen> seen;
  // The count is a range of numbers, not of messages: 7 - 3 + 1 = 5, so 5 to 7 are looked at and
  // only one message is found.
  ASSERT_EQ(1, msg_rescan_area(*echo_, 3, collect(seen)));  // 5 and 6 are gaps
  ASSERT_EQ((std::vector<std::uint32_t>{7}), numbers(seen));
  // The RESCANNED line carries the area's own address and goes behind the kludge at the top,
  // before the first line of text.
  EXPECT_EQ("\x01MSGID: 2:280/5 7\r\x01RESCANNED 2:280/5.0\rSeven\r", seen[0].text);  // no TID in a rescan
  seen.clear();
  ASSERT_EQ(1, msg_rescan_area(*echo_, 0, collect(seen)));
  EXPECT_EQ((std::vector<std::uint32_t>{2, 7}), numbers(seen));  // everything above 1.msg
  // Message 2 is local and unsent, yet the rescan leaves it so; a later scan can still export it.
  EXPECT_EQ(MSG_LOCAL, attributes_of("echo/2.msg"));
  EXPECT_EQ(0u, g_run.exported);
}

TEST_F(MsgBaseTest, ImportThenScanAndRescanGiveTheMessageBack) {
  g_cfg.switches |= CFG_IMPORTSEENBY;
  MailMessagePtr m = message("ECHO", "\x01MSGID: 2:280/6.1 1\rLine one\rLine two\r");
  m->attributes = MSG_LOCAL | MSG_PRIVATE;  // stored as a local message, so a scan takes it
  ASSERT_EQ(1, seenby_add(m->seenby, 280, 5));
  ASSERT_EQ(1, path_add_line(m->path, "280/6"));
  ASSERT_TRUE(msg_import_message(*m, *echo_).ok());
  MailMessagePtr back;
  // Copies what the checks need into a message of its own, because the one passed in belongs to
  // the hook. Returning 0 when the text cannot be added would end the scan and show up as a failed
  // assertion.
  const MessageHandler keep = [&back](MailMessage& got) {
    back = msg_new();
    copy_bounded(back->from, got.from);
    copy_bounded(back->subject, got.subject);
    copy_bounded(back->date, got.date);
    copy_bounded(back->msgid, got.msgid);
    back->attributes = got.attributes;
    if (!msg_add_text(*back, msg_text(got).data(), msg_text(got).size())) return 0;
    back->path = std::move(got.path);
    back->seenby = std::move(got.seenby);
    return 1;
  };
  ASSERT_EQ(1, msg_scan_area(*echo_, keep));
  ASSERT_TRUE(back);
  EXPECT_STREQ("Joe Sender", back->from);
  EXPECT_STREQ("Hello", back->subject);
  EXPECT_STREQ("02 Jan 26  11:22:33", back->date);
  EXPECT_STREQ("2:280/6.1 1", back->msgid);
  EXPECT_EQ(MSG_PRIVATE, back->attributes);
  // The SEEN-BY and PATH lines that the import wrote into the file are no longer in the text. The
  // scan has taken them out into the two lists checked next.
  EXPECT_EQ("\x01MSGID: 2:280/6.1 1\rLine one\rLine two\r", msg_text(*back));
  EXPECT_EQ("SEEN-BY: 280/5\r", seenby_format(back->seenby));
  EXPECT_EQ("\x01PATH: 280/6\r", path_format(back->path));

  back.reset();
  g_flags.rescanning = 1;
  ASSERT_EQ(1, msg_rescan_area(*echo_, 1, keep));
  ASSERT_TRUE(back);
  EXPECT_EQ("\x01MSGID: 2:280/6.1 1\r\x01RESCANNED 2:280/5.0\rLine one\rLine two\r", msg_text(*back));
}

TEST_F(MsgBaseTest, NetmailGetsTheAreaZoneAndForcedIntl) {
  write_message("net/2.msg", MSG_LOCAL, "\x01MSGID: 2:280/5 1\rHi\r");
  write_message("net/3.msg", MSG_LOCAL, "\x01INTL 1:100/2 2:280/5\rHi\r");
  write_message("net/4.msg", MSG_LOCAL, "\x01MSGID: 2:280/5 4\r");  // kludges only
  std::vector<Seen> seen;
  ASSERT_EQ(1, msg_scan_area(*net_, collect(seen)));
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ("", seen[0].area);
  EXPECT_EQ(2, seen[0].orig.zone);
  EXPECT_EQ(2, seen[0].dest.zone);
  EXPECT_EQ("\x01MSGID: 2:280/5 1\rHi\r", seen[0].text);
  // The INTL line names the destination first, so 1:100/2 is the destination and 2:280/5 the
  // origin. It overrides the area's zone 2.
  EXPECT_EQ(1, seen[1].dest.zone);  // from the INTL kludge
  EXPECT_EQ(2, seen[1].orig.zone);
  EXPECT_EQ(2, seen[2].dest.zone);

  g_cfg.switches |= CFG_FORCEINTL;
  write_message("net/5.msg", MSG_LOCAL, "Hi\r");
  // Net was listed before 5.msg was written, so the listing has to be dropped for the scan to find
  // it. The three older messages are marked sent by now and do not come back.
  EXPECT_EQ(1, msg_before_run());
  seen.clear();
  ASSERT_EQ(1, msg_scan_area(*net_, collect(seen)));
  ASSERT_EQ(1u, seen.size());
  // The line is built from the header's 280/6 and 280/5 with the area's zone 2 in front,
  // destination first, and is put before the text.
  EXPECT_EQ("\x01INTL 2:280/6 2:280/5\rHi\r", seen[0].text);
}

TEST_F(MsgBaseTest, KillSentNetmailIsDeletedOnlyWhenAllowed) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    // Assigned and not or-ed, so each round has exactly the switches it names.
    g_cfg.switches = allowed ? CFG_ALLOWKILLSENT : 0;
    log_.clear();
    // The second round writes the same file names again, so the listing left by the first has to
    // go.
    EXPECT_EQ(1, msg_before_run());
    write_message("net/2.msg", MSG_LOCAL | MSG_KILLSENT, "Bye\r");
    write_message("echo/2.msg", MSG_LOCAL | MSG_KILLSENT, "Echo\r");  // only netmail areas delete
    std::vector<Seen> seen;
    ASSERT_EQ(1, msg_scan_area(*net_, collect(seen)));
    ASSERT_EQ(1, msg_scan_area(*echo_, collect(seen)));
    EXPECT_EQ(2u, seen.size());
    // With the switch, the file disappears after the handler accepted the message; without it, the
    // flag has no effect on the file's existence. Either way the message is handed over, so two
    // are seen in both rounds.
    EXPECT_EQ(!allowed, fs::exists(path("net/2.msg")));
    EXPECT_EQ(allowed, logged("Deleting message with KILLSENT flag"));
    EXPECT_EQ(MSG_LOCAL | MSG_KILLSENT | MSG_SENT, attributes_of("echo/2.msg"));
  }
}

TEST_F(MsgBaseTest, WritebackRewritesTheFileAsTheMessageNowStands) {
  g_cfg.msg_switches |= CFG_MSG_WRITEBACK;
  g_cfg.switches |= CFG_ADDTID;
  write_message("echo/2.msg", MSG_LOCAL | MSG_KILLSENT, "Text\r");
  std::vector<Seen> seen;
  // Changes the message and accepts it in one step, as path_add_line gives 1 on success. The PATH
  // line in the expected file can only come from this call.
  const MessageHandler add_path = [](MailMessage& m) { return path_add_line(m.path, "280/5"); };
  ASSERT_EQ(1, msg_scan_area(*echo_, add_path));
  RawHeader want{"Sysop", "All", "Subject", "01 Jan 26  10:00:00"};
  want.numbers[ATTRIBUTES] = MSG_LOCAL | MSG_KILLSENT | MSG_SENT;  // the whole word; no addresses for echomail
  EXPECT_EQ(want.bytes() + "\x01TID: Tarnwick/Linux v1.1    \rText\r\x01PATH: 280/5\r" + std::string(1, '\0'),
            read("echo/2.msg"));
  EXPECT_FALSE(fs::exists(path("echo/2.msg.tw-tmp")));
}

TEST_F(MsgBaseTest, AreaWithoutAFreeNumberRefusesTheMessage) {
  // 4294967295 is 2^32 - 1, so highest plus one would wrap to 0 in 32 bits and numbering would
  // start over among existing messages.
  write_message("echo/4294967295.msg", MSG_LOCAL, "Text\r");  // the highest number a name can hold
  MailMessagePtr m = message("ECHO", "One\r");
  // REFUSED, and not the IO_ERROR of a failed write: the area is full, although nothing went wrong
  // with the disk.
  EXPECT_EQ(Outcome::REFUSED, msg_import_message(*m, *echo_).outcome);
  EXPECT_TRUE(logged(std::string("No free message number left in ") + echo_->path));
  EXPECT_EQ((std::vector<std::string>{"4294967295.msg"}), names("echo"));
}

TEST_F(MsgBaseTest, FailedWritesLeaveNoPartialMessage) {
  write_message("echo/2.msg", MSG_LOCAL, "Text\r");
  const std::string original = read("echo/2.msg");
  FakePlatform fake;
  ScopedPlatform use(fake);
  MailMessagePtr m = message("ECHO", "One\r");
  // Arms the next write call only, so the one after it works unless it is armed again, as happens
  // below for the scan.
  fake.fail_nth(fake.fail_write, 1, ENOSPC);
  EXPECT_EQ(Outcome::IO_ERROR, msg_import_message(*m, *echo_).outcome);
  EXPECT_FALSE(fs::exists(path("echo/3.msg")));
  EXPECT_FALSE(fs::exists(path("echo/3.msg.tw-tmp")));
  EXPECT_EQ(1, g_flags.io_error);
  EXPECT_TRUE(logged("Failed to write to " + path("echo/3.msg")));
  EXPECT_TRUE(logged("Error: No space left on device"));

  g_cfg.msg_switches |= CFG_MSG_WRITEBACK;
  fake.fail_nth(fake.fail_write, 1, ENOSPC);
  std::vector<Seen> seen;
  EXPECT_EQ(0, msg_scan_area(*echo_, collect(seen)));  // it cannot be marked: stop rather than export again
  // The handler had already accepted the message when the rewrite failed, so this one was exported
  // and the scan must not go on to others.
  EXPECT_EQ(1u, seen.size());
  // A rewrite that fails half way must leave the old file whole, byte for byte, because it is the
  // only copy of the message.
  EXPECT_EQ(original, read("echo/2.msg"));
}

TEST_F(MsgBaseTest, AMessageThatCannotBeClosedIsNotKept) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  MailMessagePtr m = message("ECHO", "One\r");
  fake.fail_nth(fake.fail_close, 1, EIO);  // a network file system reports its failed write here
  EXPECT_FALSE(msg_import_message(*m, *echo_).ok());
  // The write calls succeeded, so success may not be reported, nor the message kept under its
  // number, before the close has worked.
  EXPECT_FALSE(fs::exists(path("echo/2.msg")));
  EXPECT_EQ(1, g_flags.io_error);
  EXPECT_TRUE(logged("Failed to write to " + path("echo/2.msg")));
  // The number is free again for the next try.
  ASSERT_TRUE(msg_import_message(*m, *echo_).ok());
  EXPECT_TRUE(fs::exists(path("echo/2.msg")));
}

TEST_F(MsgBaseTest, OnlyOurOwnTemporaryFilesAreClearedWhenTheAreaIsListed) {
  write("echo/5.msg.tw-tmp", "left by a crashed rewrite");
  write("echo/5.MSG.tw-tmp", "the same under the other case");
  write("echo/notes.tw-tmp", "not a message of ours");
  write("echo/5.msg.tmp", "another program's");
  // The import is the first use of the area, and listing it for this clears the leftovers. A name
  // goes only when it is a number, .msg in either case and .tw-tmp together: notes.tw-tmp has no
  // number and 5.msg.tmp another ending.
  MailMessagePtr m = message("ECHO", "One\r");
  ASSERT_TRUE(msg_import_message(*m, *echo_).ok());
  EXPECT_FALSE(fs::exists(path("echo/5.msg.tw-tmp")));
  EXPECT_FALSE(fs::exists(path("echo/5.MSG.tw-tmp")));
  EXPECT_TRUE(fs::exists(path("echo/notes.tw-tmp")));
  EXPECT_TRUE(fs::exists(path("echo/5.msg.tmp")));
}

TEST_F(MsgBaseTest, AreaThatCannotBeOpenedFailsEveryUseOnce) {
  // A plain file where a directory is needed makes the creation below it fail with "Not a
  // directory", without any fake.
  write("file", "x");
  copy_bounded(echo_->path, path("file/sub"));
  MailMessagePtr m = message("ECHO", "One\r");
  EXPECT_FALSE(msg_import_message(*m, *echo_).ok());
  std::vector<Seen> seen;
  EXPECT_EQ(0, msg_scan_area(*echo_, collect(seen)));
  EXPECT_EQ(0, msg_rescan_area(*echo_, 0, collect(seen)));
  const std::vector<std::string> want = {"Creating directory \"" + path("file/sub") + "\"",
                                         "Unable to create directory", "Error: Not a directory"};
  // Three uses but only one set of log lines: the failure is remembered with the area, so the
  // later calls fail without trying or logging again.
  EXPECT_EQ(want, log_);  // logged where it happened, once

  FakePlatform fake;
  ScopedPlatform use(fake);
  // The netmail area has not been used so far, so it has no remembered failure. Its directory is
  // created first, and the listing after that is what fails.
  fake.fail_nth(fake.fail_list_dir, 1, EACCES);
  log_.clear();
  EXPECT_EQ(0, msg_scan_area(*net_, collect(seen)));
  EXPECT_EQ((std::vector<std::string>{"Creating directory \"" + path("net") + "\"",
                                      "Failed to scan directory " + path("net"), "Error: Permission denied"}),
            log_);
}

struct MsgHighwaterTest : MsgBaseTest {
  void SetUp() override {
    MsgBaseTest::SetUp();
    g_cfg.msg_switches |= CFG_MSG_HIGHWATER;
  }
  // Builds the record in the form the hooks write, so they recognise it. A 1.msg with the header
  // of an ordinary message is treated as a message and not as a mark.
  void write_highwater(std::uint16_t mark) {
    RawHeader raw{"Tarnwick.All.HighWater mark    ", "HighWater mark    ", "Water mark    ", "01 Jan 26  00:00:00"};
    raw.numbers[REPLY_TO] = mark;
    raw.numbers[ATTRIBUTES] = MSG_PRIVATE | MSG_SENT;
    write("echo/1.msg", raw.bytes() + std::string(1, '\0'));
  }
};

TEST_F(MsgHighwaterTest, ScanStartsAfterTheMarkAndStoresTheNewOne) {
  // Needed for its clock, which the date in the stored record is compared with; no call is made to
  // fail here.
  FakePlatform fake;
  ScopedPlatform use(fake);
  write_highwater(6);
  for (int n = 2; n <= 8; ++n) write_message("echo/" + std::to_string(n) + ".msg", MSG_LOCAL, "x\r");
  std::vector<Seen> seen;
  ASSERT_EQ(1, msg_scan_area(*echo_, collect(seen)));
  // Messages 2 to 6 are local and unsent too, but the mark of 6 hides them from the scan.
  EXPECT_EQ((std::vector<std::uint32_t>{7, 8}), numbers(seen));
  // The scan only remembers the new mark; the record on disk is not changed until this call
  // reports a completed job.
  msg_after_run(1);
  EXPECT_EQ(8, highwater_of("echo/1.msg"));
  RawHeader want{"Tarnwick.All.HighWater mark    ", "HighWater mark    ", "Water mark    ", ""};
  char date[20];
  format_msg_date(fake.clock, date);
  want.date = date;
  want.numbers[REPLY_TO] = 8;
  want.numbers[ATTRIBUTES] = MSG_PRIVATE | MSG_SENT;
  EXPECT_EQ(want.bytes() + std::string(1, '\0'), read("echo/1.msg"));
  EXPECT_FALSE(fs::exists(path("echo/1.msg.tw-tmp")));
}

TEST_F(MsgHighwaterTest, MarkIsWrittenOnlyAfterACompletedJobThatMovedIt) {
  write_highwater(3);
  // Its number equals the mark, so it counts as scanned although it is local and unsent, and the
  // mark has no reason to move.
  write_message("echo/3.msg", MSG_LOCAL, "x\r");
  std::vector<Seen> seen;
  ASSERT_EQ(1, msg_scan_area(*echo_, collect(seen)));
  EXPECT_TRUE(seen.empty());
  const std::string before = read("echo/1.msg");
  msg_after_run(1);  // not moved: not rewritten
  // A rewrite would show even with the same mark, because it would replace the fixed date of
  // write_highwater by the current one.
  EXPECT_EQ(before, read("echo/1.msg"));

  write_message("echo/4.msg", MSG_LOCAL, "x\r");
  EXPECT_EQ(1, msg_before_run());
  ASSERT_EQ(1, msg_scan_area(*echo_, collect(seen)));
  // Message 4 was handed over, but the mark stays at 3, so the next scan begins at 4 again.
  msg_after_run(0);  // the job gave up
  EXPECT_EQ(3, highwater_of("echo/1.msg"));
}

TEST_F(MsgHighwaterTest, MarkAboveTheHighestMessageIsIgnored) {
  write_highwater(50);  // the area was renumbered since
  write_message("echo/2.msg", MSG_LOCAL, "x\r");
  write_message("echo/3.msg", MSG_LOCAL, "x\r");
  std::vector<Seen> seen;
  ASSERT_EQ(1, msg_scan_area(*echo_, collect(seen)));
  // Obeying the mark would hide every message up to number 50, so the scan begins at the start as
  // if there were none.
  EXPECT_EQ((std::vector<std::uint32_t>{2, 3}), numbers(seen));
  EXPECT_TRUE(logged("Highwater mark 50 in " + path("echo/1.msg") + " is above the highest message 3, ignored"));
  msg_after_run(1);
  EXPECT_EQ(3, highwater_of("echo/1.msg"));
}

TEST_F(MsgHighwaterTest, MessageStoredAsOneMsgIsNeverOverwritten) {
  write_message("echo/1.msg", MSG_LOCAL | MSG_SENT, "A real message\r");
  write_message("echo/2.msg", MSG_LOCAL, "x\r");
  const std::string before = read("echo/1.msg");
  std::vector<Seen> seen;
  ASSERT_EQ(1, msg_scan_area(*echo_, collect(seen)));
  EXPECT_EQ(1u, seen.size());
  // The scan went up to 2 and has a mark to store, but 1.msg holds someone's message, so the mark
  // is given up with a log line.
  msg_after_run(1);
  EXPECT_EQ(before, read("echo/1.msg"));
  EXPECT_TRUE(logged("Highwater mark not stored, " + path("echo/1.msg") + " is not a highwater record"));
}

TEST_F(MsgHighwaterTest, MarkAbove65535IsNotStored) {
  // The mark is stored in a 16-bit word. 70000 would be cut to 70000 - 65536 = 4464, a wrong mark
  // that looks valid, so no 1.msg is written at all.
  write_message("echo/70000.msg", MSG_LOCAL, "x\r");
  std::vector<Seen> seen;
  ASSERT_EQ(1, msg_scan_area(*echo_, collect(seen)));
  msg_after_run(1);
  EXPECT_FALSE(fs::exists(path("echo/1.msg")));
  EXPECT_TRUE(logged("Warning: Highwater mark in ECHO exceeds 65535, cannot store in 1.msg"));
}

// A message file that arrived the given number of days ago.
void age(const std::string& file, int days) {
  // Purging takes the file's modification time as the arrival, so this is all it needs; the date
  // in the header is the same for every test message and plays no part.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

TEST_F(MsgHighwaterTest, PurgeRemovesByAgeAndCountKeepsNumbersAndLowersTheMark) {
  write_highwater(8);
  for (int n = 2; n <= 8; ++n) {
    const std::string name = "echo/" + std::to_string(n) + ".msg";
    // Message 3 is the only one not marked sent, and 5 the only one younger than the limit, so
    // each survives for a reason of its own.
    write_message(name, n == 3 ? MSG_LOCAL : MSG_LOCAL | MSG_SENT, "Text " + std::to_string(n) + "\r");
    age(path(name), n == 5 ? 1 : 10);
  }
  const std::string three = read("echo/3.msg");
  // The sizes are added up before the purge, since the files are gone afterwards.
  std::uint64_t freed = 0;
  for (const int n : {2, 4, 6, 7, 8}) freed += fs::file_size(path("echo/" + std::to_string(n) + ".msg"));
  PurgeCounts counts;
  // Everything is older than 5 days but 5.msg, and 3.msg waits to be exported.
  ASSERT_EQ(1, msg_purge_area(*echo_, PurgeRules{1, 5, std::time(nullptr)}, counts));
  EXPECT_EQ(5u, counts.removed);
  // The count of 1 applies to what the age limit leaves. Counted over all messages it would favour
  // 8 and take 5 away; counted over 3 and 5 it keeps 5, and 3 stays because it is unsent.
  EXPECT_EQ(2u, counts.kept);
  EXPECT_EQ(freed, counts.bytes_freed);
  EXPECT_EQ((std::vector<std::string>{"1.msg", "3.msg", "5.msg"}), names("echo"));
  EXPECT_EQ(three, read("echo/3.msg"));
  // Lowered from 8 to 5, the highest number left.
  EXPECT_EQ(5, highwater_of("echo/1.msg"));
  // 6 is free again; the lowered mark lets a scan find a new local message there.
  write_message("echo/6.msg", MSG_LOCAL, "new\r");
  EXPECT_EQ(1, msg_before_run());
  std::vector<Seen> seen;
  ASSERT_EQ(1, msg_scan_area(*echo_, collect(seen)));
  EXPECT_EQ((std::vector<std::uint32_t>{6}), numbers(seen));
}

TEST_F(MsgHighwaterTest, PurgeDeletesNothingWhenTheMarkCannotBeLowered) {
  write_highwater(3);
  write_message("echo/2.msg", MSG_SENT, "x\r");
  write_message("echo/3.msg", MSG_SENT, "x\r");
  // Only 3.msg is old enough to go. Without it the highest message would be 2, so the mark of 3
  // has to be lowered first.
  age(path("echo/3.msg"), 10);
  FakePlatform fake;
  ScopedPlatform use(fake);
  // The new record is written aside and renamed over 1.msg, so a failing rename leaves the old
  // mark in place. Deleting 3.msg all the same would let a new message 3 hide below that mark.
  fake.fail_nth(fake.fail_rename, 1, ENOSPC);
  PurgeCounts counts;
  EXPECT_EQ(0, msg_purge_area(*echo_, PurgeRules{0, 5, std::time(nullptr)}, counts));
  EXPECT_EQ((std::vector<std::string>{"1.msg", "2.msg", "3.msg"}), names("echo"));
  EXPECT_EQ(3, highwater_of("echo/1.msg"));
  EXPECT_TRUE(logged("Failed to write Highwater mark to " + path("echo/1.msg")));
}

TEST_F(MsgBaseTest, PurgeSparesUnsentLocalMessagesOnlyWhereTheyAreExported) {
  const struct {
    const char* tag;
    std::uint8_t kind;
    std::vector<std::string> left;
  } cases[] = {
      {"E", AREA_ECHOMAIL, {"2.msg", "3.msg", "4.msg"}},
      {"N", AREA_NETMAIL, {"2.msg", "3.msg", "4.msg"}},
      {"L", AREA_LOCAL, {"4.msg"}},
      {"B", AREA_BAD, {"4.msg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    AreaEntry& area = add_area(c.tag, c.kind, c.tag);
    for (int n = 2; n <= 4; ++n) write_message(std::string(c.tag) + "/" + std::to_string(n) + ".msg", MSG_LOCAL, "x\r");
    PurgeCounts counts;
    // Keeps one message and sets no age limit. Numbers 2 and 3 are surplus in every area, but in
    // echomail and netmail they still wait to be exported; local and bad areas are not exported,
    // so there only 4 remains.
    ASSERT_EQ(1, msg_purge_area(area, PurgeRules{1, 0, std::time(nullptr)}, counts));
    EXPECT_EQ(c.left, names(c.tag));
    EXPECT_EQ(c.left.size(), counts.kept);
  }
}

TEST_F(MsgBaseTest, PurgeOfAnAreaNeverStoredIntoCreatesNothing) {
  PurgeCounts counts;
  // A directory that does not exist means there is nothing to purge, which is a success. Import
  // and scan would create it and log that.
  EXPECT_EQ(1, msg_purge_area(*echo_, PurgeRules{1, 1, std::time(nullptr)}, counts));
  EXPECT_FALSE(exists("echo"));
  EXPECT_TRUE(log_.empty());
}

}  // namespace
}  // namespace tw
