#include "toss/checkpoint.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/deletion_queue.h"
#include "base/process_state.h"
#include "base/text.h"
#include "message/message.h"
#include "outbound/flow_files.h"
#include "outbound/packet_writer.h"
#include "platform/fake_platform.h"
#include "toss/bundle_progress.h"
#include "toss/dupe_table.h"
#include "toss/toss_test_util.h"

namespace tw {
namespace {

struct TossCheckpoint : TossDirTest {
  void SetUp() override {
    TossDirTest::SetUp();
    g_cfg.dupe_mode = DUPE_KILL;
    copy_bounded(g_cfg.dupe_file, path("tarnwick.dup"));
    ASSERT_EQ(1, dupe_init(4096));
  }
  void TearDown() override {
    dupe_free();
    deletion_queue_free();
    free_open_packets();
    TossDirTest::TearDown();
  }
  // An inbound file that was handled, with the key of its one message, and a packet open for a link; and a
  // bundle of which one packet was handled.
  void handled_file_and_open_packet() {
    write("in/0000000a.pkt", empty_packet());
    deletion_queue_add(path("in/0000000a.pkt"));
    DirEntry bundle;
    copy_bounded(bundle.name, "0000abcd.mo0");
    static_cast<void>(bundle_progress_begin(path("in/0000abcd.mo0"), bundle));
    bundle_progress_packet_done("00000001.pkt");
    MailMessagePtr m = msg_new();
    copy_bounded(m->area, "ECHO");
    copy_bounded(m->msgid, "2:280/2 00000001");
    ASSERT_EQ(0, dupe_check(*m));
    OutPacket* p = nullptr;
    ASSERT_TRUE(open_packet(NodeAddr{2, 280, 3, 0}, nullptr, NodeAddr{2, 280, 1, 0}, FLAVOUR_ECHOMAIL, p).ok());
  }
};

// The inbound file goes only once the packet is complete under its final name and the key is journaled; when
// the packet cannot be completed or its bytes and name are not known to be on the disk, neither the file nor
// the key may go on, or the message would be lost to the link: the file would never come again, or come again
// as a duplicate. Nor may the record of the bundle's handled packet, which would make the next run skip it.
TEST_F(TossCheckpoint, DeletesTheHandledFilesOnlyWhenThePacketsAreComplete) {
  using Fault = FakePlatform::Fault FakePlatform::*;
  const struct {
    const char* what;
    Fault fault;
    int nth;
    bool file_stays;
    bool key_journaled;
    const char* says;
  } cases[] = {
      {"packet completed", nullptr, 0, false, true, ""},
      {"packet lost", &FakePlatform::fail_rename, 1, true, false,
       "A packet could not be completed, the files tossed since the last checkpoint stay"},
      {"flush failed", &FakePlatform::fail_sync, 1, true, false, "Unable to flush"},
      {"renames not synced", &FakePlatform::fail_sync, 2, true, false, "Failed to sync directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fake;
    ScopedPlatform use(fake);
    log_.clear();
    handled_file_and_open_packet();
    if (c.fault) fake.fail_nth(fake.*c.fault, c.nth, EIO);
    EXPECT_EQ(c.file_stays ? 0 : 1, toss_checkpoint());
    EXPECT_EQ(c.file_stays, std::filesystem::exists(path("in/0000000a.pkt")));
    EXPECT_EQ(!c.file_stays, std::filesystem::exists(path("in/0000abcd.mo0.tossed")));
    std::filesystem::remove(path("in/0000abcd.mo0.tossed"));
    if (c.says[0]) {
      EXPECT_FALSE(logged(c.says).empty());
    }
    // What the next run would find of the key.
    ASSERT_EQ(1, dupe_init(4096));
    ASSERT_EQ(1, dupe_load(g_cfg.dupe_file));
    EXPECT_EQ(c.key_journaled ? 1u : 0u, dupe_record_count());
    std::filesystem::remove(path("tarnwick.dup.jnl"));
    deletion_queue_free();
    free_open_packets();
    reset_process_flags();
    ASSERT_EQ(1, dupe_init(4096));
  }
}

// A journal that cannot be written loses nothing: the file goes, and its keys go into the next journal write
// with those added since (which writes the journal again from its last whole record).
TEST_F(TossCheckpoint, KeysOfAFailedJournalWriteGoInTheNextOne) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  handled_file_and_open_packet();
  fake.fail_nth(fake.fail_sync, 3, EIO);  // the flush, the packets' directory, then the journal
  ASSERT_EQ(1, toss_checkpoint());
  EXPECT_FALSE(std::filesystem::exists(path("in/0000000a.pkt")));
  EXPECT_FALSE(logged("Couldn't save dupe table to " + path("tarnwick.dup.jnl")).empty());
  MailMessagePtr m = msg_new();
  copy_bounded(m->area, "ECHO");
  copy_bounded(m->msgid, "2:280/2 00000002");
  ASSERT_EQ(0, dupe_check(*m));
  ASSERT_EQ(1, dupe_journal(g_cfg.dupe_file));
  ASSERT_EQ(1, dupe_init(4096));
  ASSERT_EQ(1, dupe_load(g_cfg.dupe_file));
  EXPECT_EQ(2u, dupe_record_count());
}

// The inbound files go on a thread of their own, beside the toss; settling waits for them, and a file that
// could not be deleted leaves the job not done, as when the toss deleted it itself.
TEST_F(TossCheckpoint, InboundFilesAreDeletedBesideTheTossAndFailuresReportedOnSettling) {
  handled_file_and_open_packet();
  std::filesystem::create_directories(path("in/stuck/inside"));
  deletion_queue_add(path("in/stuck"));
  const std::uint64_t deleted = deletion_queue_deleted();
  ASSERT_EQ(1, toss_checkpoint());
  EXPECT_FALSE(std::filesystem::exists(path("in/0000000a.pkt")));
  EXPECT_TRUE(std::filesystem::exists(path("in/stuck")));
  EXPECT_FALSE(logged("Unable to delete " + path("in/stuck")).empty());
  EXPECT_EQ(1, g_flags.job_incomplete);
  EXPECT_EQ(deleted + 2, deletion_queue_deleted());  // counted from the hand-on: either may be gone then
  reset_process_flags();
}

int g_busy_taken = -1;
int g_syncs_left = -1;
void take_busy_on_hand_on(const std::vector<std::string>&) {
  FakePlatform& fake = static_cast<FakePlatform&>(platform());
  fake.fail_nth(fake.fail_sync, 1, EIO);
  std::string base;
  g_busy_taken = node_base_path(NodeAddr{2, 280, 3, 0}, base) ? set_busy(base) : -1;
  g_syncs_left = fake.fail_sync.countdown;
  fake.fail_nth(fake.fail_sync, 0, 0);
  clear_busy(base);
}

// The busy file of a node whose packet a checkpoint completes is stamped before the checkpoint's flush, so
// handing the packet on takes it without a flush of its own, which would wait for all the toss wrote since.
TEST_F(TossCheckpoint, HandingOnTakesABusyFileThatTheFlushPutOnTheDisk) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  handled_file_and_open_packet();
  set_packet_hooks(take_busy_on_hand_on, nullptr);
  EXPECT_EQ(1, toss_checkpoint());
  set_packet_hooks(nullptr, nullptr);
  EXPECT_EQ(1, g_busy_taken);
  EXPECT_EQ(1, g_syncs_left);  // nothing flushed for it
  busy_prepared_drop();
  for (const auto& e : std::filesystem::directory_iterator(path("out")))
    EXPECT_EQ(std::string::npos, e.path().filename().string().find("bsy")) << e.path();
}

// After the last inbound file a due checkpoint is taken at once, before the packing; one not due yet is left
// to the run frame's.
TEST_F(TossCheckpoint, DueCheckpointIsTakenAtTheEndOfTheInbound) {
  for (const bool due : {true, false}) {
    SCOPED_TRACE(due);
    FakePlatform fake;
    ScopedPlatform use(fake);
    handled_file_and_open_packet();
    g_run = RunCounters{};
    CheckpointGauge gauge;
    checkpoint_taken(gauge);
    g_run.read = due ? CHECKPOINT_MESSAGES : CHECKPOINT_MESSAGES - 1;
    ASSERT_EQ(1, toss_checkpoint_at_end(gauge));
    EXPECT_EQ(!due, std::filesystem::exists(path("in/0000000a.pkt")));
    EXPECT_EQ(due, open_packets().empty());
    g_run = RunCounters{};
    deletion_queue_free();
    free_open_packets();
    ASSERT_EQ(1, dupe_init(4096));
  }
}

TEST(CheckpointDue, AfterEnoughMessagesOrBytesSinceTheLast) {
  g_run = RunCounters{};
  CheckpointGauge gauge;
  checkpoint_taken(gauge);
  g_run.read = CHECKPOINT_MESSAGES - 1;
  EXPECT_FALSE(checkpoint_due(gauge, 1000, 3));
  g_run.read = CHECKPOINT_MESSAGES;
  EXPECT_TRUE(checkpoint_due(gauge, 0, 3));
  checkpoint_taken(gauge);
  EXPECT_FALSE(checkpoint_due(gauge, CHECKPOINT_BYTES - 1, 3));
  EXPECT_TRUE(checkpoint_due(gauge, 1, 3));  // the bytes add up over the files since the last
  checkpoint_taken(gauge);
  EXPECT_TRUE(checkpoint_due(gauge, CHECKPOINT_BYTES, CHECKPOINT_PACKETS));  // one big file is enough alone
  g_run = RunCounters{};
}

// With many packets open (a hub) a checkpoint waits for proportionally more, so that its packets are not cut
// into a few messages each.
TEST(CheckpointDue, WaitsLongerWithManyPacketsOpen) {
  g_run = RunCounters{};
  CheckpointGauge gauge;
  checkpoint_taken(gauge);
  g_run.read = CHECKPOINT_MESSAGES;
  EXPECT_FALSE(checkpoint_due(gauge, 0, CHECKPOINT_PACKETS * 10));
  g_run.read = CHECKPOINT_MESSAGES * 10;
  EXPECT_TRUE(checkpoint_due(gauge, 0, CHECKPOINT_PACKETS * 10 + CHECKPOINT_PACKETS - 1));
  checkpoint_taken(gauge);
  EXPECT_FALSE(checkpoint_due(gauge, CHECKPOINT_BYTES * 2, CHECKPOINT_PACKETS * 3));
  EXPECT_TRUE(checkpoint_due(gauge, CHECKPOINT_BYTES, CHECKPOINT_PACKETS * 3));
  g_run = RunCounters{};
}

// While a checkpoint still waits for the disk, the toss goes on until twice as much has gathered.
TEST(CheckpointDue, OverdueAtTwiceTheBounds) {
  g_run = RunCounters{};
  CheckpointGauge gauge;
  checkpoint_taken(gauge);
  g_run.read = 2 * CHECKPOINT_MESSAGES - 1;
  ASSERT_TRUE(checkpoint_due(gauge, 0, 3));
  EXPECT_FALSE(checkpoint_overdue(gauge, 3));
  g_run.read = 2 * CHECKPOINT_MESSAGES;
  EXPECT_TRUE(checkpoint_overdue(gauge, 3));
  EXPECT_FALSE(checkpoint_overdue(gauge, CHECKPOINT_PACKETS * 2));  // the bounds have doubled already
  checkpoint_taken(gauge);
  ASSERT_TRUE(checkpoint_due(gauge, 2 * CHECKPOINT_BYTES - 1, 3));
  EXPECT_FALSE(checkpoint_overdue(gauge, 3));
  ASSERT_TRUE(checkpoint_due(gauge, 1, 3));
  EXPECT_TRUE(checkpoint_overdue(gauge, 3));
  g_run = RunCounters{};
}

}  // namespace
}  // namespace tw
