#include "toss/inbound.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <cerrno>

#include "driver/run_frame.h"
#include "outbound/bundles.h"
#include "platform/fake_platform.h"
#include "toss/toss_test_util.h"

namespace tw {
namespace {

TEST(InboundNames, PacketsBundlesAndBadFilesIgnoringCase) {
  const struct {
    const char* name;
    bool packet, bundle, bad;
  } cases[] = {
      {"0000ABCD.PKT", true, false, false},  {"whatever.pkt", true, false, false},
      {"00001234.MO1", false, true, false},  {"00001234.we0", false, true, false},
      {"0000abcd.Su;", false, true, false},  // the twelfth character is anything
      {"readme.txt", false, false, false},   {"00001234.MX1", false, false, false},
      {"0000123G.MO1", false, false, false}, {"0000abcd.pkt1", false, false, false},
      {"000abcd.pkt", false, false, false},  {"00001234.mo", false, false, false},
      {"x.BAD", false, false, true},         {"0000abcd.pkt.bad", false, false, true},
      {".bad", false, false, false},         {"0000abcd.pkt.bad,1", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.packet, is_packet_name(c.name));
    EXPECT_EQ(c.bundle, is_bundle_name(c.name));
    EXPECT_EQ(c.bad, is_bad_name(c.name));
  }
}

TEST(SortInbound, OldestFirstThenNameIgnoringCase) {
  auto entry = [](const char* name, std::time_t t) {
    DirEntry e;
    copy_bounded(e.name, name);
    e.time = t;
    return e;
  };
  std::vector<DirEntry> v = {entry("0000000c.pkt", 100), entry("0000000B.pkt", 100), entry("0000000a.pkt", 100),
                             entry("00000009.pkt", 200), entry("00000010.pkt", 50)};
  sort_inbound(v);
  std::vector<std::string> got;
  for (const DirEntry& e : v) got.push_back(e.name);
  EXPECT_EQ((std::vector<std::string>{"00000010.pkt", "0000000a.pkt", "0000000B.pkt", "0000000c.pkt", "00000009.pkt"}),
            got);
}

struct TossDir : TossDirTest {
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
  fake.answer = [&](const std::string& command, const std::string& dir) {
    unpacked.push_back(command.substr(command.rfind('/') + 1));
    std::ofstream(dir + "/0000fffe.pkt", std::ios::binary) << empty_packet();
    return 0;
  };

  ASSERT_EQ(1, toss_dir(g_cfg.inbound));
  std::vector<std::string> order;
  for (const std::string& l : logged("Tossing 0")) order.push_back(l.substr(8, 12));
  EXPECT_EQ((std::vector<std::string>{"0000000A.PKT", "0000000b.pkt", "00000001.pkt", "0000fffe.pkt", "0000fffe.pkt"}),
            order);
  EXPECT_EQ((std::vector<std::string>{"00000003.th0'", "00000002.mo0'"}), unpacked);
  EXPECT_EQ(1u, logged("Old bad file found in inbound: 00000009.pkt.bad").size());
  EXPECT_EQ((std::vector<std::string>{"00000009.pkt.bad", "readme.txt"}), names("in"));
  EXPECT_TRUE(names("tmp").empty());  // every unpack directory is gone
}

TEST_F(TossDir, AStoppedJobDeletesNothing) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  write("in/0000000a.pkt", empty_packet());
  write("in/00000002.mo0", zip_magic());
  fake.answer = [&](const std::string&, const std::string&) {
    g_flags.user_break = 1;  // the sysop pressed Ctrl-C while the archiver ran
    return 0;
  };
  EXPECT_EQ(0, toss_dir(g_cfg.inbound));
  EXPECT_EQ((std::vector<std::string>{"00000002.mo0", "0000000a.pkt"}), names("in"));
  EXPECT_TRUE(logged("Total ->").empty());  // no summary after a stopped job
}

TEST_F(TossDir, OnlyPacketsReadToTheirEndAreDeleted) {
  write("in/0000000a.pkt", empty_packet());
  write("in/0000000b.pkt", std::string(40, '\0'));             // shorter than a header: set aside
  std::filesystem::create_directory(path("in/0000000c.pkt"));  // a directory is no packet
  ASSERT_EQ(1, toss_dir(g_cfg.inbound));
  EXPECT_EQ((std::vector<std::string>{"0000000b.pkt.bad", "0000000c.pkt"}), names("in"));
}

TEST_F(TossDir, PacketsThatCouldNotBeOpenedOrSetAsideStayForTheNextToss) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  write_at("in/0000000a.pkt", empty_packet(), 1000);         // cannot be opened
  write_at("in/0000000b.pkt", std::string(40, '\0'), 1000);  // damaged, and the move to .bad fails
  write_at("in/0000000c.pkt", empty_packet(), 1000);         // read to its end
  fake.fail_nth(fake.fail_open, 1, EACCES);
  fake.fail_nth(fake.fail_rename, 1, EACCES);
  EXPECT_EQ(0, toss_dir(g_cfg.inbound));  // the rest is tossed, but the job is not done
  EXPECT_EQ(1u, logged("Unable to open " + path("in/0000000a.pkt")).size());
  EXPECT_EQ(1u, logged("Failed to move " + path("in/0000000b.pkt")).size());
  EXPECT_EQ((std::vector<std::string>{"0000000a.pkt", "0000000b.pkt"}), names("in"));
}

TEST_F(TossDir, FileSystemThatCannotBeFlushedKeepsTheInbound) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  write("in/0000000a.pkt", empty_packet());
  fake.fail_nth(fake.fail_sync, 1, EIO);
  EXPECT_EQ(0, toss_dir(g_cfg.inbound));  // tossed, but not made durable
  EXPECT_EQ((std::vector<std::string>{"0000000a.pkt"}), names("in"));
  EXPECT_EQ(1u, logged("Unable to flush").size());
}

TEST_F(TossDir, TossFileReadsPacketNamesAsPacketsAndAnythingElseAsABundle) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  write("0000000A.PKT", empty_packet());
  write("mail.zip", zip_magic());
  int unpacks = 0;
  fake.answer = [&](const std::string&, const std::string&) { return ++unpacks, 0; };
  ASSERT_EQ(1, toss_file(path("0000000A.PKT").c_str()));
  EXPECT_EQ(0, unpacks);
  EXPECT_FALSE(exists("0000000A.PKT"));
  ASSERT_EQ(1, toss_file(path("mail.zip").c_str()));
  EXPECT_EQ(1, unpacks);
  EXPECT_FALSE(exists("mail.zip"));
  EXPECT_EQ(0, toss_file(path("missing.pkt").c_str()));
  EXPECT_EQ(1u, logged("Failed to read file \"" + path("missing.pkt") + "\"").size());
  // A directory is no bundle: it stays where it is, whatever it holds.
  std::filesystem::create_directory(path("spool"));
  write("spool/0000000b.pkt", empty_packet());
  EXPECT_EQ(0, toss_file(path("spool").c_str()));
  EXPECT_EQ(1u, logged("Failed to read file \"" + path("spool") + "\"").size());
  EXPECT_EQ((std::vector<std::string>{"0000000b.pkt"}), names("spool"));
  EXPECT_TRUE(names("in").empty());
  EXPECT_EQ(1, unpacks);
}

}  // namespace
}  // namespace tw
