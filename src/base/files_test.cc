/*
 * Exercises the file helpers on real files in a temporary directory, with expected results read
 * back through the standard library rather than the helpers under test. Failure cases install a
 * FakePlatform through ScopedPlatform and make the first write or sync fail, then check the return
 * value and what is left on the disk. The fixture resets the process flags before each test, since
 * a failed copy sets them.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process_state.h"
#include "base/temp_dir_fixture.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

// "a?c" fails on "ac" because '?' uses up the 'c' and nothing is left for the last pattern
// character. The empty pattern matches only the empty text.
TEST(WildcardMatch, StarEndsTheComparison) {
  const struct {
    const char* pattern;
    const char* text;
    int want;
  } cases[] = {
      {"?", "", 0},          {"", "", 1},        {"", "a", 0},          {"AB", "abc", 0},
      {"a?c*", "ABCDEF", 1}, {"a*", "Apple", 1}, {"*", "", 1},          {"*x", "anything", 1},
      {"abc", "ABC", 1},     {"a?c", "ac", 0},   {"*.PKT", "x.zip", 1},  // a star matches whatever follows
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, wildcard_match(c.pattern, c.text)) << c.pattern << " " << c.text;
}

struct FilesTest : TempDirTest {
  void SetUp() override {
    TempDirTest::SetUp();
    reset_process_flags();
  }
  void TearDown() override {
    // Gives the owner full access again, so that the directory can be cleaned up whatever a test
    // did to its permissions.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    TempDirTest::TearDown();
  }
  std::string path(const std::string& name) { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& data) { std::ofstream(path(name), std::ios::binary) << data; }
  std::string read(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(FilesTest, ListingKeepsSizesAndFilters) {
  write("a.pkt", "12345");
  write("b.zip", "1");
  List<DirEntry> all, pkts;
  ASSERT_EQ(1, dir_list(dir_, nullptr, all));
  EXPECT_EQ(4u, all.size());  // ".", "..", and the two files
  ASSERT_EQ(1, dir_list(
                   dir_,
                   [](const char* n) {
                     // The star accepts every name, so the suffix decides. The size test must come
                     // before substr: for "." the subtraction 1 - 4 would wrap around and substr
                     // would throw.
                     return wildcard_match("*", n) && std::string(n).size() > 4 &&
                            std::string(n).substr(std::string(n).size() - 4) == ".pkt";
                   },
                   pkts));
  ASSERT_EQ(1u, pkts.size());
  EXPECT_STREQ("a.pkt", pkts.first()->name);
  EXPECT_EQ(5u, pkts.first()->size);
  EXPECT_EQ(0, dir_list(path("missing"), nullptr, all));
}

TEST_F(FilesTest, MoveOntoAnExistingFileReplacesItAndCopyFailureLeavesNoTarget) {
  write("src", "new");
  // Longer than the new content, so any old bytes left behind the three new ones would show.
  write("dst", "old and longer");
  ASSERT_EQ(1, file_move(path("src"), path("dst")));
  EXPECT_EQ("new", read("dst"));
  EXPECT_FALSE(std::filesystem::exists(path("src")));

  write("src2", std::string(12000, 'q'));
  FakePlatform fake;
  ScopedPlatform use(fake);
  // Only the first write fails; the code given here must come back in g_flags.io_error_code.
  fake.fail_nth(fake.fail_write, 1, ENOSPC);
  EXPECT_EQ(0, file_copy(path("src2"), path("copy")));
  EXPECT_EQ(1, g_flags.io_error);
  EXPECT_EQ(ENOSPC, g_flags.io_error_code);
  EXPECT_FALSE(std::filesystem::exists(path("copy")));
}

TEST_F(FilesTest, ExistsTakesWildcards) {
  write("0000abcd.pkt", "");
  EXPECT_EQ(1, file_exists(path("0000abcd.pkt")));
  EXPECT_EQ(1, file_exists(path("*.PKT")));
  // Fails at index 9, where 'z' meets the 'p' of "pkt".
  EXPECT_EQ(0, file_exists(path("0000abcd.zi?")));
  EXPECT_EQ(1, file_exists(path("*.zip")));  // a star ends the comparison
}

TEST_F(FilesTest, CommandsRunInTheirDirectoryWithTheirExitCode) {
  std::filesystem::create_directory(path("sub"));
  EXPECT_EQ(0, run_command_in(path("sub"), "echo hi > here.txt"));
  EXPECT_EQ("hi\n", read("sub/here.txt"));
  EXPECT_EQ(1, run_command("exit 1"));
  // The shell kills itself, so there is no exit code of its own to return.
  EXPECT_EQ(255, run_command("kill -9 $$"));
  EXPECT_EQ(-1, run_command_in(path("missing"), "true"));
  // The apostrophe would open a quoted stretch in the shell if shell_quote did not wrap the name.
  // The newline that ls adds is erased before the comparison.
  EXPECT_EQ("file's name", [&] {
    write("file's name", "");
    EXPECT_EQ(0, run_command_in(dir_, "ls " + shell_quote("file's name") + " > out.txt"));
    std::string s = read("out.txt");
    s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
    return s;
  }());
}

TEST_F(FilesTest, ReplaceKeepsTheOldFileWhenAWriteFails) {
  write("cfg", "old");
  FakePlatform fake;
  ScopedPlatform use(fake);
  // The sync comes after the data is written and before the rename, so the failure strikes while
  // the old file is still in place. Only the first sync fails, which lets the second file_replace
  // go through.
  fake.fail_nth(fake.fail_sync, 1, EIO);
  EXPECT_EQ(0, file_replace(path("cfg"), "new"));
  EXPECT_EQ("old", read("cfg"));
  EXPECT_FALSE(std::filesystem::exists(path("cfg.tw-tmp")));
  EXPECT_EQ(1, file_replace(path("cfg"), "new"));
  EXPECT_EQ("new", read("cfg"));
}

}  // namespace
}  // namespace tw
