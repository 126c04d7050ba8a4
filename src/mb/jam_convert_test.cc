/*
 * Exercises the conversion between MailMessage and JAM in both directions. Most tests put a
 * message together line by line, build it into header, subfields and remaining text, and compare
 * these with written-out values; the round trips then feed the same three parts back through the
 * fill step. The fill step also depends on the area held by the fixture, so a test that wants
 * netmail changes the area kind before filling. Date and address parsing are checked directly from
 * tables of texts, the dates under a fixed time zone and a fake clock.
 */
#include "mb/jam_convert.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/scoped_tz_fixture.h"
#include "base/text.h"
#include "config/node_fixture.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

// Central European time: UTC+1 in winter, UTC+2 from the last Sunday of March to the last Sunday of October.
constexpr const char* CET = "CET-1CEST,M3.5.0,M10.5.0/3";

// Supplies an echomail area whose aka is 2:280/1.0 and the helpers that run both directions of the
// conversion. The building side is static and cannot see area_; fill() passes area_ on, so changes
// to it affect reading alone. gtest creates a new fixture object for each test, so a changed area_
// does not reach the next one.
struct JamConvert : NodeFixture {
  void SetUp() override {
    NodeFixture::SetUp();
    aka_.address = {2, 280, 1, 0};
    area_.aka = &aka_;
    area_.kind = AREA_ECHOMAIL;
    copy_bounded(area_.tag, "TEST.AREA");
  }
  // An empty area name makes the message netmail when it is built, a tag makes it echomail. Lines
  // carry their own carriage return, and kludge lines their leading \x01; nothing is added here.
  static MailMessagePtr message(const char* area, const std::vector<std::string>& lines) {
    MailMessagePtr m = msg_new();
    copy_bounded(m->area, area);
    copy_bounded(m->from, "Joe Sysop");
    copy_bounded(m->to, "All");
    copy_bounded(m->subject, "Hello");
    copy_bounded(m->date, "15 Jan 26  12:00:00");
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so do
    // not compile in a function that returns one.
    for (const std::string& l : lines) EXPECT_EQ(1, msg_add_line(*m, l));
    return m;
  }
  // The three outputs of one build, kept together so that a round trip can hand them to fill()
  // unchanged.
  struct Built {
    JamMsgHeader header;
    JamSubfields subfields;
    std::string text;
  };
  static Built build(const MailMessage& m) {
    Built b;
    EXPECT_EQ(1, jam_build_message(m, b.header, b.subfields, b.text));
    return b;
  }
  // Reads with the current area_, so set its kind first. The attributes before the cut to
  // MSG_READ_ATTRIBUTES are copied out when full is given; message attributes hold what is left
  // after it.
  MailMessagePtr fill(const JamMsgHeader& h, const JamSubfields& sfs, const std::string& text,
                      std::uint16_t* full = nullptr) {
    MailMessagePtr m = msg_new();
    std::uint16_t all = 0;
    EXPECT_EQ(1, jam_fill_message(h, sfs, text, area_, *m, all));
    if (full) *full = all;
    return m;
  }
  // Reduces subfields to id and data, so that a whole list compares in one step, order and
  // duplicates included. The remaining member of a subfield takes no part in the comparison.
  static std::vector<std::pair<std::uint16_t, std::string>> pairs(const JamSubfields& sfs) {
    std::vector<std::pair<std::uint16_t, std::string>> out;
    for (const JamSubfield& sf : sfs) out.emplace_back(sf.id, sf.data);
    return out;
  }

  // area_ points to this member, so the two must live equally long.
  AkaEntry aka_;
  AreaEntry area_;
};

