/*
 * Tests the note that a checkpoint leaves for a later run, first as text and then in use. The
 * codec tests encode and decode in memory. The recovery tests lay out the files of a killed toss,
 * write the note as process 777, then switch the fake platform to process 4242 and run the
 * recovery. It returns nothing, so they judge it by the files and the log.
 */
#include "toss/checkpoint_intent.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "base/run_state.h"
#include "platform/fake_platform.h"
#include "toss/toss_test_util.h"

namespace tw {
namespace {

// Puts into the names what a format of plain lines and words would trip over: spaces, a percent
// sign, a tab and a newline. The journal records hold a zero byte as well.
CheckpointIntent sample() {
  CheckpointIntent n;
  n.pid = 777;
  n.host = "fake host";
  n.boot = "fake-boot-1";
  n.dirs = {"/out/", "/areas/"};
  n.packets = {{"/out/0000000a.newpkt", "/out/0000000a.pkt"}, {"/out/b c%.newpkt", "/out/b c%.pkt"}};
  n.journal = "/dupes.jnl";
  n.journal_offset = 24;
  // The length is given because the text starts with a zero byte, where the constructor would
  // otherwise stop: 3 escaped bytes and the 4 of " key" make 7.
  n.journal_records = std::string("\x00\x01\xff key", 7);
  BundleProgress r;
  r.bundle = "/in/0000abc6.mo0";
  r.size = 1000;
  r.time = 50;
  r.packets = {"00000001.pkt", "x\ny.pkt"};
  n.records = {r};
  n.deletions = {{"/in/0000abc6.mo0", 1000, 50, 12}, {"/in/a\tb.pkt", 60, 51, 13}};
  return n;
}

TEST(CheckpointIntentCodec, RoundTripsAnyName) {
  const CheckpointIntent n = sample();
  CheckpointIntent back;
  ASSERT_TRUE(checkpoint_intent_decode(checkpoint_intent_encode(n), back));
  EXPECT_EQ(n.pid, back.pid);
  EXPECT_EQ(n.host, back.host);
  EXPECT_EQ(n.boot, back.boot);
  EXPECT_EQ(n.dirs, back.dirs);
  ASSERT_EQ(2u, back.packets.size());
  EXPECT_EQ(n.packets[1].temp, back.packets[1].temp);
  EXPECT_EQ(n.packets[1].final_path, back.packets[1].final_path);
  EXPECT_EQ(n.journal, back.journal);
  EXPECT_EQ(n.journal_offset, back.journal_offset);
  EXPECT_EQ(n.journal_records, back.journal_records);
  ASSERT_EQ(1u, back.records.size());
  EXPECT_EQ(n.records[0].bundle, back.records[0].bundle);
  EXPECT_EQ(n.records[0].packets, back.records[0].packets);
  EXPECT_EQ(n.records[0].time, back.records[0].time);
  ASSERT_EQ(2u, back.deletions.size());
  EXPECT_EQ(n.deletions[1].path, back.deletions[1].path);
  EXPECT_EQ(n.deletions[1].inode, back.deletions[1].inode);
  EXPECT_EQ(n.deletions[1].mtime, back.deletions[1].mtime);

  // Empty lists and an empty journal path must still make a valid note. It is decoded into the
  // object filled above, so entries from the earlier note must not survive in it.
  CheckpointIntent bare;
  bare.pid = 1;
  bare.host = "h";
  bare.boot = "b";
  ASSERT_TRUE(checkpoint_intent_decode(checkpoint_intent_encode(bare), back));
  EXPECT_TRUE(back.packets.empty() && back.deletions.empty() && back.journal.empty());
}

// A kill while the note is written over the last leaves any prefix of the new one, maybe followed by the rest
// of the old: none of it may count.
TEST(CheckpointIntentCodec, EveryCutOrChangedNoteIsRefused) {
  const std::string good = checkpoint_intent_encode(sample());
  CheckpointIntent back;
  for (std::size_t n = 0; n < good.size(); ++n) {
    ASSERT_FALSE(checkpoint_intent_decode(good.substr(0, n), back)) << n;
    ASSERT_FALSE(checkpoint_intent_decode(good.substr(0, n) + good.substr(n + 1), back)) << n;
  }
  // One digit for another keeps the length and still reads as a number, so the content itself has
  // to be checked. A whole note with a further line behind it must fail too.
  std::string changed = good;
  changed[good.find("777")] = '8';
  EXPECT_FALSE(checkpoint_intent_decode(changed, back));
  EXPECT_FALSE(checkpoint_intent_decode(good + "delete 1 2 3 /x\n", back));
}

// A toss killed while its checkpoint waited for the disk: this run finishes it, as the killed one would have.
struct CheckpointRecovery : TossDirTest {
  // The configuration path is set first because the note's path derives from it. The journal gets
  // 24 bytes to match the offset in the note, where the new keys are to go.
  void SetUp() override {
    TossDirTest::SetUp();
    copy_bounded(g_cfg.config_path, path("tarnwick.cfg"));
    write("out/0000000a.newpkt", "packet a");
    write("in/00000001.pkt", "tossed");
    write("in/00000002.pkt", "changed since");
    write("in/0000abc6.mo0", "a bundle that stays");
    write("dupes.jnl", std::string(24, 'j'));
  }
  // The note that process 777 left, of this boot and host.
  void killed_run_left() {
    CheckpointIntent n;
    n.dirs = {path("out"), path("in")};
    n.packets = {{path("out/0000000a.newpkt"), path("out/0000000a.pkt")}};
    n.journal = path("dupes.jnl");
    n.journal_offset = 24;
    n.journal_records = "new keys";
    BundleProgress r;
    r.bundle = path("in/0000abc6.mo0");
    r.size = 19;
    r.time = 50;
    r.packets = {"00000003.pkt"};
    n.records = {r};
    for (const char* name : {"in/00000001.pkt", "in/00000002.pkt"}) {
      DirInfo info;
      ASSERT_EQ(0, platform().stat_path(path(name), info, false));
      n.deletions.push_back({path(name), info.size, info.mtime, info.inode});
    }
    // The identity has to be set before the write, which stamps process, host and boot into the
    // note.
    fake_.boot = "fake-boot-1";
    fake_.host = "fakehost";
    fake_.pid = 777;
    {
      ScopedRunState killed;  // the state of the run that was killed
      checkpoint_intent_write(n);
    }
    ASSERT_TRUE(exists("tarnwick.cfg.checkpoint"));
    // The file grows from 13 to 25 bytes, so it differs from the note in size even if its time
    // falls in the same second.
    write("in/00000002.pkt", "changed since, and longer");  // another file came in under that name
    fake_.pid = 4242;
    fake_.gone_processes = {777};
  }

