// twnlcomp as a sysop runs it: compile a nodelist and a pointlist into the nodelist directory, then read the
// index back through the reader that Tarnwick uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "config/config.h"
#include "e2e_util.h"
#include "nodelist/twnl_index.h"

namespace tw_e2e {
namespace {

using ::testing::HasSubstr;

// Runs the nodelist compiler as a separate process and checks its exit code, its output and the
// index it writes. A test first calls twnlcomp(), then open_index(), and then asks the reader
// about single addresses. The compiler's output is kept in two files that each run overwrites, so
// out() and err() speak only of the latest run. The reader works inside the test process through a
// global path and an open index, which TearDown() resets.
struct TwnlcompEndToEnd : NodeDir {
  void SetUp() override {
    NodeDir::SetUp();
    copy_from(TW_TEST_DATA "/nodelist");
  }
  void TearDown() override {
    // The index is closed and the global path cleared before the directory goes, so that the next
    // test does not start with this one's index.
    tw::twnl_close();
    tw::copy_bounded(tw::g_cfg.nodelist_path, "");
    NodeDir::TearDown();
  }
  // Runs twnlcomp in the node directory; its output goes to out.txt and err.txt.
  int twnlcomp(const std::string& args) {
    const std::string cmd = "cd '" + dir_ + "' && " TWNLCOMP_BIN " " + args + " >out.txt 2>err.txt";
    const int status = std::system(cmd.c_str());
    // A compiler ended by a signal gives -1, which matches none of the expected exit codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out() const { return read_file(path("out.txt")); }
  std::string err() const { return read_file(path("err.txt")); }
  int open_index() {
    tw::copy_bounded(tw::g_cfg.nodelist_path, dir_);
    char error[256] = "";
    const int ok = tw::twnl_open(error, sizeof error);
    // Kept in a member so that a failed assertion can print why the index did not open.
    error_ = error;
    return ok;
  }
  std::string error_;
};

TEST_F(TwnlcompEndToEnd, CompiledNodelistAnswersRegionHubAndPoints) {
  ASSERT_EQ(0, twnlcomp("-o '" + dir_ + "' '" + dir_ + "/nodelist.003' '" + dir_ + "/points24.003'")) << err();
  EXPECT_EQ("nodelist.003:17: unknown keyword \"Hoast\"; line skipped\n", err());
  EXPECT_THAT(out(), HasSubstr("18 nodes and 3 points from 2 files, 1 bad line skipped"));

  const std::string index = read_file(path("twnodelist.index"));
  ASSERT_GT(index.size(), 4u + 100u);
  EXPECT_EQ("TNL1", index.substr(0, 4));
  // Thirteen bytes are the twelve characters of the name and its NUL. The files were given with
  // full paths, yet only the name inside the directory is stored.
  EXPECT_EQ(std::string("nodelist.003") + '\0', index.substr(4, 13));  // names relative to the directory
  EXPECT_NE(std::string::npos, index.find(std::string("points24.003") + '\0'));

  ASSERT_EQ(1, open_index()) << error_;
  // For region and hub, 0 means the node is listed but has none, while -1 means the address was
  // not found. A point gives the values of its boss: 2:280/101.2 has region 24 and hub 100, like
  // 2:280/101. Zone 0 is no wildcard, so 0:280/101 is a miss.
  const struct {
    tw::NodeAddr address;
    int exists;
    long region;
    long hub;
  } cases[] = {
      {{2, 280, 101, 0}, 1, 24, 100}, {{2, 280, 104, 0}, 1, 24, 100},  // a Down node is still listed
      {{2, 280, 201, 0}, 1, 24, 200}, {{2, 280, 1, 0}, 1, 24, 0},      //
      {{2, 281, 5, 0}, 1, 24, 0},     {{2, 2, 20, 0}, 1, 0, 0},        //
      {{1, 123, 4, 0}, 1, 10, 0},     {{2, 24, 0, 0}, 1, 24, 0},       //
      {{2, 280, 101, 2}, 1, 24, 100}, {{2, 281, 5, 7}, 1, 24, 0},      // points, from the pointlist
      {{2, 280, 202, 0}, 0, -1, -1},                                   // the misspelt line
      {{2, 280, 101, 3}, 0, -1, -1},  {{0, 280, 101, 0}, 0, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tw::node_to_string(c.address));
    EXPECT_EQ(c.exists, tw::twnl_node_exists(c.address));
    EXPECT_EQ(c.region, tw::twnl_region_of(c.address));
    EXPECT_EQ(c.hub, tw::twnl_hub_of(c.address));
  }
  // The last row is a miss, so the latest lookup before this check was a failed one. Keep such a
  // row at the end.
  EXPECT_STREQ("Node not found", tw::nlindex_error_text());
}

TEST_F(TwnlcompEndToEnd, RunInsideTheDirectoryWithRelativeNames) {
  ASSERT_EQ(0, twnlcomp("nodelist.003")) << err();
  ASSERT_EQ(1, open_index()) << error_;
  EXPECT_EQ(1, tw::twnl_node_exists({2, 280, 100, 0}));
  EXPECT_EQ(0, tw::twnl_node_exists({2, 280, 101, 1}));  // the pointlist was not given
}

TEST_F(TwnlcompEndToEnd, FailuresLeaveTheOldIndexAndSayWhy) {
  write_file(path("twnodelist.index"), "old index");
  write_file(path("other/nodelist.004"), "Zone,2\r\n");
  // Exit code 2 stands for a bad command line and 1 for a failure while working on the files. In
  // the row with nodelist.999 the first file is good, so the old index must survive even when the
  // failure comes late.
  const struct {
    std::string args;
    int code;
    const char* message;
  } cases[] = {
      {"", 2, "Usage: twnlcomp [-o <nodelist dir>] [-z <zone>] <nodelist file> [more files...]"},
      {"-o .", 2, "twnlcomp: no nodelist file given"},
      {"-o", 2, "twnlcomp: -o needs a value"},
      {"-z 0 nodelist.003", 2, "twnlcomp: bad zone \"0\""},
      {"-x nodelist.003", 2, "twnlcomp: unknown option -x"},
      {"nodelist.003 nodelist.999", 1, "twnlcomp: Failed to open nodelist.999: No such file or directory"},
      {"-o other nodelist.003", 1, "twnlcomp: nodelist.003 is not inside the nodelist directory other"},
      {"-o missing missing/nodelist.003", 1, "twnlcomp: Failed to open missing/nodelist.003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(c.code, twnlcomp(c.args));
    EXPECT_THAT(err(), HasSubstr(c.message));
    EXPECT_EQ("old index", read_file(path("twnodelist.index")));
  }
  // An index that cannot be replaced (here a directory of that name, which even root cannot rename over).
  write_file(path("ro/nodelist.003"), "Zone,2\r\n");
  std::filesystem::create_directories(path("ro/twnodelist.index/keep"));
  EXPECT_EQ(1, twnlcomp("-o ro ro/nodelist.003"));
  EXPECT_THAT(err(), HasSubstr("twnlcomp: failed to write ro/twnodelist.index: "));
  EXPECT_TRUE(exists(path("ro/twnodelist.index/keep")));
  // The new index is written under a temporary name and then renamed, so a failed rename must also
  // remove that temporary file.
  EXPECT_FALSE(exists(path("ro/twnodelist.index.tw-tmp")));

  // Help that was asked for goes to standard output with code 0; the same usage text after an
  // empty command line goes to standard error with code 2.
  EXPECT_EQ(0, twnlcomp("-h"));
  EXPECT_THAT(out(), HasSubstr("Usage: twnlcomp"));
}

TEST_F(TwnlcompEndToEnd, SegmentWithoutZoneLineTakesTheZoneOption) {
  // An empty first field marks an ordinary node, which belongs to the Host line above it. With
  // zone 2 from the option, the second line becomes 2:280/5.
  write_file(path("net280.seg"), "Host,280,Net\r\n,5,Node\r\n");
  ASSERT_EQ(0, twnlcomp("-z 2 net280.seg")) << err();
  EXPECT_EQ("", err());
  ASSERT_EQ(1, open_index()) << error_;
  EXPECT_EQ(1, tw::twnl_node_exists({2, 280, 5, 0}));
}

}  // namespace
}  // namespace tw_e2e