// Sets one FTS-1 bit at a time and compares the whole attribute word, so a stray extra bit fails
// too. Private, for example, must give 4 | 16777216 = 16777220. Plain numbers pin the stored
// values even if a named constant changes.
TEST_F(JamConvert, StoredAttributesFollowTheFlagsTable) {
  const struct {
    std::uint16_t fts;
    std::uint32_t jam;
  } cases[] = {
      {1, 4},         // Private
      {2, 256},       // Crash
      {4, 8},         // Received: read
      {8, 16},        // Sent
      {16, 8192},     // FileAttached
      {32, 2},        // InTransit
      {64, 262144},   // Orphan
      {128, 32},      // KillSent
      {256, 1},       // Local
      {512, 128},     // HoldForPickup
      {2048, 4096},   // FileRequest
      {4096, 65536},  // ReturnReceiptRequest
      {8192, 0},      // IsReturnReceipt has no JAM bit
      {16384, 0},     // AuditRequest
      {32768, 0},     // FileUpdateRequest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fts);
    MailMessagePtr m = message("TEST.AREA", {"Hi\r"});
    m->attributes = c.fts;
    EXPECT_EQ(c.jam | 16777216u, build(*m).header.attribute);  // echomail type bit
  }
  MailMessagePtr net = message("", {"Hi\r"});
  EXPECT_EQ(33554432u, build(*net).header.attribute);  // netmail type bit
}

// The reverse direction, one JAM bit at a time. JAM bit 32 gives 128 in full, but 128 & 0x7A13 is
// 0, so the message itself loses it; JAM bit 128 gives 512, which the mask keeps. A bit without an
// FTS-1 partner must show up as a FLAGS line instead, and the others must leave the text empty.
TEST_F(JamConvert, ReadAttributesFollowTheFlagsTable) {
  const struct {
    std::uint32_t jam;
    std::uint16_t fts;
    const char* flags;  // the FLAGS line of bits without an FTS-1 bit
  } cases[] = {
      {4, 1, ""},         {128, 512, ""},      {256, 2, ""},      {32, 128, ""},    {16, 8, ""},
      {8, 4, ""},         {64, 0, "A/S"},      {1024, 0, "DIR"},  {8192, 16, ""},   {4096, 2048, ""},
      {512, 0, "IMM"},    {32768, 0, "KFS"},   {16384, 0, "TFS"}, {1, 256, ""},     {65536, 4096, ""},
      {131072, 0, "CFM"}, {4194304, 0, "FPU"}, {2, 32, ""},       {262144, 64, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jam);
    JamMsgHeader h;
    h.attribute = c.jam | 16777216u;
    std::uint16_t full = 0;
    MailMessagePtr m = fill(h, {}, "", &full);
    EXPECT_EQ(c.fts, full);
    EXPECT_EQ(c.fts & MSG_READ_ATTRIBUTES, m->attributes);
    const std::string text = msg_text(*m);
    if (c.flags[0])
      EXPECT_EQ(std::string("\x01") + "FLAGS: " + c.flags + "\r", text);
    else
      EXPECT_EQ("", text);
  }
}

TEST_F(JamConvert, FlagsWordsBecomeBitsAndTheRestStaysInTheFlagsSubfield) {
  // The literals are split after \x01 because a hex escape takes in all hex digits that follow:
  // "\x01FLAGS" would start with the single character \x1F and go on with "LAGS". The two lines
  // differ in colon, letter case and a trailing blank, and must give the same result.
  for (const char* line : {"\x01"
                           "FLAGS: DIR XYZ\r",
                           "\x01"
                           "FLAGS dir XYZ \r"}) {
    SCOPED_TRACE(line + 1);
    MailMessagePtr m = message("", {line, "Body\r"});
    const Built b = build(*m);
    EXPECT_EQ(JAM_MSG_DIRECT | JAM_MSG_TYPENET, b.header.attribute);
    EXPECT_EQ(JAM_SF_FLAGS, b.subfields.back().id);
    EXPECT_EQ("XYZ", b.subfields.back().data);
    EXPECT_EQ("Body\r", b.text);
    // Fill needs a netmail area to match the header. The kind stays changed for the second pass,
    // which does no harm since build() does not use area_.
    area_.kind = AREA_NETMAIL;
    const std::string text = msg_text(*fill(b.header, b.subfields, b.text));
    // The word kept in the subfield comes first, the one regained from the attribute bits after
    // it. The search leaves open where in the text the line stands.
    EXPECT_NE(std::string::npos, text.find("\x01"
                                           "FLAGS: XYZ DIR\r"));
  }
}

