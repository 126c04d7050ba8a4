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

TEST_F(LockTest, WaitsWhileTheBusyFileExistsThenTakesIt) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  std::ofstream(cfg_ + ".busy");
  int waits = 0;
  fake.on_sleep = [&](unsigned) {
    if (++waits == 3) std::filesystem::remove(cfg_ + ".busy");
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, config_lock(cfg_));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(30000u, fake.total_slept_ms);
  const std::string line = "Configuration file " + cfg_ + " is already in use, waiting 10 seconds...\n";
  EXPECT_EQ(line + line + line, out);
  EXPECT_TRUE(std::filesystem::exists(cfg_ + ".busy"));
}

TEST_F(LockTest, UserBreakGivesUpTheWait) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  std::ofstream(cfg_ + ".busy");
  fake.on_sleep = [](unsigned) { g_flags.user_break = 1; };
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, config_lock(cfg_));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(10000u, fake.total_slept_ms);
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
