#include "driver/run_frame.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "driver/log.h"
#include "platform/fake_platform.h"
#include "toss/dupe_table.h"
#include "toss/inbound.h"
#include "toss/stats.h"

namespace tw {
namespace {

struct RunFrameTest : ::testing::Test {
  void SetUp() override {
    dir_ = ::testing::TempDir() + "frame-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_.data()));
    config_init(g_cfg);
    reset_process_flags();
    copy_bounded(g_cfg.create_pkt_dir, dir_);
    copy_bounded(g_cfg.packet_dir, dir_);
    copy_bounded(g_cfg.outbound, dir_);
    log_set_console(false);
    log_set_capture(&log_);
  }
  void TearDown() override {
    log_set_capture(nullptr);
    log_set_console(true);
    config_free(g_cfg);
    std::filesystem::remove_all(dir_);
  }
  void touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
  bool exists(const std::string& name) { return std::filesystem::exists(dir_ + "/" + name); }
  std::string dir_;
  std::vector<std::string> log_;
};

TEST_F(RunFrameTest, DeletesOnlyTemporaryPacketsOfAnEarlierRun) {
  touch("0000abcd.newpkt");
  touch("DEADBEEF.NEWPKT");
  touch("0000abcd_Normal_2_280_5_0.newpkt");  // closed: the outbound pass still has to pack it
  touch("0000abc.newpkt");
  touch("0000abcg.newpkt");
  touch("0000abcd.pkt");
  ASSERT_EQ(1, run_begin());
  EXPECT_EQ(0, run_end(0));
  EXPECT_FALSE(exists("0000abcd.newpkt"));
  EXPECT_FALSE(exists("DEADBEEF.NEWPKT"));
  EXPECT_TRUE(exists("0000abcd_Normal_2_280_5_0.newpkt"));
  EXPECT_TRUE(exists("0000abc.newpkt"));
  EXPECT_TRUE(exists("0000abcg.newpkt"));
  EXPECT_TRUE(exists("0000abcd.pkt"));
  EXPECT_EQ(2, std::count_if(log_.begin(), log_.end(),
                             [](const std::string& l) { return l.rfind("Deleting orphan tempfile ", 0) == 0; }));
}

TEST_F(RunFrameTest, UnreadablePacketDirectoryStopsTheJob) {
  copy_bounded(g_cfg.create_pkt_dir, dir_ + "/missing");
  EXPECT_EQ(0, run_begin());
  ASSERT_EQ(2u, log_.size());
  EXPECT_EQ("Failed to read directory \"" + dir_ + "/missing\"", log_[0]);
  EXPECT_EQ("Error: No such file or directory", log_[1]);
}

TEST_F(RunFrameTest, DayRollShiftsOncePerDayAndCountsTheRun) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  AreaEntry& area = g_cfg.areas.append();
  area.kind = AREA_ECHOMAIL;
  copy_bounded(area.tag, "ECHO");
  for (int i = 0; i < AREA_DAY_COUNT; ++i) area.day_messages[i] = static_cast<std::uint16_t>(i + 1);
  NodeEntry& node = g_cfg.nodes.append();
  node.echomail_in = 1;
  const std::int32_t day = static_cast<std::int32_t>(fake.clock / 86400);
  stats_day = day;

  ASSERT_EQ(1, run_begin());
  area.run_messages = 5;
  area.run_dupes = 2;
  EXPECT_EQ(1, run_end(1));  // same day: no shift
  EXPECT_EQ(6, area.day_messages[0]);
  EXPECT_EQ(2, area.day_messages[1]);
  EXPECT_EQ(5u, area.total_messages);
  EXPECT_EQ(2u, area.total_dupes);
  EXPECT_EQ(fake.clock, area.first_time);
  EXPECT_EQ(fake.clock, node.first_time);

  fake.clock += 3 * 86400;
  ASSERT_EQ(1, run_begin());
  EXPECT_EQ(0u, area.run_messages);
  EXPECT_EQ(1, run_end(1));  // three days later: three places
  const std::uint16_t want[AREA_DAY_COUNT] = {0, 0, 0, 6, 2, 3, 4, 5};
  for (int i = 0; i < AREA_DAY_COUNT; ++i) EXPECT_EQ(want[i], area.day_messages[i]) << i;
  EXPECT_EQ(day + 3, stats_day);