// INTL, TOPT and FMPT yield no subfield here, and the blanks after the MSGID are cut. Names and
// subject lead the list, the kludges follow in body order, and the origin address closes it.
TEST_F(JamConvert, KludgesGoToSubfieldsInBodyOrder) {
  const std::string long_id = "2:280/1 " + std::string(90, 'x');  // longer than the message's MSGID field
  MailMessagePtr m = message("TEST.AREA", {
                                              "\x01MSGID: " + long_id + "   \r",
                                              "\x01REPLY: 2:280/2 12345678\r",
                                              "\x01PID: Editor 1.0\r",
                                              "\x01"
                                              "CHRS: CP437 2\r",
                                              "\x01INTL 2:280/5 2:280/1\r",
                                              "\x01TOPT 4\r",
                                              "\x01"
                                              "FMPT 3\r",
                                              "Line one\n\r",
                                              "Line two\r",
                                              "\x01Via 2:280/1\r",  // a kludge amid the text leaves none of it behind
                                              " * Origin: Somewhere (2:280/1.5)\r",
                                              " * Origin: Second (3:3/3)\r",
                                          });
  m->orig = {2, 280, 1, 5};
  const Built b = build(*m);
  const std::vector<std::pair<std::uint16_t, std::string>> want = {
      {JAM_SF_SENDERNAME, "Joe Sysop"},
      {JAM_SF_RECEIVERNAME, "All"},
      {JAM_SF_SUBJECT, "Hello"},
      {JAM_SF_MSGID, long_id},
      {JAM_SF_REPLYID, "2:280/2 12345678"},
      {JAM_SF_PID, "Editor 1.0"},
      {JAM_SF_FTSKLUDGE, "CHRS: CP437 2"},
      {JAM_SF_FTSKLUDGE, "Via 2:280/1"},
      {JAM_SF_OADDRESS, "2:280/1.5"},  // from the first origin line only
  };
  EXPECT_EQ(want, pairs(b.subfields));
  // Origin lines stay in the text even though the first also gives an address, and the line feed
  // after "Line one" is dropped.
  EXPECT_EQ("Line one\rLine two\r * Origin: Somewhere (2:280/1.5)\r * Origin: Second (3:3/3)\r", b.text);
  // The CRCs are those of the texts that readers find in the subfields.
  EXPECT_EQ(jam_crc32(long_id), b.header.msgid_crc);
  EXPECT_EQ(jam_crc32("2:280/2 12345678"), b.header.reply_crc);
  // Without a MSGID the field holds the JAM_NO_CRC marker.
  EXPECT_EQ(JAM_NO_CRC, build(*message("TEST.AREA", {"Hi\r"})).header.msgid_crc);
}

// The MSGID and the origin address are both cut in two by a chunk border and must still be found
// whole. The line holding just a line feed remains as an empty line, and "tail" keeps its missing
// carriage return.
TEST_F(JamConvert, LinesAreTakenWholeAcrossChunksAndWithoutLineFeeds) {
  MailMessagePtr m = message("TEST.AREA", {});
  for (const char* piece :
       {"First\r\x01MSGID: 2:28", "0/1 5\rLine\n two\r", "\n\r * Origin: Split (2:2", "80/9)\rtail"}) {
    TextChunk& chunk = m->text.append();  // each piece a chunk of its own, as a long text is stored
    // used counts the text bytes without a terminating zero, which is not copied either.
    chunk.used = static_cast<std::uint32_t>(std::strlen(piece));
    std::memcpy(chunk.data, piece, chunk.used);
  }
  const Built b = build(*m);
  EXPECT_EQ("First\rLine two\r\r * Origin: Split (2:280/9)\rtail", b.text);
  const std::vector<std::pair<std::uint16_t, std::string>> want = {
      {JAM_SF_SENDERNAME, "Joe Sysop"}, {JAM_SF_RECEIVERNAME, "All"}, {JAM_SF_SUBJECT, "Hello"},
      {JAM_SF_MSGID, "2:280/1 5"},      {JAM_SF_OADDRESS, "2:280/9"},
  };
  EXPECT_EQ(want, pairs(b.subfields));
}

