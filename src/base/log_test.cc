/*
 * Drives the logger through its public calls and compares the log file, the captured lines or
 * stdout with exact expected text. The logger keeps its file, level source, console switch and
 * capture list in globals, so the fixture installs its own settings before each test and puts them
 * back afterwards. Tests that check stamps install a fake platform and set its clock by hand.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/scoped_tz_fixture.h"
#include "base/temp_dir_fixture.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

struct LogTest : TempDirTest {
  void SetUp() override {
    TempDirTest::SetUp();
    // The logger keeps this pointer and reads level_ at every call, so a test changes the
    // threshold by plain assignment. TearDown must put the old source back before the fixture, and
    // level_ with it, is destroyed.
    previous_level_ = log_set_level_source(&level_);
    log_set_console(false);
  }
  void TearDown() override {
    log_close();
    log_set_level_source(previous_level_);
    log_set_console(true);
    TempDirTest::TearDown();
  }
  std::string contents() {
    std::ifstream in(dir_ + "/t.log", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The log stamps lines in local time, while the expected texts are written in UTC.
  ScopedTz utc_{"UTC"};
  std::int32_t level_ = 3;
  const std::int32_t* previous_level_ = nullptr;
};

TEST_F(LogTest, LinesCarryLetterAndStampAndRunsAppend) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  fake.clock = 1112745600 + 3 * 3600 + 4 * 60 + 5;  // 6 Apr 2005 03:04:05 UTC
  { std::ofstream(dir_ + "/t.log") << "earlier run\n"; }
  ASSERT_EQ(1, log_open(dir_ + "/t.log"));
  log_message(1, LOG_COMMAND, "Unknown area %s", "ECHO");
  log_message(3, LOG_GENERAL, "level %d", 3);
  log_message(4, LOG_GENERAL, "not written");
  const char* empty = "";
  // The empty format goes through a variable because a literal "" can draw a compiler warning for
  // a printf-like function.
  log_message(1, LOG_ERROR, empty);  // a bare line feed on the console, nothing in the file
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and would swallow the b.
  log_message(1, LOG_TRAFFIC, "ctl %s",
              "a\x01"
              "b\tc");
  EXPECT_EQ(
      "earlier run\n"
      "? 06-Apr-05 03:04:05 Unknown area ECHO\n"
      "- 06-Apr-05 03:04:05 level 3\n"
      "= 06-Apr-05 03:04:05 ctl a?b?c\n",
      contents());
}

TEST_F(LogTest, FileTakesAtMost1023CharactersOfAMessageTheConsoleAll) {
  ASSERT_EQ(1, log_open(dir_ + "/t.log"));
  // The b is character 1,023, the last one the file takes; the c is the first one cut.
  const std::string text = std::string(1022, 'a') + "bc" + std::string(500, 'd');
  log_set_console(true);
  testing::internal::CaptureStdout();
  log_message(1, LOG_GENERAL, "%s", text.c_str());
  EXPECT_EQ(text + "\n", testing::internal::GetCapturedStdout());
  log_set_console(false);
  const std::string file = contents();
  // substr throws when its start lies past the end, so a short file must stop the test here.
  ASSERT_GT(file.size(), 21u);
  EXPECT_EQ(std::string(1022, 'a') + "b\n", file.substr(21));  // after "- dd-Mon-yy hh:mm:ss "
}

TEST_F(LogTest, ThresholdAndCapture) {
  std::vector<std::string> lines;
  log_set_capture(&lines);
  // A level 0 message first logs a warning at level 6, so the threshold must be at least 6 for the
  // warning to be captured, ahead of "zero".
  level_ = 6;
  log_message(0, LOG_GENERAL, "zero");
  level_ = 2;
  log_message(3, LOG_GENERAL, "hidden");
  log_message(2, LOG_GENERAL, "shown");
  // The logger holds a bare pointer to lines, so it must be dropped before lines goes out of
  // scope.
  log_set_capture(nullptr);
  EXPECT_EQ((std::vector<std::string>{"*** Warning: Loglevel is 0!!! ***", "zero", "shown"}), lines);
}

TEST_F(LogTest, HeldLinesAreWrittenOnReleaseWithTheTimeTheyWereLogged) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  fake.clock = 1112745600;  // 6 Apr 2005 00:00:00 UTC
  ASSERT_EQ(1, log_open(dir_ + "/t.log"));
  std::vector<HeldLogLine> held;
  log_hold(&held);
  log_message(1, LOG_TRAFFIC, "Packing %s", "a");
  log_message(6, LOG_DEBUG, "filtered as always");
  // The clock moves between the two held lines, so a stamp taken at release instead of at logging
  // would show up as 00:01:01 on the first.
  fake.clock += 61;
  log_message(1, LOG_ERROR, "Packer failed: %lu", 1ul);
  log_hold(nullptr);
  log_message(1, LOG_GENERAL, "not held");
  // Ending the hold writes nothing by itself: the held lines reach the file only at log_release,
  // after this later one.
  EXPECT_EQ("- 06-Apr-05 00:01:01 not held\n", contents());
  log_release(held);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(
      "- 06-Apr-05 00:01:01 not held\n"
      "= 06-Apr-05 00:00:00 Packing a\n"
      "% 06-Apr-05 00:01:01 Packer failed: 1\n",
      contents());
}

// log_open prints its reason straight to stdout, so the message appears even though SetUp has
// switched the console echo off.
TEST_F(LogTest, OpenFailureIsReportedOnTheConsole) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, log_open(dir_ + "/missing/t.log"));
  EXPECT_EQ("Failed to open logfile " + dir_ + "/missing/t.log\nError: No such file or directory\n",
            testing::internal::GetCapturedStdout());
}

}  // namespace
}  // namespace tw
