#include "driver/driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/process_state.h"
#include "base/temp_dir_fixture.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

struct LockTest : TempDirTest {
  void SetUp() override {
    TempDirTest::SetUp();
    cfg_ = dir_ + "/tarnwick.cfg";
    reset_process_flags();
  }
  std::string cfg_;
};

// The waiting line comes every ten seconds; the run goes on as soon as the busy file is gone, not at the next
// ten seconds.
TEST_F(LockTest, WaitsWhileTheBusyFileExistsThenTakesIt) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  std::ofstream(cfg_ + ".busy");
  fake.on_sleep = [&](unsigned) {
    if (fake.total_slept_ms == 25000) std::filesystem::remove(cfg_ + ".busy");
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, config_lock(cfg_));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(25000u, fake.total_slept_ms);
  const std::string line = "Configuration file " + cfg_ + " is already in use (busy file " + cfg_ +
                           ".busy, UNLOCK removes it), waiting 10 seconds...\n";
  EXPECT_EQ(line + line + line, out);
  EXPECT_TRUE(std::filesystem::exists(cfg_ + ".busy"));
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A run's busy file names its process and host; one whose process is gone from this host is taken over at once.
// LOCK's (empty), a mailer-style one, one of a run still going or of another host make the run wait.
TEST_F(LockTest, BusyFileOfAGoneProcessIsTakenOverAndNoOtherOne) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  fake.gone_processes = {777};
  const struct {
    const char* text;
    bool taken;
  } cases[] = {
      {"tarnwick 777 fakehost\n", true},   // killed
      {"tarnwick 4242 fakehost\n", true},  // our own id: the process that made it is gone
      {"", false},                         // LOCK's
      {"tarnwick 778 fakehost\n", false},  // still running
      {"tarnwick 777 otherhost\n", false},
      {"777\n", false},
      {"tarnwick 777 fakehost", false},  // cut short: not a whole stamp
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    reset_process_flags();
    fake.total_slept_ms = 0;
    std::ofstream(cfg_ + ".busy", std::ios::binary) << c.text;
    fake.on_sleep = [](unsigned) { g_flags.user_break = 1; };
    std::string note;
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.taken ? 1 : 0, config_lock(cfg_, true, &note));
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.taken) {
      const std::string line = "Removed stale busy file " + cfg_ + ".busy left by process " +
                               std::string(c.text).substr(9, std::string(c.text).find(' ', 9) - 9);
      EXPECT_EQ(line + "\n", out);
      EXPECT_EQ(line, note);
      EXPECT_EQ(0u, fake.total_slept_ms);
      EXPECT_EQ("tarnwick 4242 fakehost\n", read_text(cfg_ + ".busy"));
    } else {
      EXPECT_EQ(100u, fake.total_slept_ms);  // the break is seen after the first short step
      EXPECT_EQ("", note);
      EXPECT_EQ(c.text, read_text(cfg_ + ".busy"));
    }
    std::filesystem::remove(cfg_ + ".busy");
  }
  // LOCK's own busy file holds nothing, so no run takes it for stale.
  EXPECT_EQ(1, config_lock(cfg_, false));
  EXPECT_EQ("", read_text(cfg_ + ".busy"));
  std::vector<std::string> left;  // nothing moved aside is left behind
  for (const auto& e : std::filesystem::directory_iterator(dir_)) left.push_back(e.path().filename());
  EXPECT_EQ(std::vector<std::string>{"tarnwick.cfg.busy"}, left);
}

TEST_F(LockTest, UserBreakGivesUpTheWait) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  std::ofstream(cfg_ + ".busy");
  fake.on_sleep = [](unsigned) { g_flags.user_break = 1; };
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, config_lock(cfg_));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(100u, fake.total_slept_ms);
  EXPECT_TRUE(std::filesystem::exists(cfg_ + ".busy"));  // someone else's: left alone
}

TEST_F(LockTest, UncreatableBusyFileFails) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, config_lock(dir_ + "/missing/tarnwick.cfg"));
  EXPECT_EQ("Failed to create lock file " + dir_ + "/missing/tarnwick.cfg.busy\n",
            testing::internal::GetCapturedStdout());
}

TEST(ResolveConfigPath, EnvironmentThenDefaultAndAlwaysAbsolute) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  const std::string cwd = fake.current_dir();
  EXPECT_EQ("/etc/x.cfg", resolve_config_path("/etc/x.cfg"));
  EXPECT_EQ(cwd + "/rel.cfg", resolve_config_path("rel.cfg"));
  fake.env["TWCONFIGFILE"] = "/srv/fido/tw.cfg";
  EXPECT_EQ("/srv/fido/tw.cfg", resolve_config_path(nullptr));
  EXPECT_EQ("/other.cfg", resolve_config_path("/other.cfg"));  // SETTINGS replaces it
}

}  // namespace
}  // namespace tw