// 280/7 lacks a zone, so the 3 of pkt_orig completes it to 3:280/7.
TEST_F(JamConvert, OriginWithoutZoneTakesThePacketOriginZone) {
  MailMessagePtr m = message("TEST.AREA", {"Hi\r", " * Origin: Somewhere (280/7)\r"});
  m->pkt_orig = {3, 1, 1, 0};
  EXPECT_EQ("3:280/7", build(*m).subfields.back().data);
}

TEST_F(JamConvert, EchomailRoundTripKeepsSeenByPathAndKludges) {
  // Switched on before the build, since this test expects the SEEN-BY line as a subfield.
  g_cfg.switches |= CFG_IMPORTSEENBY;
  MailMessagePtr m =
      message("TEST.AREA", {"\x01MSGID: 2:280/1 abcd\r", "Text\r", "SEEN-BY: 280/1 2 3 5020/4\r", "\x01PATH: 280/1\r"});
  const Built b = build(*m);
  EXPECT_EQ(JAM_SF_SEENBY2D, b.subfields[b.subfields.size() - 2].id);
  EXPECT_EQ("280/1 2 3 5020/4", b.subfields[b.subfields.size() - 2].data);
  EXPECT_EQ(JAM_SF_PATH2D, b.subfields.back().id);
  EXPECT_EQ("280/1", b.subfields.back().data);

  MailMessagePtr back = fill(b.header, b.subfields, b.text);
  EXPECT_STREQ("TEST.AREA", back->area);
  EXPECT_STREQ("Joe Sysop", back->from);
  EXPECT_STREQ("All", back->to);
  EXPECT_STREQ("Hello", back->subject);
  EXPECT_STREQ("15 Jan 26  12:00:00", back->date);
  EXPECT_STREQ("2:280/1 abcd", back->msgid);
  // SEEN-BY and PATH do not return as text lines; they come back in the message's own lists,
  // compared below.
  EXPECT_EQ("\x01MSGID: 2:280/1 abcd\rText\r", msg_text(*back));
  EXPECT_EQ(seenby_format(m->seenby), seenby_format(back->seenby));
  EXPECT_EQ(path_format(m->path), path_format(back->path));
}

// The two addresses carry what INTL, FMPT and TOPT said, so no kludge subfield is written and
// reading makes the three lines anew. INTL names the destination first, then the origin, both
// without their points.
TEST_F(JamConvert, NetmailRoundTripRebuildsAddressingKludges) {
  MailMessagePtr m = message("", {"\x01INTL 1:2/3 2:280/1\r",
                                  "\x01"
                                  "FMPT 5\r",
                                  "\x01TOPT 7\r", "Hi\r"});
  m->orig = {2, 280, 1, 5};
  m->dest = {1, 2, 3, 7};
  m->attributes = MSG_PRIVATE | MSG_KILLSENT | MSG_LOCAL;
  const Built b = build(*m);
  EXPECT_EQ((std::vector<std::pair<std::uint16_t, std::string>>{{JAM_SF_SENDERNAME, "Joe Sysop"},
                                                                {JAM_SF_RECEIVERNAME, "All"},
                                                                {JAM_SF_SUBJECT, "Hello"},
                                                                {JAM_SF_OADDRESS, "2:280/1.5"},
                                                                {JAM_SF_DADDRESS, "1:2/3.7"}}),
            pairs(b.subfields));
  EXPECT_EQ("Hi\r", b.text);

  area_.kind = AREA_NETMAIL;
  std::uint16_t full = 0;
  MailMessagePtr back = fill(b.header, b.subfields, b.text, &full);
  EXPECT_STREQ("", back->area);
  EXPECT_EQ(2, back->orig.zone);
  EXPECT_EQ(5, back->orig.point);
  EXPECT_EQ(1, back->dest.zone);
  EXPECT_EQ(7, back->dest.point);
  // 1 + 128 + 256 = 385 comes back in full; masked with 0x7A13 only Private (1) is left.
  EXPECT_EQ(MSG_PRIVATE, back->attributes);
  EXPECT_EQ(MSG_PRIVATE | MSG_KILLSENT | MSG_LOCAL, full);
  EXPECT_EQ(
      "\x01INTL 1:2/3 2:280/1\r\x01"
      "FMPT 5\r\x01TOPT 7\rHi\r",
      msg_text(*back));
}

