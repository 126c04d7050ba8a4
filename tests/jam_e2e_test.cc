// JAM areas as a sysop's scheduler meets them: echomail tossed from a link's packet is stored in the JAM base,
// linked and sent on to the other links, a rescan gives the same messages back, messages written locally go out
// once, and a damaged base costs only its own messages, which go to the BAD area.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/le_bytes.h"
#include "e2e_util.h"
#include "mb/jam_files.h"
#include "packet_maker.h"

namespace tw_e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using tw::NodeAddr;
using tw_tools::EchoPlan;
using tw_tools::PacketPlan;

const NodeAddr US{2, 280, 1, 0};
const NodeAddr UPLINK{2, 280, 2, 0};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Links without a packer, so what goes out stays a plain packet in the outbound to be read back.
std::string config(const std::string& extra = "") {
  return "LOGFILE tarnwick.log\nLOGLEVEL 5\nINBOUND in\nOUTBOUND out\nSTATSFILE tarnwick.sts\nDUPEFILE tarnwick.dup "
         "64\nDUPEMODE BAD\n"
         "CHECKSEENBY\nIMPORTSEENBY\nJAM_LINK\nJAM_HIGHWATER\n" +
         extra +
         "AKA 2:280/1\n"
         "NODE 2:280/2 \"\" upl1nk\nNODE 2:280/3 \"\" down3\nNODE 2:280/4 \"\" down4\nNODE 2:280/5 \"\" new5\n"
         "AREA BAD 2:280/1 JAM jam/bad\n"
         "AREA FIDOTEST 2:280/1 JAM jam/fidotest\nEXPORT %2:280/2 2:280/3 2:280/4\n"
         "AREA TARNWICK.NEWS 2:280/1 JAM jam/news\nEXPORT %2:280/2 2:280/3 2:280/4\n";
}

EchoPlan echo(const std::string& area, const std::string& msgid, const std::string& body) {
  return tw_tools::uplink_echo(area, msgid, body);
}

// One message as it stands in the JAM base.
struct Stored {
  tw::JamMsgHeader header;
  tw::JamSubfields subfields;
  std::string text;
  // The data of the subfields with the identifier, in file order.
  std::vector<std::string> field(std::uint16_t id) const {
    std::vector<std::string> data;
    for (const tw::JamSubfield& f : subfields)
      if (f.id == id) data.push_back(f.data);
    return data;
  }
};

// One message of an outbound packet, read from the bytes.
struct Sent {
  unsigned packet_dest_node = 0;
  std::string date, to, from, subject;
  std::string area;                  // of the AREA line
  std::vector<std::string> kludges;  // without the leading byte 1 and the carriage return
  std::vector<std::string> seenby;   // SEEN-BY lines without "SEEN-BY: "
  std::string text;                  // every other line, each with its carriage return
};

std::vector<Sent> read_packet_bytes(const std::string& data) {
  std::vector<Sent> out;
  if (data.size() < 58) return out;
  const auto* raw = reinterpret_cast<const unsigned char*>(data.data());
  const unsigned dest_node = tw::get_le16(raw + 2);
  std::size_t at = 58;
  auto field = [&] {
    const std::size_t end = data.find('\0', at);
    if (end == std::string::npos) {
      at = data.size();
      return std::string();
    }
    std::string s = data.substr(at, end - at);
    at = end + 1;
    return s;
  };
  while (at + 14 <= data.size() && tw::get_le16(raw + at) == 2) {
    at += 14;
    Sent m;
    m.packet_dest_node = dest_node;
    m.date = field();
    m.to = field();
    m.from = field();
    m.subject = field();
    const std::string body = field();
    for (std::size_t start = 0; start < body.size();) {
      std::size_t end = body.find('\r', start);
      end = end == std::string::npos ? body.size() : end + 1;
      const std::string line = body.substr(start, end - start);
      const std::string bare = line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
      if (start == 0 && bare.rfind("AREA:", 0) == 0)
        m.area = bare.substr(5);
      else if (bare.rfind("\x01", 0) == 0)
        m.kludges.push_back(bare.substr(1));
      else if (bare.rfind("SEEN-BY: ", 0) == 0)
        m.seenby.push_back(bare.substr(9));
      else
        m.text += line;
      start = end;
    }
    out.push_back(m);
  }
  return out;
}

