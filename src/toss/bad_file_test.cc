/*
 * Moves real files between directories under the fixture's own directory and reads them back to
 * see which content ended up under which name. A fake platform supplies the one error that is hard
 * to cause for real, a rename across file systems.
 */
#include "toss/bad_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "config/node_fixture.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

// Gives each test an inbound directory and a separate temporary one, so files can be set aside
// from inside the inbound as well as from elsewhere.
struct BadFileTest : NodeFixture {
  void SetUp() override {
    NodeFixture::SetUp();
    std::filesystem::create_directory(dir_ + "/in");
    std::filesystem::create_directory(dir_ + "/tmp");
    copy_bounded(g_cfg.inbound, dir_ + "/in");
  }
  void write(const std::string& name, const std::string& data) { std::ofstream(path(name), std::ios::binary) << data; }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// The contents tell the files apart. "first" takes the plain name, "second" gets ",1", and
// "fourth" finds both taken and gets ",2"; "third" differs in case and so starts a series of its
// own.
TEST_F(BadFileTest, MovesIntoTheInboundWithoutReplacingEarlierBadFiles) {
  write("in/00001234.mo1", "first");
  write("tmp/00001234.mo1", "second");
  write("tmp/00001234.MO1", "third");  // names differ only in case: still its own file
  ASSERT_EQ(1, bad_file(path("in/00001234.mo1")));
  ASSERT_EQ(1, bad_file(path("tmp/00001234.mo1")));
  ASSERT_EQ(1, bad_file(path("tmp/00001234.MO1")));
  write("tmp/00001234.mo1", "fourth");
  ASSERT_EQ(1, bad_file(path("tmp/00001234.mo1")));
  EXPECT_EQ("first", read("in/00001234.mo1.bad"));
  EXPECT_EQ("second", read("in/00001234.mo1.bad,1"));
  EXPECT_EQ("third", read("in/00001234.MO1.bad"));
  EXPECT_EQ("fourth", read("in/00001234.mo1.bad,2"));
  EXPECT_FALSE(std::filesystem::exists(path("tmp/00001234.mo1")));
  EXPECT_EQ("Renaming " + path("tmp/00001234.mo1") + " to .bad", log_.back());
}

// The 120-character name comes through whole with ".bad" after it.
TEST_F(BadFileTest, LongNamesAreNeverCut) {
  const std::string name(120, 'n');
  write("tmp/" + name, "x");
  ASSERT_EQ(1, bad_file(path("tmp/" + name)));
  EXPECT_EQ("x", read("in/" + name + ".bad"));
}

TEST_F(BadFileTest, CopiesAcrossFileSystems) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  write("tmp/0000abcd.pkt", "packet");
  // Only the first rename fails, with EXDEV, which forces the copy; the original must be gone
  // afterwards.
  fake.fail_nth(fake.fail_rename, 1, EXDEV);
  ASSERT_EQ(1, bad_file(path("tmp/0000abcd.pkt")));
  EXPECT_EQ("packet", read("in/0000abcd.pkt.bad"));
  EXPECT_FALSE(std::filesystem::exists(path("tmp/0000abcd.pkt")));
}

TEST_F(BadFileTest, FailureLeavesTheFileAndSaysWhy) {
  // The inbound points to a directory that does not exist, so the rename fails with something
  // other than EEXIST and no further names are tried.
  copy_bounded(g_cfg.inbound, path("missing"));
  write("tmp/0000abcd.pkt", "packet");
  EXPECT_EQ(0, bad_file(path("tmp/0000abcd.pkt")));
  EXPECT_EQ("packet", read("tmp/0000abcd.pkt"));
  // The notice about the renaming comes first, then the failure with both paths, then the system's
  // reason.
  ASSERT_EQ(3u, log_.size());
  EXPECT_EQ("Failed to move " + path("tmp/0000abcd.pkt") + " to " + path("missing/0000abcd.pkt.bad"), log_[1]);
  EXPECT_EQ("Error: No such file or directory", log_[2]);
}

}  // namespace
}  // namespace tw