// The subject of a file attach is a list of names, split into one subfield per file. Reading puts
// the first into the subject and logs a warning for the second, so this round trip does not
// restore the list.
TEST_F(JamConvert, FileAttachSubjectBecomesEnclosedFiles) {
  MailMessagePtr m = message("", {"Hi\r"});
  copy_bounded(m->subject, "/tmp/a.zip, /tmp/b.zip");
  m->attributes = MSG_FILEATTACH;
  const Built b = build(*m);
  EXPECT_EQ((std::vector<std::pair<std::uint16_t, std::string>>{{JAM_SF_ENCLOSEDFILE, "/tmp/a.zip"},
                                                                {JAM_SF_ENCLOSEDFILE, "/tmp/b.zip"}}),
            pairs(JamSubfields(b.subfields.end() - 2, b.subfields.end())));
  MailMessagePtr back = fill(b.header, b.subfields, b.text);
  EXPECT_STREQ("/tmp/a.zip", back->subject);
  EXPECT_TRUE(back->attributes & MSG_FILEATTACH);
  EXPECT_EQ((std::vector<std::string>{"Warning: Multiple ENCLOSEDFILE not supported by Tarnwick "}), log_);
}

TEST_F(JamConvert, UnsupportedSubfieldsAreReported) {
  const struct {
    std::uint16_t id;
    const char* line;
  } cases[] = {
      {JAM_SF_ENCLOSEDFREQ, "Warning: ENCLOSEDFREQ not supported by Tarnwick "},
      {JAM_SF_ENCLOSEDFILEWALIAS, "Warning: ENCLOSEDFILEWALIAS not supported by Tarnwick "},
      {JAM_SF_ENCLOSEDFILEWCARD, "Warning: ENCLOSEDFILEWCARD with wildcards not supported by Tarnwick "},
      {JAM_SF_ENCLOSEDINDIRECTFILE, "Warning: ENCLOSEDINDIRECTFILE not supported by Tarnwick "},
      {JAM_SF_DADDRESS, "Warning: Multiple DADDRESS not supported by Tarnwick "},
  };
  for (const auto& c : cases) {
    log_.clear();
    // The leading DADDRESS is accepted silently, as the exact log comparison shows; it makes the
    // last row's DADDRESS a second one and so triggers its warning.
    const JamSubfields sfs = {{JAM_SF_DADDRESS, 0, "2:280/1"}, {c.id, 0, "x"}};
    fill(JamMsgHeader{}, sfs, "");
    EXPECT_EQ(std::vector<std::string>{c.line}, log_);
  }
}

TEST_F(JamConvert, RescanAddsRescannedAndNoTid) {
  g_cfg.switches |= CFG_ADDTID;
  EXPECT_EQ(0u, msg_text(*fill(JamMsgHeader{}, {}, "Hi\r")).find("\x01TID: "));
  // CFG_ADDTID is still on, so the next fill shows that rescanning replaces the TID line rather
  // than adding to it.
  g_flags.rescanning = 1;
  // The explicit length of 4 keeps the zero byte in the string; without it the text would end
  // before that byte.
  MailMessagePtr m = fill(JamMsgHeader{}, {}, std::string("Hi\r\0", 4));
  EXPECT_EQ("\x01RESCANNED 2:280/1.0\rHi\r", msg_text(*m));  // the stored zero byte is no text
  EXPECT_TRUE(m->rescanned);
}

