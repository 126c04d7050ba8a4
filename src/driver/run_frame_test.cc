#include "driver/run_frame.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/deletion_queue.h"
#include "base/log.h"
#include "base/patterns.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "config/config_check.h"
#include "config/config_reader.h"
#include "config/node_fixture.h"
#include "mb/messagebase.h"
#include "message/message.h"
#include "nodelist/nodelist.h"
#include "nodelist/twnl_index_fixture.h"
#include "outbound/packet_writer_fixture.h"
#include "platform/fake_platform.h"
#include "toss/dispatch.h"
#include "toss/dupe_table.h"
#include "toss/echomail_fixture.h"
#include "toss/stats.h"

namespace tw {
namespace {

struct RunFrameTest : NodeFixture {
  void SetUp() override {
    NodeFixture::SetUp();
    copy_bounded(g_cfg.create_pkt_dir, dir_);
    copy_bounded(g_cfg.packet_dir, dir_);
    copy_bounded(g_cfg.outbound, dir_);
  }
  void touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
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

// Tossed JAM messages wait in memory until the job ends; when they cannot be stored then, the job is not done:
// the inbound that holds them stays, and their duplicate keys are neither saved nor journaled, so the next run
// stores them. A toss ends with its last checkpoint, any other job without.
TEST_F(RunFrameTest, JamMessagesThatCannotBeStoredAtTheEndKeepTheInbound) {
  AkaEntry& aka = g_cfg.akas.append();
  aka.address = {2, 280, 1, 0};
  AreaEntry& area = g_cfg.areas.append();
  copy_bounded(area.tag, "TEST.ECHO");
  area.kind = AREA_ECHOMAIL;
  area.aka = &aka;
  area.format = mb_find_format("JAM");
  g_cfg.dupe_mode = DUPE_BAD;
  copy_bounded(g_cfg.dupe_file, dir_ + "/tarnwick.dup");
  mb_mark_in_use(g_cfg);
  for (const int tossing : {0, 1}) {
    SCOPED_TRACE(tossing);
    const std::string base = "echo" + std::to_string(tossing);
    copy_bounded(area.path, dir_ + "/" + base);
    reset_process_flags();
    g_flags.tossing = tossing;
    log_.clear();
    ASSERT_EQ(1, dupe_init(DUPE_MIN_BUFFER_SIZE));
    const unsigned char key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(1, dupe_add(key, sizeof key));
    FakePlatform fake;
    ScopedPlatform use(fake);
    touch("0000000a.pkt");
    ASSERT_EQ(1, run_begin());
    deletion_queue_add(dir_ + "/0000000a.pkt");
    MailMessagePtr m = msg_new();
    copy_bounded(m->area, "TEST.ECHO");
    copy_bounded(m->subject, "waits");
    ASSERT_EQ(1, msg_add_line(*m, "Hi\r"));
    ASSERT_TRUE(area.format->import_message(*m, area).ok());  // creates the base, stores nothing yet
    for (int fd = 0; fd < 1024; ++fd) fake.foreign_locks.insert({fd, 0});
    EXPECT_EQ(0, run_end(1));
    EXPECT_TRUE(exists("0000000a.pkt"));
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      EXPECT_FALSE(e.path().filename().string().starts_with("tarnwick.dup")) << e.path();
    EXPECT_EQ(0u, std::filesystem::file_size(dir_ + "/" + base + ".jdx"));
    EXPECT_EQ(1, std::count(log_.begin(), log_.end(),
                            "Timeout when trying to lock JAM messagebase \"" + dir_ + "/" + base + "\""));
    dupe_free();
  }
  mb_clear_in_use();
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

// The frame as the subsystems meet it: packets closed at the end, the nodelist opened for the job, and a
// configuration changed by the toss written back.
// The final flush happens while the run frame closes the packets: the job must still count as failed, so that
// the inbound files it tossed are kept and tossed again.
TEST_F(PacketWriterTest, FailureAtTheRunsEndMakesTheJobNotDone) {
  AreaEntry& area = g_cfg.areas.append();
  area.kind = AREA_ECHOMAIL;
  copy_bounded(area.tag, "ECHO");
  ASSERT_EQ(1, run_begin());
  area.run_messages = 1;
  m_->flavour = FLAVOUR_NORMAL;
  ASSERT_TRUE(write_netmail(*m_, {2, 5030, 1, 0}, *aka_).ok());
  fake_.fail_nth(fake_.fail_write, 1, EIO);
  EXPECT_EQ(0, run_end(1));
  EXPECT_EQ(1, g_flags.io_error);
  EXPECT_EQ(0u, area.total_messages);  // the run was not counted as done
  ASSERT_EQ(1u, files().size());
  EXPECT_TRUE(is_orphan_temp_packet(files()[0].c_str()));
}

TEST_F(TwnlIndex, RunFrameOpensTheIndexForRegionAndHubPatterns) {
  g_cfg.nodelist_format = nodelist_find_format("TWNL");
  copy_bounded(g_cfg.create_pkt_dir, dir_);
  std::vector<std::string> log;
  log_set_capture(&log);
  EXPECT_EQ(0, run_begin());  // no index yet: no job runs
  EXPECT_EQ(std::vector<std::string>{"Failed to open nodelist index"}, log);

  write_index(MAGIC + group_name("nodelist.003") + rec(2, 280, 5, 0, 24, 100, 0) + end_rec(2, 280, 5, 0, 24, 100));
  ASSERT_EQ(1, run_begin());
  NodelistPattern region24, region25, hub100;
  ASSERT_EQ(1, pattern_parse("REGION 2:24", region24));
  ASSERT_EQ(1, pattern_parse("REGION 2:25", region25));
  ASSERT_EQ(1, pattern_parse("HUB 2:280/100", hub100));
  EXPECT_EQ(1, pattern_match(region24, {2, 280, 5, 3}));  // a point is asked about with point 0
  EXPECT_EQ(0, pattern_match(region25, {2, 280, 5, 0}));
  EXPECT_EQ(1, pattern_match(hub100, {2, 280, 5, 0}));
  EXPECT_EQ(0, pattern_match(hub100, {2, 280, 6, 0}));  // not listed
  EXPECT_EQ(0, run_end(0));
  EXPECT_EQ(0, pattern_match(region24, {2, 280, 5, 0}));  // closed with the job
  log_set_capture(nullptr);
  g_cfg.nodelist_format = nullptr;
  copy_bounded(g_cfg.create_pkt_dir, "");
}

// The run frame writes the new area into the configuration file at the end of the job.
TEST_F(AutoAddTest, AddedAreaIsWrittenToTheConfigurationFile) {
  const std::string text = "AKA 2:5020/1\nINBOUND " + path("in") + "\nOUTBOUND " + path("out") +
                           "\nNODE 2:5020/10 \"\" \"\" AUTOADD\nDEFAULTGROUP A\nNODE 2:5020/20 \"\" \"\"\n"
                           "AREAFIXINFO \"\" \"A\" \"\" \"A\"\n; templates\nAREA BAD 2:5020/1 MSG " +
                           path("bad") + "\nAREA DEFAULT 2:5020/1 MSG " + path("%l") + "\n";
  write("tw.cfg", text);
  config_init(g_cfg);
  int code = 0;
  long line = 0;
  std::string why;
  ASSERT_EQ(1, config_read(path("tw.cfg"), g_cfg, code, line, why)) << why;
  ASSERT_EQ(1, config_check(g_cfg, why)) << why;  // the packet directories follow the outbound
  mb_mark_in_use(g_cfg);
  g_flags.tossing = 1;
  ASSERT_EQ(1, run_begin());
  MailMessagePtr m = echo_from(addr(2, 5020, 10), "NEW.ECHO", {});
  ASSERT_EQ(1, HandleMessage(*m));
  EXPECT_EQ(1, run_end(1));
  mb_clear_in_use();
  EXPECT_EQ(text + "\nAREA \"NEW.ECHO\" 2:5020/1.0 MSG \"" + path("new_echo") +
                "\"\nEXPORT %2:5020/10.0 2:5020/20.0\nGROUP A\n",
            read("tw.cfg"));
  EXPECT_EQ(0, g_cfg.changed);
  EXPECT_EQ(1u, stored_headers("new_echo").size());
}

}  // namespace
}  // namespace tw