struct JamEndToEnd : NodeDir {
  void SetUp() override {
    NodeDir::SetUp();
    for (const char* d : {"in", "out", "jam"}) std::filesystem::create_directories(path(d));
    write_file(path("tarnwick.cfg"), config());
  }
  void packet(const std::string& name, std::vector<EchoPlan> messages, const NodeAddr& from = UPLINK,
              const std::string& password = "upl1nk") {
    const PacketPlan plan{from, US, password, std::move(messages)};
    ASSERT_EQ("", tw_tools::make_packet(plan, path(name)));
  }
  int tarnwick(const std::string& args) { return run(args + " SETTINGS tarnwick.cfg", env_); }

  // Every message of the base, read through the JAM layer.
  std::vector<Stored> stored(const std::string& base) {
    std::vector<Stored> all;
    tw::JamBasePtr jam;
    EXPECT_EQ(tw::JAM_OK, tw::jam_open(path(base), jam)) << base;
    if (!jam) return all;
    std::uint32_t count = 0;
    EXPECT_EQ(tw::JAM_OK, tw::jam_message_count(*jam, count));
    for (std::uint32_t i = 0; i < count; ++i) {
      Stored s;
      EXPECT_EQ(tw::JAM_OK, tw::jam_read_header(*jam, i, s.header, &s.subfields)) << base << " #" << i;
      EXPECT_EQ(tw::JAM_OK, tw::jam_read_text(*jam, s.header.text_offset, s.header.text_length, s.text));
      all.push_back(s);
    }
    return all;
  }
  // Takes the packets out of the outbound, as the mailer does when it has sent them, and keeps their messages.
  // Two runs in one second may number their packets alike, so the outbound is emptied before the next run.
  void deliver() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path("out")))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      if (f.extension() == ".pkt")
        for (const Sent& m : read_packet_bytes(read_file(f))) delivered_.push_back(m);
      std::filesystem::remove(f);
    }
  }
  const std::vector<Sent>& sent() {
    deliver();
    return delivered_;
  }
  std::vector<Sent> sent_to(unsigned node) {
    std::vector<Sent> mine;
    for (const Sent& m : sent())
      if (m.packet_dest_node == node) mine.push_back(m);
    return mine;
  }

  std::vector<Sent> delivered_;
  std::string env_;
};