  fake.clock += 400 * 86400;  // a long pause only clears the eight days
  ASSERT_EQ(1, run_begin());
  EXPECT_EQ(1, run_end(1));
  for (int i = 0; i < AREA_DAY_COUNT; ++i) EXPECT_EQ(0, area.day_messages[i]) << i;

  area.day_messages[0] = 4;
  area.day_messages[1] = 9;
  fake.clock -= 5 * 86400;  // the clock went back: nothing moves, and the earlier day becomes the stored one
  ASSERT_EQ(1, run_begin());
  EXPECT_EQ(1, run_end(1));
  EXPECT_EQ(4, area.day_messages[0]);
  EXPECT_EQ(9, area.day_messages[1]);
  EXPECT_EQ(static_cast<std::int32_t>(fake.clock / 86400), stats_day);
}

TEST_F(RunFrameTest, AJobWithAnIoErrorIsNotDone) {
  AreaEntry& area = g_cfg.areas.append();
  ASSERT_EQ(1, run_begin());
  area.run_messages = 1;
  g_flags.io_error = 1;
  EXPECT_EQ(0, run_end(1));
  EXPECT_EQ(0u, area.total_messages);  // nothing counted, nothing saved
}

TEST_F(RunFrameTest, TossedFilesGoOnlyAfterADoneJobWithoutErrors) {
  const struct {
    const char* what;
    int done, io_error, out_of_memory;
    bool deleted;
  } cases[] = {
      {"done", 1, 0, 0, true},
      {"gave up", 0, 0, 0, false},
      {"I/O error during the job", 1, 1, 0, false},
      {"out of memory during the job", 1, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_process_flags();
    touch("0000000a.pkt");
    ASSERT_EQ(1, run_begin());
    deletion_queue_add(dir_ + "/0000000a.pkt");
    g_flags.io_error = c.io_error;
    g_flags.out_of_memory = c.out_of_memory;
    EXPECT_EQ(c.deleted ? 1 : 0, run_end(c.done));
    EXPECT_EQ(!c.deleted, exists("0000000a.pkt"));
  }
}

// A statistics, duplicate or configuration file that cannot be written fails the job, but must not keep the
// inbound: the repeat would toss the same mail again and again, with nothing gained.
TEST_F(RunFrameTest, AFileThatCannotBeWrittenAfterTheJobFailsItButTheInboundGoes) {
  const std::string missing = dir_ + "/missing/";
  const struct {
    const char* what;
    std::function<void()> set_up;
    std::string logged;
  } cases[] = {
      {"statistics", [&] { copy_bounded(g_cfg.stats_file, missing + "tarnwick.sts"); },
       "Unable to open " + missing + "tarnwick.sts for writing"},
      {"duplicates",
       [&] {
         g_cfg.dupe_mode = DUPE_BAD;
         copy_bounded(g_cfg.dupe_file, missing + "tarnwick.dup");
         ASSERT_EQ(1, dupe_init(DUPE_MIN_BUFFER_SIZE));
         const unsigned char key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
         ASSERT_EQ(1, dupe_add(key, sizeof key));
       },
       "Couldn't save dupe table to " + missing + "tarnwick.dup "},
      {"configuration",
       [&] {
         copy_bounded(g_cfg.config_path, missing + "tarnwick.cfg");
         g_cfg.changed = 1;
       },
       "Unable to read file " + missing + "tarnwick.cfg (error: No such file or directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config_free(g_cfg);
    config_init(g_cfg);
    copy_bounded(g_cfg.create_pkt_dir, dir_);
    copy_bounded(g_cfg.packet_dir, dir_);
    copy_bounded(g_cfg.outbound, dir_);
    log_.clear();
    c.set_up();
    touch("0000000a.pkt");
    ASSERT_EQ(1, run_begin());
    deletion_queue_add(dir_ + "/0000000a.pkt");
    EXPECT_EQ(0, run_end(1));
    dupe_free();
    EXPECT_FALSE(exists("0000000a.pkt"));
    EXPECT_EQ(1, std::count(log_.begin(), log_.end(), c.logged));
  }
}

}  // namespace
}  // namespace tw
