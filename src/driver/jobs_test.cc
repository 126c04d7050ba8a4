/*
 * Runs the toss and scan jobs on test directories and judges them by return value, log lines and
 * the files left behind. The toss tests place packets and bundles in the inbound, while a fake
 * platform plays the archiver or fails a chosen call. The scan tests register areas whose
 * messagebase is fake_scan, which makes up messages and passes them to the handler it is given, so
 * the export code behind HandleMessage runs too. fake_scan notes each visited area in g_scanned,
 * which the Scan fixture clears before each test.
 */
#include "driver/jobs.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/text.h"
#include "mb/messagebase.h"
#include "message/message.h"
#include "netmail/netmail.h"
#include "outbound/outbound_fixture.h"
#include "outbound/scan.h"
#include "platform/fake_platform.h"
#include "toss/dispatch.h"
#include "toss/toss_test_util.h"

namespace tw {
namespace {

struct TossDir : TossDirTest {
  // Sets access and modification time to a fixed value, so that the order by time does not depend
  // on how quickly the test wrote its files.
  void write_at(const std::string& name, const std::string& data, std::time_t mtime) {
    write(name, data);
    const utimbuf times{mtime, mtime};
    ASSERT_EQ(0, utime(path(name).c_str(), &times));
  }
};

TEST_F(TossDir, PacketsFirstThenBundlesEachByTimeAndDeletedOnlyAfterTheJob) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  write_at("in/0000000b.pkt", empty_packet(), 1000);
  write_at("in/0000000A.PKT", empty_packet(), 1000);
  write_at("in/00000001.pkt", empty_packet(), 2000);
  write_at("in/00000002.mo0", zip_magic(), 500);  // older than every packet, still after them
  write_at("in/00000003.th0", zip_magic(), 400);
  write("in/readme.txt", "not mail");
  write("in/00000009.pkt.bad", "set aside before");
  std::vector<std::string> unpacked;
  // Plays the archiver: it notes the bundle name at the end of the command, closing quote
  // included, and leaves one packet in the unpack directory. Both bundles yield the same packet
  // name, so 0000fffe.pkt must turn up twice in the log.
  fake.answer = [&](const std::string& command, const std::string& dir) {
    unpacked.push_back(command.substr(command.rfind('/') + 1));
    std::ofstream(dir + "/0000fffe.pkt", std::ios::binary) << empty_packet();
    return 0;
  };

  ASSERT_EQ(1, toss_dir_job(g_cfg.inbound));
  std::vector<std::string> order;
  // Skips the 8 characters of "Tossing " and keeps the 12 of a name such as 0000000A.PKT.
  for (const std::string& l : logged("Tossing 0")) order.push_back(l.substr(8, 12));
  // The two packets of time 1000 are ordered by name, although b was written first; the packet of
  // time 2000 follows. Each bundle's packet comes after all of these.
  EXPECT_EQ((std::vector<std::string>{"0000000A.PKT", "0000000b.pkt", "00000001.pkt", "0000fffe.pkt", "0000fffe.pkt"}),
            order);
  // Bundles go by time among themselves: 400 (th0) before 500 (mo0), against the order of their
  // names.
  EXPECT_EQ((std::vector<std::string>{"00000003.th0'", "00000002.mo0'"}), unpacked);
  EXPECT_EQ(1u, logged("Old bad file found in inbound: 00000009.pkt.bad").size());
  EXPECT_EQ((std::vector<std::string>{"00000009.pkt.bad", "readme.txt"}), names("in"));
  EXPECT_TRUE(names("tmp").empty());  // every unpack directory is gone
}

TEST_F(TossDir, AStoppedJobDeletesOnlyWhatItFullyHandled) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  write("in/0000000a.pkt", empty_packet());
  write("in/00000002.mo0", zip_magic());
  fake.answer = [&](const std::string&, const std::string&) {
    g_flags.user_break = 1;  // the sysop pressed Ctrl-C while the archiver ran
    // The archiver itself reports success, so it is the break alone that keeps the bundle in the
    // inbound.
    return 0;
  };
  EXPECT_EQ(0, toss_dir_job(g_cfg.inbound));
  EXPECT_EQ((std::vector<std::string>{"00000002.mo0"}), names("in"));  // the packet was read before the break
  EXPECT_TRUE(logged("Total ->").empty());                             // no summary after a stopped job
}