TEST_F(JamEndToEnd, TossedEchomailIsStoredLinkedAndSentOnOnce) {
  const std::string long_text = std::string(70000, 'x') + "\r";  // over 64 KB, in several text chunks
  const std::vector<EchoPlan> mail = {echo("FIDOTEST", "2:280/2 00000001",
                                           "\x01"
                                           "CHRS: LATIN-1 2\rFirst.\r--- \r * Origin: Up (2:280/2)\r"),
                                      echo("FIDOTEST", "2:280/2 00000002", "\x01REPLY: 2:280/2 00000001\rSecond.\r"),
                                      echo("FIDOTEST", "2:280/2 00000003", "\x01REPLY: 2:280/2 00000001\r" + long_text),
                                      echo("TARNWICK.NEWS", "2:280/2 00000004", "News.\r")};
  packet("in/0000000a.pkt", mail);
  ASSERT_EQ(0, tarnwick("TOSS")) << console();
  EXPECT_TRUE(std::filesystem::is_empty(path("in")));
  EXPECT_THAT(log(), HasSubstr("Imported messages:      4"));

  const std::vector<Stored> fido = stored("jam/fidotest");
  ASSERT_EQ(3u, fido.size());
  const Stored& first = fido[0];
  EXPECT_EQ(1u, first.header.message_number);
  EXPECT_THAT(first.field(tw::JAM_SF_SENDERNAME), ElementsAre("Sender"));
  EXPECT_THAT(first.field(tw::JAM_SF_RECEIVERNAME), ElementsAre("All"));
  EXPECT_THAT(first.field(tw::JAM_SF_SUBJECT), ElementsAre("Hello"));
  EXPECT_THAT(first.field(tw::JAM_SF_MSGID), ElementsAre("2:280/2 00000001"));
  EXPECT_THAT(first.field(tw::JAM_SF_FTSKLUDGE), ElementsAre("CHRS: LATIN-1 2"));
  EXPECT_THAT(first.field(tw::JAM_SF_OADDRESS), ElementsAre("2:280/2"));
  // What the links had seen and the way the message came, this system added.
  EXPECT_THAT(first.field(tw::JAM_SF_SEENBY2D), ElementsAre("280/1 2 3 4"));
  EXPECT_THAT(first.field(tw::JAM_SF_PATH2D), ElementsAre("280/2 1"));
  EXPECT_EQ("First.\r--- \r * Origin: Up (2:280/2)\r", first.text);
  EXPECT_EQ(tw::JAM_MSG_TYPEECHO | tw::JAM_MSG_SENT, first.header.attribute);  // tossed: not local
  EXPECT_EQ(tw::jam_crc32("2:280/2 00000001"), first.header.msgid_crc);
  EXPECT_EQ(long_text, fido[2].text);

  // Both replies hang under the first message, the second after the first one.
  EXPECT_EQ(2u, first.header.first_reply);
  EXPECT_EQ(1u, fido[1].header.reply_to);
  EXPECT_EQ(3u, fido[1].header.next_reply);
  EXPECT_EQ(1u, fido[2].header.reply_to);
  EXPECT_EQ(0u, fido[2].header.next_reply);
  EXPECT_THAT(console(), HasSubstr("Linking JAM area FIDOTEST"));

  const std::vector<Stored> news = stored("jam/news");
  ASSERT_EQ(1u, news.size());
  EXPECT_EQ("News.\r", news[0].text);

  // Each downlink gets every message once, the uplink none back.
  for (unsigned node : {3u, 4u}) {
    SCOPED_TRACE(node);
    std::map<std::string, int> areas;
    std::size_t long_ones = 0;
    for (const Sent& m : sent_to(node)) {
      ++areas[m.area];
      long_ones += m.text == long_text;
    }
    EXPECT_EQ((std::map<std::string, int>{{"FIDOTEST", 3}, {"TARNWICK.NEWS", 1}}), areas);
    EXPECT_EQ(1u, long_ones);
  }
  EXPECT_TRUE(sent_to(2).empty());

  // The same packet again is all duplicates: kept aside in the BAD area, neither stored again nor sent.
  packet("in/0000000b.pkt", mail);
  ASSERT_EQ(0, tarnwick("TOSS")) << console();
  EXPECT_THAT(log(), HasSubstr("Duplicate messages:      4"));
  EXPECT_EQ(3u, stored("jam/fidotest").size());
  EXPECT_EQ(1u, stored("jam/news").size());
  EXPECT_EQ(8u, sent().size());
  const std::vector<Stored> bad = stored("jam/bad");
  ASSERT_EQ(4u, bad.size());
  EXPECT_THAT(bad[0].text, HasSubstr("AREA:FIDOTEST\rPKTORIG:2:280/2.0\rPKTDEST:2:280/1.0\rERROR:Duplicate message\r"));
}

// Seconds of a wall-clock time counted as if it were UTC, as JAM dates are.
std::uint32_t wall_clock(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::uint32_t>(timegm(&tm));
}

