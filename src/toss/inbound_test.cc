/*
 * Checks how inbound files are recognised by name, in which order they are tossed, and what
 * toss_dir and toss_file report when a job goes on or stops. The job test uses real files in a
 * test directory and puts a fake platform in front only for the read error.
 */
#include "toss/inbound.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/mail_names.h"
#include "base/text.h"
#include "platform/fake_platform.h"
#include "toss/toss_test_util.h"

namespace tw {
namespace {

TEST(InboundNames, PacketsBundlesAndBadFilesIgnoringCase) {
  // A packet name has exactly 12 characters, so both 11 and 13 fail. A bad name needs at least one
  // character before its ending, which rules out a bare ".bad".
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
  // Time decides first: 50 leads and 200 comes last despite its low name. The three at 100 go a,
  // B, c, where a plain byte comparison would put B first.
  std::vector<DirEntry> v = {entry("0000000c.pkt", 100), entry("0000000B.pkt", 100), entry("0000000a.pkt", 100),
                             entry("00000009.pkt", 200), entry("00000010.pkt", 50)};
  sort_inbound(v);
  std::vector<std::string> got;
  for (const DirEntry& e : v) got.push_back(e.name);
  EXPECT_EQ((std::vector<std::string>{"00000010.pkt", "0000000a.pkt", "0000000B.pkt", "0000000c.pkt", "00000009.pkt"}),
            got);
}

struct TossJobs : TossDirTest {};

// A file set aside or left for the next run lets the job go on; a job that stops says why.
TEST_F(TossJobs, SayWhyTheyStopped) {
  const std::string missing = path("nowhere");
  const Result listed = toss_dir(missing.c_str());
  EXPECT_EQ(Outcome::STOPPED, listed.outcome);
  // The outcome is STOPPED, but the system's error code is passed on.
  EXPECT_EQ(ENOENT, listed.error);
  EXPECT_EQ(1u, logged("Failed to read directory \"" + missing + "\"").size());

  write("in/0000abcd.pkt", std::string(40, '\0'));  // shorter than a packet header
  DirEntry e;
  // toss_file picks packet or bundle by the entry's name, so the entry is filled by hand in place
  // of toss_file_start.
  copy_bounded(e.name, "0000abcd.pkt");
  e.size = 40;
  EXPECT_TRUE(toss_file(path("in/0000abcd.pkt").c_str(), e).ok());
  EXPECT_TRUE(exists("in/0000abcd.pkt.bad"));

  write("in/0000abcd.mo0", zip_magic());
  copy_bounded(e.name, "0000abcd.mo0");
  e.size = zip_magic().size();
  FakePlatform fake;
  ScopedPlatform use(fake);
  // Installed after the file is written, so the failing read is one made by the toss. Unlike the
  // short packet, the bundle must keep its name for the next run.
  fake.fail_nth(fake.fail_read, 1, EIO);
  const Result read = toss_file(path("in/0000abcd.mo0").c_str(), e);
  EXPECT_EQ(Outcome::STOPPED, read.outcome);
  EXPECT_EQ(EIO, read.error);
  EXPECT_TRUE(exists("in/0000abcd.mo0"));
}

}  // namespace
}  // namespace tw