TEST_F(TossDir, OnlyPacketsReadToTheirEndAreDeleted) {
  write("in/0000000a.pkt", empty_packet());
  write("in/0000000b.pkt", std::string(40, '\0'));             // shorter than a header: set aside
  std::filesystem::create_directory(path("in/0000000c.pkt"));  // a directory is no packet
  // A damaged packet that could be moved to .bad counts as handled, so the job still succeeds.
  ASSERT_EQ(1, toss_dir_job(g_cfg.inbound));
  EXPECT_EQ((std::vector<std::string>{"0000000b.pkt.bad", "0000000c.pkt"}), names("in"));
}

TEST_F(TossDir, PacketsThatCouldNotBeOpenedOrSetAsideStayForTheNextToss) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  write_at("in/0000000a.pkt", empty_packet(), 1000);         // cannot be opened
  write_at("in/0000000b.pkt", std::string(40, '\0'), 1000);  // damaged, and the move to .bad fails
  write_at("in/0000000c.pkt", empty_packet(), 1000);         // read to its end
  // With equal times the names decide the order, so the first open to fail is that of 0000000a.pkt
  // and the first rename to fail is that of 0000000b.pkt.
  fake.fail_nth(fake.fail_open, 1, EACCES);
  fake.fail_nth(fake.fail_rename, 1, EACCES);
  EXPECT_EQ(0, toss_dir_job(g_cfg.inbound));  // the rest is tossed, but the job is not done
  EXPECT_EQ(1u, logged("Unable to open " + path("in/0000000a.pkt")).size());
  EXPECT_EQ(1u, logged("Failed to move " + path("in/0000000b.pkt")).size());
  // 0000000c.pkt is gone although the job returned 0: one packet's failure does not hold back the
  // deletion of another that was read to its end.
  EXPECT_EQ((std::vector<std::string>{"0000000a.pkt", "0000000b.pkt"}), names("in"));
}

TEST_F(TossDir, FileSystemThatCannotBeFlushedKeepsTheInbound) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  write("in/0000000a.pkt", empty_packet());
  // Deleting the inbound has to wait for a successful flush; otherwise a crash could lose mail
  // that exists neither as a packet nor in its new place.
  fake.fail_nth(fake.fail_sync, 1, EIO);
  EXPECT_EQ(0, toss_dir_job(g_cfg.inbound));  // tossed, but not made durable
  EXPECT_EQ((std::vector<std::string>{"0000000a.pkt"}), names("in"));
  EXPECT_EQ(1u, logged("Unable to flush").size());
}

TEST_F(TossDir, TossFileReadsPacketNamesAsPacketsAndAnythingElseAsABundle) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  write("0000000A.PKT", empty_packet());
  write("mail.zip", zip_magic());
  int unpacks = 0;
  // The comma expression counts the call and then yields 0, the archiver's success code.
  fake.answer = [&](const std::string&, const std::string&) { return ++unpacks, 0; };
  ASSERT_EQ(1, toss_file_job(path("0000000A.PKT").c_str()));
  EXPECT_EQ(0, unpacks);
  EXPECT_FALSE(exists("0000000A.PKT"));
  // The archiver unpacks nothing here, yet the bundle counts as handled and is deleted.
  ASSERT_EQ(1, toss_file_job(path("mail.zip").c_str()));
  EXPECT_EQ(1, unpacks);
  EXPECT_FALSE(exists("mail.zip"));
  EXPECT_EQ(0, toss_file_job(path("missing.pkt").c_str()));
  EXPECT_EQ(1u, logged("Failed to read file \"" + path("missing.pkt") + "\"").size());
  // A directory is no bundle: it stays where it is, whatever it holds.
  std::filesystem::create_directory(path("spool"));
  write("spool/0000000b.pkt", empty_packet());
  EXPECT_EQ(0, toss_file_job(path("spool").c_str()));
  EXPECT_EQ(1u, logged("Failed to read file \"" + path("spool") + "\"").size());
  EXPECT_EQ((std::vector<std::string>{"0000000b.pkt"}), names("spool"));
  // The packet inside the directory was not taken into the inbound either.
  EXPECT_TRUE(names("in").empty());
  EXPECT_EQ(1, unpacks);
}