TEST_F(JamEndToEnd, RescanGivesTheTossedMessagesBackAsTheyCame) {
  env_ = "TZ=Europe/Berlin";  // summer time differs from winter time by an hour
  std::vector<EchoPlan> messages = {
      echo("FIDOTEST", "2:280/2 00000011",
           "\x01"
           "CHRS: LATIN-1 2\rIn winter.\r--- \r * Origin: Up (2:280/2)\r"),
      echo("FIDOTEST", "2:280/2 00000012", "\x01REPLY: 2:280/2 00000011\rIn summer.\r\r  Indented line.\r"),
      echo("FIDOTEST", "2:280/2 00000013", ""),
  };
  messages[0].date = "15 Jan 26  10:20:30";
  messages[1].date = "15 Jul 26  10:20:30";
  messages[1].from = "Somebody Else";
  messages[1].to = "Sender";
  messages[1].subject = "Re: Hello";
  messages[2].date = "29 Mar 26  02:30:00";  // a wall-clock time that the change to summer time skips
  packet("in/0000000a.pkt", messages);
  ASSERT_EQ(0, tarnwick("TOSS")) << console();
  const std::vector<Stored> base = stored("jam/fidotest");
  ASSERT_EQ(3u, base.size());
  // Stored as the local wall-clock time that the message says, whatever the season.
  EXPECT_EQ(wall_clock(2026, 1, 15, 10, 20, 30), base[0].header.date_written);
  EXPECT_EQ(wall_clock(2026, 7, 15, 10, 20, 30), base[1].header.date_written);
  EXPECT_EQ(wall_clock(2026, 3, 29, 2, 30, 0), base[2].header.date_written);
  const std::size_t forwarded = sent().size();

  ASSERT_EQ(0, tarnwick("RESCAN FIDOTEST RESCANNODE 2:280/5")) << console();
  EXPECT_THAT(log(), HasSubstr("Rescanned 3 messages"));
  const std::vector<Sent> back = sent_to(5);
  ASSERT_EQ(3u, back.size());
  EXPECT_EQ(forwarded + 3, sent().size());  // nobody else gets them again
  const char* const msgids[] = {"2:280/2 00000011", "2:280/2 00000012", "2:280/2 00000013"};
  for (std::size_t i = 0; i < back.size(); ++i) {
    SCOPED_TRACE(i);
    const EchoPlan& want = messages[i];
    const Sent& got = back[i];
    EXPECT_EQ("FIDOTEST", got.area);
    EXPECT_EQ(want.date, got.date);
    EXPECT_EQ(want.from, got.from);
    EXPECT_EQ(want.to, got.to);
    EXPECT_EQ(want.subject, got.subject);
    std::string text;  // the body without its kludges
    for (std::size_t start = 0; start < want.body.size();) {
      const std::size_t end = want.body.find('\r', start) + 1;
      if (want.body[start] != '\x01') text += want.body.substr(start, end - start);
      start = end;
    }
    EXPECT_EQ(text, got.text);
    EXPECT_THAT(got.kludges, ::testing::Contains("MSGID: " + std::string(msgids[i])));
    EXPECT_THAT(got.kludges, ::testing::Contains("RESCANNED 2:280/1.0"));
    EXPECT_THAT(got.kludges, ::testing::Contains("PATH: 280/2 1"));
    EXPECT_THAT(got.seenby, ElementsAre("280/1 2 3 4 5"));
  }
  EXPECT_THAT(back[0].kludges, ::testing::Contains("CHRS: LATIN-1 2"));
  EXPECT_THAT(back[1].kludges, ::testing::Contains("REPLY: 2:280/2 00000011"));

  // A rescan marks nothing as sent: a scan finds nothing to export.
  ASSERT_EQ(0, tarnwick("SCAN")) << console();
  EXPECT_EQ(forwarded + 3, sent().size());
}

std::string le32(std::uint32_t v) {
  unsigned char raw[4];
  tw::put_le32(raw, v);
  return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
}

