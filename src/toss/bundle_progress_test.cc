#include "toss/bundle_progress.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fake_platform.h"
#include "toss/toss_test_util.h"

namespace tw {
namespace {

BundleProgress sample(const std::string& bundle) {
  BundleProgress r;
  r.bundle = bundle;
  r.size = 123456;
  r.time = 1798761600;
  r.packets = {"00000001.pkt", "a b%\n.pkt"};
  return r;
}

TEST(BundleProgressCodec, WritesLinesThatAnyNameFitsIn) {
  BundleProgress r = sample("/in/0000abc6.mo\x01");
  const std::string text = bundle_progress_encode(r);
  EXPECT_EQ(
      "tarnwick tossed 1\n"
      "bundle 123456 1798761600 0000abc6.mo%01\n"
      "packet 00000001.pkt\n"
      "packet a%20b%25%0A.pkt\n"
      "end 2\n",
      text);
  BundleProgress back;
  ASSERT_TRUE(bundle_progress_decode(text, back));
  EXPECT_EQ("0000abc6.mo\x01", back.bundle);  // the name alone: the record lives beside its bundle
  EXPECT_EQ(r.size, back.size);
  EXPECT_EQ(r.time, back.time);
  EXPECT_EQ(r.packets, back.packets);
}

// Anything but a whole record counts for nothing: the bundle is then tossed whole, never in part.
TEST(BundleProgressCodec, TornOrDamagedRecordIsRefusedWhole) {
  const std::string good = bundle_progress_encode(sample("/in/0000abc6.mo0"));
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"cut before its last line", good.substr(0, good.find("end"))},
      {"cut inside its last line", good.substr(0, good.size() - 2)},
      {"last line without its newline", good.substr(0, good.size() - 1)},
      {"count that does not match", good.substr(0, good.find("end")) + "end 3\n"},
      {"something after the end", good + "packet 00000009.pkt\n"},
      {"another version", "tarnwick tossed 2" + good.substr(good.find('\n'))},
      {"a bad escape", "tarnwick tossed 1\nbundle 1 2 x%4\nend 0\n"},
      {"a raw space in a name", "tarnwick tossed 1\nbundle 1 2 x\npacket a b\nend 1\n"},
      {"no size", "tarnwick tossed 1\nbundle x 2 x\nend 0\n"},
      {"a line of its own kind", "tarnwick tossed 1\nbundle 1 2 x\nfile y\nend 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BundleProgress r;
    EXPECT_FALSE(bundle_progress_decode(c.text, r));
  }
}

struct BundleProgressFiles : TossDirTest {
  DirEntry entry(const std::string& name, std::uint64_t size, std::time_t time) {
    DirEntry e;
    copy_bounded(e.name, name);
    e.size = size;
    e.time = time;
    return e;
  }
  // Writes a record for the bundle as a checkpoint would, listing packets.
  void record(const std::string& bundle, std::uint64_t size, std::time_t time, std::vector<std::string> packets) {
    BundleProgress r;
    r.bundle = bundle;
    r.size = size;
    r.time = time;
    r.packets = std::move(packets);
    bundle_progress_write(platform(), r);
    ASSERT_EQ(0, r.error);
  }
};

// The record belongs to one file: another bundle that came in under the same name is tossed whole.
TEST_F(BundleProgressFiles, MatchesOnlyTheSameNameSizeAndTime) {
  const std::string bundle = path("in/0000abc6.mo0");
  record(bundle, 1000, 50, {"00000001.pkt", "00000002.pkt"});
  EXPECT_EQ((std::vector<std::string>{"00000001.pkt", "00000002.pkt"}),
            bundle_progress_begin(bundle, entry("0000abc6.mo0", 1000, 50)));
  bundle_progress_end(true);
  EXPECT_TRUE(bundle_progress_begin(bundle, entry("0000abc6.mo0", 1001, 50)).empty());
  bundle_progress_end(true);
  EXPECT_TRUE(bundle_progress_begin(bundle, entry("0000abc6.mo0", 1000, 51)).empty());
  bundle_progress_end(true);
  // A record copied beside another bundle names the one it was written for.
  std::filesystem::copy_file(path("in/0000abc6.mo0.tossed"), path("in/0000abc7.mo0.tossed"));
  EXPECT_TRUE(bundle_progress_begin(path("in/0000abc7.mo0"), entry("0000abc7.mo0", 1000, 50)).empty());
  bundle_progress_end(true);
  write("in/0000abc6.mo0.tossed", "tarnwick tossed 1\nbundle 1000 50 0000abc6.mo0\npacket 00000001.pkt\n");
  EXPECT_TRUE(bundle_progress_begin(bundle, entry("0000abc6.mo0", 1000, 50)).empty());  // torn
  bundle_progress_end(true);
}

// What a bundle's toss handled reaches the next checkpoint, the earlier run's packets with it; a bundle that is
// done leaves nothing to write, and its record goes once the bundle is deleted.
TEST_F(BundleProgressFiles, FollowsTheBundleFromCheckpointToDeletion) {
  const std::string bundle = path("in/0000abc6.mo0");
  write("in/0000abc6.mo0", "zip");
  record(bundle, 3, 50, {"00000001.pkt"});
  ASSERT_EQ(1u, bundle_progress_begin(bundle, entry("0000abc6.mo0", 3, 50)).size());
  EXPECT_TRUE(bundle_progress_take().empty());  // nothing new yet
  bundle_progress_packet_done("00000002.pkt");
  std::vector<BundleProgress> taken = bundle_progress_take();
  ASSERT_EQ(1u, taken.size());
  EXPECT_EQ((std::vector<std::string>{"00000001.pkt", "00000002.pkt"}), taken[0].packets);
  EXPECT_TRUE(bundle_progress_take().empty());  // once per change
  bundle_progress_packet_done("00000003.pkt");
  bundle_progress_end(false);  // done: it goes to the deletion queue, and needs no record
  EXPECT_TRUE(bundle_progress_take().empty());

  bundle_progress_deleted({bundle});  // not deleted after all: the record stays with it
  EXPECT_TRUE(exists("in/0000abc6.mo0.tossed"));
  std::filesystem::remove(bundle);
  bundle_progress_deleted({bundle});
  EXPECT_FALSE(exists("in/0000abc6.mo0.tossed"));
}

TEST_F(BundleProgressFiles, BundleThatStaysIsRecordedAtTheNextCheckpoint) {
  const std::string bundle = path("in/0000abc6.mo0");
  ASSERT_TRUE(bundle_progress_begin(bundle, entry("0000abc6.mo0", 3, 50)).empty());
  bundle_progress_end(true);  // nothing was handled of it
  EXPECT_TRUE(bundle_progress_take().empty());
  ASSERT_TRUE(bundle_progress_begin(bundle, entry("0000abc6.mo0", 3, 50)).empty());
  bundle_progress_packet_done("00000001.pkt");
  bundle_progress_end(true);  // a later packet could not be read
  std::vector<BundleProgress> taken = bundle_progress_take();
  ASSERT_EQ(1u, taken.size());
  EXPECT_EQ(bundle, taken[0].bundle);
  EXPECT_EQ(3u, taken[0].size);
  EXPECT_EQ(50, taken[0].time);
  EXPECT_EQ(std::vector<std::string>{"00000001.pkt"}, taken[0].packets);
}

// A write that fails leaves the record that was there, never a part of the new one.
TEST_F(BundleProgressFiles, FailedWriteKeepsTheOldRecord) {
  const std::string bundle = path("in/0000abc6.mo0");
  record(bundle, 3, 50, {"00000001.pkt"});
  for (auto fault : {&FakePlatform::fail_write, &FakePlatform::fail_sync, &FakePlatform::fail_rename}) {
    FakePlatform fake;
    ScopedPlatform use(fake);
    fake.fail_nth(fake.*fault, 1, EIO);
    BundleProgress r;
    r.bundle = bundle;
    r.size = 3;
    r.time = 50;
    r.packets = {"00000001.pkt", "00000002.pkt"};
    bundle_progress_write(fake, r);
    EXPECT_EQ(EIO, r.error);
    EXPECT_EQ(1u, bundle_progress_begin(bundle, entry("0000abc6.mo0", 3, 50)).size());
    bundle_progress_end(true);
    EXPECT_EQ((std::vector<std::string>{"0000abc6.mo0.tossed"}), names("in"));
  }
}

TEST_F(BundleProgressFiles, RecordsWithoutTheirBundleAreRemoved) {
  write("in/0000abc6.mo0", "zip");
  for (const char* name : {"0000abc6.mo0.tossed", "0000abc7.mo0.tossed", "0000abc6.mo0.tossed.tw-tmp"})
    write(std::string("in/") + name, "x");
  const std::vector<std::string> records = {"0000abc6.mo0.tossed", "0000abc7.mo0.tossed", "0000abc6.mo0.tossed.tw-tmp"};
  for (const std::string& r : records) EXPECT_TRUE(is_bundle_progress_name(r.c_str())) << r;
  for (const char* other : {".tossed", "0000abc6.mo0.tossed.bad", "notes.tossed", "0000abc6.pkt.tossed"})
    EXPECT_FALSE(is_bundle_progress_name(other)) << other;
  bundle_progress_clean(path("in"), records, {entry("0000abc6.mo0", 3, 50)});
  EXPECT_EQ((std::vector<std::string>{"0000abc6.mo0", "0000abc6.mo0.tossed"}), names("in"));
  EXPECT_EQ(1u, logged("its bundle is gone").size());
}

}  // namespace
}  // namespace tw