// A messagebase whose scan hands over the messages a test puts in the area's path field as "count": each area
// scanned is recorded, and a count of "fail" makes the scan fail.
std::vector<std::string> g_scanned;

int fake_scan(AreaEntry& area, const MessageHandler& handler) {
  // Recorded before the failure check, so an area that fails still shows up in g_scanned.
  g_scanned.push_back(area.tag);
  if (str_ieq(area.path, "fail")) return 0;
  // Takes a single digit: "2" gives 2, so such an area hands over two messages.
  const int count = area.path[0] - '0';
  for (int i = 1; i <= count; ++i) {
    MailMessagePtr m = msg_new();
    // Numbers start at 2, so a count of 2 gives messages #2 and #3; a number mistaken for a
    // running count would show in the log.
    m->number = static_cast<std::uint32_t>(i + 1);
    copy_bounded(m->from, "Sysop");
    copy_bounded(m->to, "All");
    // Netmail keeps an empty area field, and its log line names the destination address instead of
    // an area.
    if (area.kind == AREA_ECHOMAIL) copy_bounded(m->area, area.tag);
    m->dest = addr(2, 280, 5);
    // A refusal by the handler ends the scan as failed, and the refused message is not counted in
    // g_run.exported, from which the summary is made.
    if (!handler(*m)) return 0;
    ++g_run.exported;
  }
  return 1;
}

const MessagebaseFormat SCANNING{"FAKE", "fake", nullptr, nullptr, nullptr, fake_scan, nullptr};
// Has a format but no scan function, unlike a pass-through area, which has no format at all.
const MessagebaseFormat NOT_SCANNING{"NOSCAN", "no scan", nullptr, nullptr, nullptr, nullptr, nullptr};

struct Scan : OutboundFixture {
  void SetUp() override {
    OutboundFixture::SetUp();
    copy_bounded(g_cfg.stats_file, path("tarnwick.sts"));
    g_scanned.clear();
    // Messages without an area need this handler; TearDown clears it again so that it does not
    // outlast the fixture.
    set_netmail_handler(handle_netmail);
  }
  void TearDown() override {
    set_netmail_handler(nullptr);
    OutboundFixture::TearDown();
  }
  AreaEntry& area(const char* tag, std::uint8_t kind, const MessagebaseFormat* format, const char* count = "0") {
    AreaEntry& a = g_cfg.areas.append();
    copy_bounded(a.tag, tag);
    a.kind = kind;
    a.format = format;
    a.aka = g_cfg.akas.first();
    // The path field carries the message count for fake_scan, not a path.
    copy_bounded(a.path, count);
    return a;
  }
  // The usual node: every kind of area that scanning must tell apart.
  void areas() {
    // LOCAL could be scanned by its format, so only its kind keeps it out. NEWS and NETMAIL
    // remain, with 2 + 1 = 3 messages.
    area("NEWS", AREA_ECHOMAIL, &SCANNING, "2");
    area("LOCAL", AREA_LOCAL, &SCANNING, "1");
    area("PASS", AREA_ECHOMAIL, nullptr);
    area("NOSCAN", AREA_ECHOMAIL, &NOT_SCANNING);
    area("NETMAIL", AREA_NETMAIL, &SCANNING, "1");
  }
};