// Appends a message to the base as a sysop's message editor writes one: local, echomail, not sent yet.
void write_local(const std::string& base_path, const std::string& subject, const std::string& msgid,
                 const std::string& text) {
  tw::JamBasePtr jam;
  ASSERT_EQ(tw::JAM_OK, tw::jam_open(base_path, jam));
  tw::JamLockGuard lock(*jam, 0);
  ASSERT_EQ(tw::JAM_OK, lock.result());
  tw::JamMsgHeader header;
  header.attribute = tw::JAM_MSG_LOCAL | tw::JAM_MSG_TYPEECHO;
  header.date_written = wall_clock(2026, 12, 31, 8, 0, 0);
  header.msgid_crc = tw::jam_crc32(msgid);
  const tw::JamSubfields subfields = {{tw::JAM_SF_SENDERNAME, 0, "Joe Sysop"},
                                      {tw::JAM_SF_RECEIVERNAME, 0, "All"},
                                      {tw::JAM_SF_SUBJECT, 0, subject},
                                      {tw::JAM_SF_MSGID, 0, msgid}};
  ASSERT_EQ(tw::JAM_OK,
            tw::jam_add_message(*jam, header, subfields, text.data(), static_cast<std::uint32_t>(text.size())));
}

TEST_F(JamEndToEnd, LocalMessagesAreExportedOnceAndMarkedSent) {
  packet("in/0000000a.pkt", {echo("FIDOTEST", "2:280/2 00000021", "Tossed.\r")});
  ASSERT_EQ(0, tarnwick("TOSS")) << console();
  const std::size_t tossed_out = sent().size();
  write_local(path("jam/fidotest"), "Local one", "2:280/1 00000031", "Written here.\r");
  write_local(path("jam/fidotest"), "Local two", "2:280/1 00000032", "Written here too.\r");

  ASSERT_EQ(0, tarnwick("SCAN")) << console();
  EXPECT_THAT(log(), HasSubstr("Exporting message #2 from \"Joe Sysop\" to \"All\" in FIDOTEST"));
  EXPECT_THAT(log(), HasSubstr("Exporting message #3 from \"Joe Sysop\" to \"All\" in FIDOTEST"));
  EXPECT_THAT(log(), Not(HasSubstr("Exporting message #1 ")));  // came from the uplink
  EXPECT_THAT(log(), HasSubstr("2 messages exported"));
  // A local message goes to every link, the uplink too.
  for (unsigned node : {2u, 3u, 4u}) {
    SCOPED_TRACE(node);
    std::vector<std::string> subjects;
    for (const Sent& m : sent_to(node))
      if (m.from == "Joe Sysop") subjects.push_back(m.subject + "|" + m.text);
    EXPECT_THAT(subjects, ElementsAre("Local one|Written here.\r", "Local two|Written here too.\r"));
  }
  const std::vector<Stored> base = stored("jam/fidotest");
  ASSERT_EQ(3u, base.size());
  for (std::size_t i = 1; i < 3; ++i) EXPECT_NE(0u, base[i].header.attribute & tw::JAM_MSG_SENT) << i;
  EXPECT_EQ(le32(3), read_file(path("jam/fidotest.twhw")));  // the highwater: the last number scanned

  // Nothing new: nothing goes out.
  const std::size_t after_scan = sent().size();
  EXPECT_EQ(tossed_out + 6, after_scan);
  ASSERT_EQ(0, tarnwick("SCAN")) << console();
  EXPECT_THAT(log(), HasSubstr("No messages exported"));
  EXPECT_EQ(after_scan, sent().size());

  // A message written later goes out by itself, and the highwater moves on.
  write_local(path("jam/fidotest"), "Local three", "2:280/1 00000033", "Later.\r");
  ASSERT_EQ(0, tarnwick("SCAN")) << console();
  EXPECT_THAT(log(), HasSubstr("1 message exported"));
  EXPECT_EQ(after_scan + 3, sent().size());
  EXPECT_EQ(le32(4), read_file(path("jam/fidotest.twhw")));
}

