/*
 * Exercises the scan jobs against a fake messagebase format that makes up messages instead of
 * reading any. Each test appends areas to the global configuration, runs a job and then compares
 * the recorded tags, the log and sometimes the console. An area's path field steers the fake: a
 * digit is the number of messages to hand over, and "fail" makes the scan fail. The record of
 * scanned tags is global, so it is emptied before every test.
 */
#include "outbound/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "mb/messagebase.h"
#include "message/message.h"
#include "outbound/outbound_fixture.h"

namespace tw {
namespace {

// A messagebase whose scan hands over the messages a test puts in the area's path field as "count": each area
// scanned is recorded, and a count of "fail" makes the scan fail.
std::vector<std::string> g_scanned;

// Behaves towards the scan code as a real format must: it stops with 0 as soon as the handler
// refuses a message, and counts a message only after the handler took it. The count is read from
// the first character of the path, so it can be 0 to 9.
int fake_scan(AreaEntry& area, const MessageHandler& handler) {
  g_scanned.push_back(area.tag);
  if (str_ieq(area.path, "fail")) return 0;
  const int count = area.path[0] - '0';
  for (int i = 1; i <= count; ++i) {
    MailMessagePtr m = msg_new();
    // Numbers start at 2, so a count of "2" gives messages #2 and #3, and a log line showing a
    // running index instead of the message number would not match.
    m->number = static_cast<std::uint32_t>(i + 1);
    copy_bounded(m->from, "Sysop");
    copy_bounded(m->to, "All");
    // Netmail keeps the area field empty, which sends export_message down its branch that logs the
    // address.
    if (area.kind == AREA_ECHOMAIL) copy_bounded(m->area, area.tag);
    m->dest = addr(2, 280, 5);
    if (!handler(*m)) return 0;
    ++g_run.exported;
  }
  return 1;
}

const MessagebaseFormat SCANNING{"FAKE", "fake", nullptr, nullptr, nullptr, fake_scan, nullptr};
// With no scan callback, this format reaches the last refusal in scan_one, past the pass-through
// check.
const MessagebaseFormat NOT_SCANNING{"NOSCAN", "no scan", nullptr, nullptr, nullptr, nullptr, nullptr};

struct Scan : OutboundFixture {
  void SetUp() override {
    OutboundFixture::SetUp();
    copy_bounded(g_cfg.stats_file, path("tarnwick.sts"));
    g_scanned.clear();
  }
  AreaEntry& area(const char* tag, std::uint8_t kind, const MessagebaseFormat* format, const char* count = "0") {
    AreaEntry& a = g_cfg.areas.append();
    copy_bounded(a.tag, tag);
    a.kind = kind;
    a.format = format;
    a.aka = g_cfg.akas.first();
    copy_bounded(a.path, count);
    return a;
  }
  // The usual node: every kind of area that scanning must tell apart.
  void areas() {
    area("NEWS", AREA_ECHOMAIL, &SCANNING, "2");
    // LOCAL has a working format and one message, so only its kind keeps it out. Were it scanned,
    // the total would be 4 instead of 3.
    area("LOCAL", AREA_LOCAL, &SCANNING, "1");
    area("PASS", AREA_ECHOMAIL, nullptr);
    area("NOSCAN", AREA_ECHOMAIL, &NOT_SCANNING);
    area("NETMAIL", AREA_NETMAIL, &SCANNING, "1");
  }
};

TEST_F(Scan, AllTakesEchomailAndNetmailAreasThatCanBeScanned) {
  areas();
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, scan_all());
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ((std::vector<std::string>{"NEWS", "NETMAIL"}), g_scanned);
  // The empty line at the end is the line feed that scan_done prints after the last area.
  EXPECT_EQ("Scanning area NEWS\nScanning area NETMAIL\n\n", console);
  EXPECT_TRUE(logged("Scanning areas for messages to export"));
  EXPECT_TRUE(logged("Exporting message #2 from \"Sysop\" to \"All\" in NEWS"));
  EXPECT_TRUE(logged("Exporting message #3 from \"Sysop\" to \"All\" in NEWS"));
  EXPECT_TRUE(logged("Exporting message #2 from \"Sysop\" to \"All\" at 2:280/5"));
  EXPECT_TRUE(logged("3 messages exported"));
  EXPECT_TRUE(g_flags.scanning);
  EXPECT_FALSE(g_flags.tossing);
}

TEST_F(Scan, SummarySaysHowManyWereExported) {
  const struct {
    const char* count;
    const char* line;
  } cases[] = {{"0", "No messages exported"}, {"1", "1 message exported"}, {"2", "2 messages exported"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Areas stay in the configuration between rounds, so each round needs its own tag: NEWS0,
    // NEWS1, NEWS2.
    const std::string tag = std::string("NEWS") + c.count;
    area(tag.c_str(), AREA_ECHOMAIL, &SCANNING, c.count);
    // Without this, a line from an earlier round could satisfy the check.
    log_.clear();
    EXPECT_EQ(1, scan_area(tag.c_str()));
    EXPECT_TRUE(logged(c.line));
  }
}

TEST_F(Scan, OnlyPassThroughAreasExportNothing) {
  area("PASS", AREA_ECHOMAIL, nullptr);
  area("PASS2", AREA_NETMAIL, nullptr);
  EXPECT_EQ(1, scan_all());
  EXPECT_TRUE(g_scanned.empty());
  EXPECT_TRUE(logged("No messages exported"));
}

TEST_F(Scan, OneRefusesAreasThatCannotBeScanned) {
  areas();
  // Two tags are given in another case than configured. The refusals show the configured spelling,
  // while an unknown tag is logged as it was typed.
  const struct {
    const char* tag;
    const char* line;
  } cases[] = {
      {"BOGUS", "Unknown area BOGUS"},
      {"local", "You cannot scan area LOCAL, not an echomail or netmail area"},
      {"Pass", "You cannot scan area PASS, area is pass-through"},
      {"NOSCAN", "You cannot scan area NOSCAN, scanning is not supported for this type of messagebase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(0, scan_one(c.tag));
    EXPECT_TRUE(logged(c.line));
  }
  EXPECT_TRUE(g_scanned.empty());
}

TEST_F(Scan, FailedAreaEndsTheJobWithoutSummary) {
  area("FIRST", AREA_ECHOMAIL, &SCANNING, "fail");
  area("SECOND", AREA_ECHOMAIL, &SCANNING, "1");
  EXPECT_EQ(0, scan_all());
  // SECOND is missing because the first failure ends the loop.
  EXPECT_EQ((std::vector<std::string>{"FIRST"}), g_scanned);
  EXPECT_FALSE(logged("No messages exported"));
  EXPECT_EQ(0, scan_area("FIRST"));
  EXPECT_EQ(0, scan_area("BOGUS"));
  EXPECT_TRUE(logged("Unknown area BOGUS"));
}

TEST_F(Scan, ListScansTagsLineByLineUntilTheFirstFailure) {
  areas();
  area("OTHER", AREA_ECHOMAIL, &SCANNING, "1");
  // A line of two characters with its line feed is no tag; a CR before the line feed is dropped.
  write("list.txt", "news\r\nx\n\nNETMAIL\nBOGUS\nother\n");
  EXPECT_EQ(0, scan_list(path("list.txt").c_str()));
  // The tag other stands after BOGUS and could be scanned, so its absence shows that the list
  // stopped there.
  EXPECT_EQ((std::vector<std::string>{"NEWS", "NETMAIL"}), g_scanned);
  EXPECT_TRUE(logged("Unknown area BOGUS"));
  EXPECT_FALSE(logged("Unknown area x"));

  g_scanned.clear();
  write("list.txt", "OTHER");  // the last line without its line feed
  EXPECT_EQ(1, scan_list(path("list.txt").c_str()));
  EXPECT_EQ((std::vector<std::string>{"OTHER"}), g_scanned);
  // The first list already exported three messages, so a total of 1 shows that the count started
  // again from zero.
  EXPECT_TRUE(logged("1 message exported"));
}

TEST_F(Scan, ListThatCannotBeOpenedFails) {
  const std::string missing = path("missing.txt");
  EXPECT_EQ(0, scan_list(missing.c_str()));
  EXPECT_TRUE(logged("Unable to open " + missing));
}

}  // namespace
}  // namespace tw