  FakePlatform fake_;
  ScopedPlatform scoped_{fake_};
};

TEST_F(CheckpointRecovery, FinishesTheCheckpointOfAKilledRun) {
  killed_run_left();
  checkpoint_recover();
  EXPECT_FALSE(exists("out/0000000a.newpkt"));
  EXPECT_EQ("packet a", read("out/0000000a.pkt"));
  EXPECT_EQ(std::string(24, 'j') + "new keys", read("dupes.jnl"));
  EXPECT_FALSE(exists("in/00000001.pkt"));
  EXPECT_EQ("changed since, and longer", read("in/00000002.pkt"));
  EXPECT_TRUE(exists("in/0000abc6.mo0"));
  BundleProgress r;
  ASSERT_TRUE(bundle_progress_decode(read("in/0000abc6.mo0.tossed"), r));
  EXPECT_EQ(std::vector<std::string>{"00000003.pkt"}, r.packets);
  EXPECT_FALSE(exists("tarnwick.cfg.checkpoint"));
  // Two deletions were noted but one is counted, as 00000002.pkt no longer matches its entry.
  EXPECT_EQ(1u, logged("Finished the checkpoint that process 777 left unfinished: 1 packet(s) completed, 1 inbound "
                       "file(s) deleted")
                    .size());

  // Once finished, nothing is left to do again.
  log_.clear();
  checkpoint_recover();
  EXPECT_TRUE(log_.empty());
}

// Whatever cannot be vouched for leaves the files to be tossed again: not one of them is touched.
TEST_F(CheckpointRecovery, LeavesEverythingWhenItCannotBeSure) {
  const struct {
    const char* what;
    std::function<void(FakePlatform&, CheckpointRecovery&)> change;
    const char* line;  // logged, or "" for nothing
  } cases[] = {
      {"the machine was restarted", [](FakePlatform& f, CheckpointRecovery&) { f.boot = "fake-boot-2"; },
       "The checkpoint that process 777 left unfinished was cut short by a restart, its files are tossed again"},
      {"its process still runs", [](FakePlatform& f, CheckpointRecovery&) { f.gone_processes.clear(); },
       "Removing the checkpoint note of process 777, which cannot be finished here"},
      {"another host's", [](FakePlatform& f, CheckpointRecovery&) { f.host = "otherhost"; },
       "Removing the checkpoint note of process 777, which cannot be finished here"},
      {"a packet's final name is taken", [](FakePlatform&, CheckpointRecovery& t) { t.write("out/0000000a.pkt", "x"); },
       "Cannot finish the checkpoint that process 777 left: "},
      {"the flush fails", [](FakePlatform& f, CheckpointRecovery&) { f.fail_nth(f.fail_sync, 1, EIO); },
       "Cannot finish the checkpoint that process 777 left, its files are tossed again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework has already run SetUp once, so each case tears that down and starts from files
    // of its own. The fake platform lives on through the loop; killed_run_left puts back the boot,
    // host and processes that the last case changed.
    TearDown();
    SetUp();
    killed_run_left();
    // Comes after the note is written, so that the failing sync hits the recovery and not the
    // writing of the note.
    c.change(fake_, *this);
    checkpoint_recover();
    EXPECT_TRUE(exists("out/0000000a.newpkt"));
    EXPECT_TRUE(exists("in/00000001.pkt"));
    EXPECT_EQ(std::string(24, 'j'), read("dupes.jnl"));
    EXPECT_FALSE(exists("in/0000abc6.mo0.tossed"));
    // The note goes in each of these cases too, so no later run takes it up again.
    EXPECT_FALSE(exists("tarnwick.cfg.checkpoint"));
    bool found = false;
    for (const std::string& line : log_) found = found || line.find(c.line) != std::string::npos;
    EXPECT_TRUE(found) << c.line;
  }
}

}  // namespace
}  // namespace tw