TEST_F(JamEndToEnd, DamagedBaseSendsItsMessagesToTheBadAreaAndTheTossGoesOn) {
  const struct {
    const char* damage;
    const char* file;
    void (*apply)(std::string& bytes);
    const char* log_line;
  } cases[] = {
      // A reader cannot trust any offset of a base without its signature.
      {"base header signature", "jam/fidotest.jhr", [](std::string& b) { b.replace(0, 4, std::string("XXX\0", 4)); },
       "Failed to create JAM messagebase \"jam/fidotest\""},
      // A torn index record would shift every later message number.
      {"torn index record", "jam/fidotest.jdx", [](std::string& b) { b += "abc"; },
       "Failed to write message to JAM messagebase \"jam/fidotest\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    for (const char* d : {"in", "out", "jam"}) {
      std::filesystem::remove_all(path(d));
      std::filesystem::create_directories(path(d));
    }
    std::filesystem::remove(path("tarnwick.dup"));
    std::filesystem::remove(path("tarnwick.log"));
    delivered_.clear();
    packet("in/0000000a.pkt", {echo("FIDOTEST", "2:280/2 00000041", "Before.\r")});
    ASSERT_EQ(0, tarnwick("TOSS")) << console();
    ASSERT_EQ(1u, stored("jam/fidotest").size());
    const std::size_t before = sent().size();
    std::string damaged = read_file(path(c.file));
    c.apply(damaged);
    write_file(path(c.file), damaged);
    const std::string jhr = read_file(path("jam/fidotest.jhr")), jdt = read_file(path("jam/fidotest.jdt")),
                      jdx = read_file(path("jam/fidotest.jdx"));

    packet("in/0000000b.pkt",
           {echo("FIDOTEST", "2:280/2 00000042", "After.\r"), echo("TARNWICK.NEWS", "2:280/2 00000043", "News.\r"),
            echo("FIDOTEST", "2:280/2 00000044", "After, too.\r")});
    EXPECT_EQ(1, tarnwick("TOSS")) << console();             // a damaged area fails the job ...
    EXPECT_TRUE(std::filesystem::is_empty(path("in")));      // ... which went through all the same
    EXPECT_EQ(1u, occurrences(log(), c.log_line)) << log();  // reported once, then left alone
    EXPECT_THAT(log(), HasSubstr("Error: Bad message"));
    EXPECT_THAT(log(), HasSubstr("Bad messages:      2"));
    EXPECT_EQ(jhr, read_file(path("jam/fidotest.jhr")));  // neither repaired nor written over
    EXPECT_EQ(jdt, read_file(path("jam/fidotest.jdt")));
    EXPECT_EQ(jdx, read_file(path("jam/fidotest.jdx")));
    const std::vector<Stored> bad = stored("jam/bad");
    ASSERT_EQ(2u, bad.size());
    EXPECT_EQ(
        "AREA:FIDOTEST\rPKTORIG:2:280/2.0\rPKTDEST:2:280/1.0\rERROR:Messagebase of this area is damaged\rAfter.\r",
        bad[0].text);
    EXPECT_THAT(bad[1].text, HasSubstr("After, too.\r"));
    EXPECT_THAT(bad[1].field(tw::JAM_SF_MSGID), ElementsAre("2:280/2 00000044"));
    const std::vector<Stored> news = stored("jam/news");
    ASSERT_EQ(1u, news.size());
    EXPECT_EQ("News.\r", news[0].text);
    // The links still get the area's mail: three messages for each downlink.
    EXPECT_EQ(before + 6, sent().size());
    EXPECT_TRUE(sent_to(2).empty());
  }
}

}  // namespace
}  // namespace tw_e2e