TEST_F(JamConvert, DatesKeepTheirWallClockTimeInWinterAndSummer) {
  ScopedTz tz(CET);
  FakePlatform fake;
  // Declared after fake, so it is destroyed first and does not outlive the platform it refers to.
  ScopedPlatform use(fake);
  const struct {
    const char* text;
    std::uint32_t stored;  // the wall-clock time counted as if it were UTC
    const char* back;
  } cases[] = {
      {"15 Jan 26  12:00:00", 1768478400, "15 Jan 26  12:00:00"},
      {"15 Jul 26  12:00:00", 1784116800, "15 Jul 26  12:00:00"},
      {"Wed 15 Jul 26 12:00", 1784116800, "15 Jul 26  12:00:00"},
      {"02 mar 85  08:05:09", 478598709, "02 Mar 85  08:05:09"},
  };
  // Two-digit years fall in different centuries: 26 is 2026, 85 is 1985. Month names match in any
  // case, and the weekday form, having no seconds, comes back with :00.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.stored, jam_date_from_text(c.text));
    // 19 characters and the terminating zero.
    char text[20];
    jam_format_date(c.stored, text);
    EXPECT_STREQ(c.back, text);
  }
  // Calendar times: 11:00 UTC in January and 10:00 UTC in July are both noon here.
  EXPECT_EQ(1768478400u, jam_local_time(1768474800));
  // Summer adds two hours: 1784109600 + 7200 = 1784116800. Parsing the same noon as a calendar
  // time, below, takes them off again.
  EXPECT_EQ(1784116800u, jam_local_time(1784109600));
  EXPECT_EQ(1784109600, parse_fts_date("15 Jul 26  12:00:00"));
  // Not a date: now, in local time.
  for (const char* bad : {"", "garbage", "15 Foo 26  12:00:00", "xx Jan 26  12:00:00"}) {
    // The 3600 holds as long as the fake clock stands at a winter time; a summer one would need
    // 7200.
    EXPECT_EQ(static_cast<std::uint32_t>(fake.clock + 3600), jam_date_from_text(bad)) << bad;
    EXPECT_EQ(fake.clock, parse_fts_date(bad)) << bad;
  }
}

// Runs both parsers over one table, chosen by the origin column. A missing zone stays 0 here, as
// in 280/7, and blanks after the parenthesis are skipped; a carriage return there makes the parse
// fail.
TEST(JamAddress, DomainAndOriginForms) {
  const struct {
    const char* text;
    bool origin;
    int ok;
    NodeAddr want;
    const char* domain;
  } cases[] = {
      {"2:280/1.5@fidonet", false, 1, {2, 280, 1, 5}, "fidonet"},
      {"2:280/1", false, 1, {2, 280, 1, 0}, ""},
      {"nonsense", false, 0, {}, ""},
      {"My BBS (2:280/1.5@fidonet)", true, 1, {2, 280, 1, 5}, "fidonet"},
      {"A (b) (  280/7)", true, 1, {0, 280, 7, 0}, ""},  // the last parentheses count
      {"No address here", true, 0, {}, ""},
      {"Cut (\r2:280/1)", true, 0, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NodeAddr got{};
    char domain[20] = "";
    EXPECT_EQ(c.ok, c.origin ? parse_origin_address(c.text, got, domain) : parse_address_domain(c.text, got, domain));
    // After a failed parse there is no address or domain to compare.
    if (!c.ok) continue;
    EXPECT_EQ(node_to_string(c.want), node_to_string(got));
    EXPECT_STREQ(c.domain, domain);
  }
}

}  // namespace
}  // namespace tw