TEST_F(Scan, AllTakesEchomailAndNetmailAreasThatCanBeScanned) {
  areas();
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, scan_all_job());
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ((std::vector<std::string>{"NEWS", "NETMAIL"}), g_scanned);
  EXPECT_EQ("Scanning area NEWS\nScanning area NETMAIL\n\n", console);
  EXPECT_TRUE(logged("Scanning areas for messages to export"));
  EXPECT_TRUE(logged("Exporting message #2 from \"Sysop\" to \"All\" in NEWS"));
  EXPECT_TRUE(logged("Exporting message #3 from \"Sysop\" to \"All\" in NEWS"));
  EXPECT_TRUE(logged("Exporting message #2 from \"Sysop\" to \"All\" at 2:280/5"));
  EXPECT_TRUE(logged("3 messages exported"));
  // The flags still hold after the job, which lets the test see what kind of run it was.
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
    // Each case gets an area of its own (NEWS0, NEWS1, NEWS2), and the log is cleared so that an
    // earlier summary cannot match. The jobs share one process, so this also checks that the count
    // starts again: carried over, the last would be 0 + 1 + 2 = 3.
    const std::string tag = std::string("NEWS") + c.count;
    area(tag.c_str(), AREA_ECHOMAIL, &SCANNING, c.count);
    log_.clear();
    EXPECT_EQ(1, scan_area_job(tag.c_str()));
    EXPECT_TRUE(logged(c.line));
  }
}

TEST_F(Scan, OnlyPassThroughAreasExportNothing) {
  area("PASS", AREA_ECHOMAIL, nullptr);
  area("PASS2", AREA_NETMAIL, nullptr);
  // A full scan passes over pass-through areas and succeeds, whereas naming one of them to
  // scan_one is an error.
  EXPECT_EQ(1, scan_all_job());
  EXPECT_TRUE(g_scanned.empty());
  EXPECT_TRUE(logged("No messages exported"));
}

TEST_F(Scan, OneRefusesAreasThatCannotBeScanned) {
  areas();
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
    // Called directly, without scan_start or the run frame. The tags "local" and "Pass" are found
    // whatever their case, and the log gives the configured spelling.
    EXPECT_EQ(0, scan_one(c.tag, HandleMessage));
    EXPECT_TRUE(logged(c.line));
  }
  EXPECT_TRUE(g_scanned.empty());
}

TEST_F(Scan, FailedAreaEndsTheJobWithoutSummary) {
  area("FIRST", AREA_ECHOMAIL, &SCANNING, "fail");
  area("SECOND", AREA_ECHOMAIL, &SCANNING, "1");
  EXPECT_EQ(0, scan_all_job());
  // SECOND has a message waiting but is not reached, because the first failed area ends the job.
  EXPECT_EQ((std::vector<std::string>{"FIRST"}), g_scanned);
  EXPECT_FALSE(logged("No messages exported"));
  EXPECT_EQ(0, scan_area_job("FIRST"));
  EXPECT_EQ(0, scan_area_job("BOGUS"));
  EXPECT_TRUE(logged("Unknown area BOGUS"));
}

TEST_F(Scan, ListScansTagsLineByLineUntilTheFirstFailure) {
  areas();
  area("OTHER", AREA_ECHOMAIL, &SCANNING, "1");
  // A line of two characters with its line feed is no tag; a CR before the line feed is dropped.
  write("list.txt", "news\r\nx\n\nNETMAIL\nBOGUS\nother\n");
  // "news" finds NEWS once its CR is dropped, and BOGUS stops the list, so "other" on the line
  // after it is not scanned.
  EXPECT_EQ(0, scan_list_job(path("list.txt").c_str()));
  EXPECT_EQ((std::vector<std::string>{"NEWS", "NETMAIL"}), g_scanned);
  EXPECT_TRUE(logged("Unknown area BOGUS"));
  // The line was skipped, not looked up and refused; a lookup would have ended the job before
  // NETMAIL.
  EXPECT_FALSE(logged("Unknown area x"));

  g_scanned.clear();
  write("list.txt", "OTHER");  // the last line without its line feed
  EXPECT_EQ(1, scan_list_job(path("list.txt").c_str()));
  EXPECT_EQ((std::vector<std::string>{"OTHER"}), g_scanned);
  EXPECT_TRUE(logged("1 message exported"));
}

TEST_F(Scan, ListThatCannotBeOpenedFails) {
  const std::string missing = path("missing.txt");
  EXPECT_EQ(0, scan_list_job(missing.c_str()));
  EXPECT_TRUE(logged("Unable to open " + missing));
}

}  // namespace
}  // namespace tw
