#include "outbound/flow_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/busy_files.h"
#include "base/patterns.h"
#include "outbound/outbound_fixture.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

using FlowFiles = OutboundFixture;

TEST_F(FlowFiles, BasePathsByZoneDomainAndPoint) {
  AkaEntry& other = g_cfg.akas.append();
  other.address = addr(99, 1, 1);
  copy_bounded(other.domain, "OtherNet");
  AkaEntry& undomained = g_cfg.akas.append();
  undomained.address = addr(98, 1, 1);
  AkaEntry& same = g_cfg.akas.append();
  same.address = addr(97, 1, 1);
  copy_bounded(same.domain, "FIDONET");
  for (auto [pattern, aka] : {std::pair{"99:*", &other}, {"98:*", &undomained}, {"97:*", &same}}) {
    RouteEntry& route = g_cfg.routes.append();
    ASSERT_EQ(1, pattern_parse(pattern, route.pattern));
    route.aka = aka;
  }
  const struct {
    NodeAddr address;
    std::uint32_t switches;
    const char* want;  // below the test directory
  } cases[] = {
      {addr(2, 5020, 1), 0, "out/139c0001"},  // 5020 is 0x139c
      {addr(1, 5020, 1), 0, "out.001/139c0001"},
      {addr(2, 5020, 1, 5), 0, "out/139c0001.pnt/00000005"},
      {addr(2, 0xffff, 0xffff, 0xffff), 0, "out/ffffffff.pnt/0000ffff"},
      {addr(0x1234, 1, 2), 0, "out.fff/00010002"},  // zone extensions end at 0xfff
      {addr(0x1234, 1, 2), CFG_NOMAXOUTBOUNDZONE, "out.1234/00010002"},
      {addr(99, 1, 2), 0, "othernet.063/00010002"},  // another network: beside the outbound, always with a zone
      {addr(2, 1, 2), 0, "out/00010002"},            // routed through no other AKA
      {addr(98, 1, 2), 0, "out.062/00010002"},       // the route's AKA has no domain
      {addr(97, 1, 2, 3), 0, "out.061/00010002.pnt/00000003"},  // the same domain in other case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    g_cfg.switches = c.switches;
    std::string base;
    ASSERT_EQ(1, node_base_path(c.address, base));
    EXPECT_EQ(path(c.want), base);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(base).parent_path()));
  }
  copy_bounded(g_cfg.outbound, path("out/"));  // a trailing slash changes nothing
  std::string base;
  ASSERT_EQ(1, node_base_path(addr(1, 1, 2), base));
  EXPECT_EQ(path("out.001/00010002"), base);
  EXPECT_TRUE(log_.empty());
}

TEST_F(FlowFiles, BasePathFailsWhenItsDirectoryCannotBeMade) {
  write("blocker", "a file where the zone directory should be");
  copy_bounded(g_cfg.outbound, path("blocker/out"));
  std::string base;
  EXPECT_EQ(0, node_base_path(addr(1, 1, 2), base));
  EXPECT_EQ((std::vector<std::string>{"Failed to create directory \"" + path("blocker/out.001") + "\"",
                                      "Error: Not a directory"}),
            log_);
}

TEST_F(FlowFiles, BusyFilesAreExclusiveAndOnlyOursAreCleared) {
  const std::string ours = path("out/00010002"), theirs = path("out/00010003");
  write("out/00010003.bsy", "mailer");
  EXPECT_EQ(0, set_busy(theirs));  // busy: no message
  clear_busy(theirs);
  EXPECT_EQ("mailer", read("out/00010003.bsy"));

  ASSERT_EQ(1, set_busy(ours));
  EXPECT_TRUE(exists("out/00010002.bsy"));
  EXPECT_EQ(0, set_busy(ours));  // our own busy file is busy too
  clear_busy(ours);
  EXPECT_FALSE(exists("out/00010002.bsy"));
  write("out/00010002.bsy", "");  // the mailer's now, though we made the last one
  clear_busy(ours);
  EXPECT_TRUE(exists("out/00010002.bsy"));
  EXPECT_TRUE(log_.empty());

  EXPECT_EQ(0, set_busy(path("missing/00010002")));
  EXPECT_EQ((std::vector<std::string>{"Failed to create busy file " + path("missing/00010002.bsy"),
                                      "Error: No such file or directory"}),
            log_);
  {
    BusyFile held;
    ASSERT_EQ(1, held.take(path("out/00010004")));
    BusyFile moved = std::move(held);
    EXPECT_TRUE(moved.held());
    EXPECT_TRUE(exists("out/00010004.bsy"));
  }
  EXPECT_FALSE(exists("out/00010004.bsy"));
}

// Nodes taken together: set_busy takes such a node's file without a write or a flush of its own, a mailer's
// node stays busy, and the files that no set_busy took go when the batch ends.
TEST_F(FlowFiles, BusyBatchHandsItsFilesToSetBusyAndRemovesTheRest) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  write("out/01180003.bsy", "");  // the mailer's
  const std::string two = path("out/01180002");
  {
    const BusyBatch batch({addr(2, 280, 2), addr(2, 280, 3), addr(2, 280, 4), addr(2, 280, 2)});
    EXPECT_EQ("tarnwick 4242 fakehost\n", read("out/01180002.bsy"));
    EXPECT_EQ("tarnwick 4242 fakehost\n", read("out/01180004.bsy"));
    EXPECT_EQ("", read("out/01180003.bsy"));
    fake.fail_nth(fake.fail_open, 1, EIO);
    fake.fail_nth(fake.fail_sync, 1, EIO);
    EXPECT_EQ(1, set_busy(two));
    EXPECT_EQ(1, fake.fail_open.countdown);  // not opened
    EXPECT_EQ(1, fake.fail_sync.countdown);  // not flushed
    fake.fail_nth(fake.fail_open, 0, 0);
    fake.fail_nth(fake.fail_sync, 0, 0);
    EXPECT_EQ(0, set_busy(two));  // held by this run now
    EXPECT_EQ(0, set_busy(path("out/01180003")));
  }
  EXPECT_EQ((std::vector<std::string>{"01180002.bsy", "01180003.bsy"}), names("out"));
  clear_busy(two);
  EXPECT_EQ(std::vector<std::string>{"01180003.bsy"}, names("out"));
  EXPECT_TRUE(log_.empty());
}

// Stamps written ahead for a checkpoint are placed with a rename alone, but only once a flush said they are on
// the disk: before that, taking the node flushes as ever. A mailer's node keeps its busy file, and what no one
// took goes at the end.
TEST_F(FlowFiles, PreparedBusyStampsArePlacedWithoutAFlushOnlyOnceOnTheDisk) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  write("out/01180003.bsy", "");  // the mailer's
  std::vector<std::string> dirs;
  busy_prepare({addr(2, 280, 2), addr(2, 280, 3), addr(2, 280, 4), addr(2, 280, 5), addr(2, 280, 6)}, dirs);
  EXPECT_EQ(std::vector<std::string>{path("out")}, dirs);
  EXPECT_EQ("tarnwick 4242 fakehost\n", read("out/01180002.bsy.tarnwick-fakehost-4242"));

  fake.fail_nth(fake.fail_sync, 1, EIO);  // not on the disk yet: set_busy must flush, and the flush fails
  EXPECT_EQ(0, set_busy(path("out/01180002")));
  EXPECT_FALSE(exists("out/01180002.bsy"));
  EXPECT_EQ(2u, log_.size());
  log_.clear();
  fake.fail_nth(fake.fail_sync, 0, 0);

  busy_prepared_flushed();
  fake.fail_nth(fake.fail_open, 1, EIO);
  fake.fail_nth(fake.fail_sync, 1, EIO);
  EXPECT_EQ(1, set_busy(path("out/01180004")));
  {
    const BusyBatch batch({addr(2, 280, 5), addr(2, 280, 6)});
    EXPECT_EQ(1, set_busy(path("out/01180005")));
  }
  EXPECT_EQ(1, fake.fail_open.countdown);  // nothing opened
  EXPECT_EQ(1, fake.fail_sync.countdown);  // nothing flushed
  EXPECT_EQ("tarnwick 4242 fakehost\n", read("out/01180004.bsy"));
  EXPECT_FALSE(exists("out/01180006.bsy"));  // placed by the batch, taken by no one
  fake.fail_nth(fake.fail_open, 0, 0);
  fake.fail_nth(fake.fail_sync, 0, 0);
  EXPECT_EQ(0, set_busy(path("out/01180003")));  // the mailer's stays

  busy_prepared_drop();
  EXPECT_EQ((std::vector<std::string>{"01180003.bsy", "01180004.bsy", "01180005.bsy"}), names("out"));
  EXPECT_TRUE(log_.empty());
  clear_busy(path("out/01180004"));
  clear_busy(path("out/01180005"));
}

// A run killed while it held a node leaves a busy file stamped with its process; the next run takes it over.
// A mailer's, or one of a run that still goes, stays as it is.
TEST_F(FlowFiles, OurBusyFileLeftByAKilledRunIsTakenOver) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  fake.gone_processes = {777};
  write("out/00010002.bsy", "tarnwick 777 fakehost\n");
  write("out/00010003.bsy", "777\n");                    // a mailer's
  write("out/00010004.bsy", "tarnwick 778 fakehost\n");  // still running
  ASSERT_EQ(1, set_busy(path("out/00010002")));
  EXPECT_EQ("tarnwick 4242 fakehost\n", read("out/00010002.bsy"));
  EXPECT_EQ((std::vector<std::string>{"Removed stale busy file " + path("out/00010002.bsy") + " left by process 777"}),
            log_);
  EXPECT_EQ(0, set_busy(path("out/00010003")));
  EXPECT_EQ(0, set_busy(path("out/00010004")));
  EXPECT_EQ("777\n", read("out/00010003.bsy"));
  EXPECT_EQ("tarnwick 778 fakehost\n", read("out/00010004.bsy"));
  EXPECT_EQ(1u, log_.size());
  clear_busy(path("out/00010002"));
  EXPECT_FALSE(exists("out/00010002.bsy"));
}

// A packer that a killed run started may still write the node's bundle: it holds a lock on the busy file, and
// the node stays busy until the lock is gone.
TEST_F(FlowFiles, BusyFileStaysWhileItsLockIsHeld) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  fake.gone_processes = {777};
  write("out/00010002.bsy", "tarnwick 777 fakehost\n");
  {
    // The orphaned packer: another open of the file, holding the lock.
    const int other = ::open(path("out/00010002.bsy").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, other);
    ASSERT_EQ(0, ::flock(other, LOCK_EX | LOCK_NB));
    EXPECT_EQ(0, set_busy(path("out/00010002")));
    EXPECT_EQ("tarnwick 777 fakehost\n", read("out/00010002.bsy"));
    EXPECT_TRUE(log_.empty());
    ::close(other);
  }
  ASSERT_EQ(1, set_busy(path("out/00010002")));
  EXPECT_EQ((std::vector<std::string>{"Removed stale busy file " + path("out/00010002.bsy") + " left by process 777"}),
            log_);

  // What this run hands its packer: a locked descriptor that a child keeps across exec.
  BusyFile held;
  EXPECT_EQ(-1, held.hold_for_child());
  ASSERT_EQ(1, held.take(path("out/00010003")));
  const int fd = held.hold_for_child();
  ASSERT_LE(0, fd);
  EXPECT_EQ(0, ::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(-1, held.hold_for_child());  // held already
  // The fake's own process id counts as gone, as after a kill: only the lock keeps the file.
  EXPECT_EQ(0, busy_remove_stale(path("out/00010003.bsy")));
  EXPECT_TRUE(exists("out/00010003.bsy"));
  platform().close_file(fd);
  EXPECT_EQ(4242, busy_remove_stale(path("out/00010003.bsy")));
  EXPECT_FALSE(exists("out/00010003.bsy"));
}

TEST_F(FlowFiles, FlowFileNamesAndPrefixes) {
  const std::string base = path("out/00010002");
  const struct {
    int flavour;
    int mode;
    const char* flow;
    const char* line;
  } cases[] = {
      {FLAVOUR_ECHOMAIL, FLOW_TRUNCATE, "00010002.flo", "#/b/1"},
      {FLAVOUR_NORMAL, FLOW_DELETE, "00010002.flo", "^/b/2"},
      {FLAVOUR_HOLD, FLOW_PLAIN, "00010002.hlo", "/b/3"},
      {FLAVOUR_DIRECT, FLOW_PLAIN, "00010002.dlo", "/b/4"},
      {FLAVOUR_CRASH, FLOW_DELETE, "00010002.clo", "^/b/5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string before = read(std::string("out/") + c.flow);
    const std::string file = std::string(c.line).substr(c.line[0] == '/' ? 0 : 1);
    ASSERT_EQ(1, add_to_flow(file, base, c.flavour, c.mode));
    EXPECT_EQ(before + c.line + "\n", read(std::string("out/") + c.flow));
  }
  EXPECT_EQ(base + ".out", netmail_packet_path(base, FLAVOUR_NORMAL));
  EXPECT_EQ(base + ".hut", netmail_packet_path(base, FLAVOUR_HOLD));
  EXPECT_EQ(base + ".dut", netmail_packet_path(base, FLAVOUR_DIRECT));
  EXPECT_EQ(base + ".cut", netmail_packet_path(base, FLAVOUR_CRASH));
}

TEST_F(FlowFiles, AFileListedAlreadyIsNotListedAgain) {
  const std::string base = path("out/00010002");
  write("out/00010002.flo", "#/PKT/0000ABCD.MO0  \r\n-/pkt/other\n^/pkt/x.pkt\t\n/pkt/plain\n~/pkt/sent.mo0\n");
  const std::string before = read("out/00010002.flo");
  for (const char* file : {"/pkt/0000abcd.mo0", "/pkt/other", "/pkt/x.pkt", "/pkt/plain"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(1, add_to_flow(file, base, FLAVOUR_NORMAL, FLOW_TRUNCATE));
    EXPECT_EQ(before, read("out/00010002.flo"));
  }
  // A line the mailer marked as sent no longer lists its file: a new bundle of that name must go out.
  EXPECT_EQ(1, add_to_flow("/pkt/sent.mo0", base, FLAVOUR_NORMAL, FLOW_TRUNCATE));
  EXPECT_EQ(before + "#/pkt/sent.mo0\n", read("out/00010002.flo"));
}

TEST_F(FlowFiles, RelativeFileIsListedByItsFullPath) {
  // A packet directory given relative to the node directory: the mailer runs elsewhere.
  const std::string base = path("out/00010002");
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  EXPECT_EQ(1, add_to_flow("pkt/0000abcd.mo0", base, FLAVOUR_NORMAL, FLOW_TRUNCATE));
  EXPECT_EQ(1, add_to_flow("./pkt/0000abcd.mo0", base, FLAVOUR_NORMAL, FLOW_TRUNCATE));  // the same file
  std::filesystem::current_path(cwd);
  EXPECT_EQ('#' + path("pkt/0000abcd.mo0") + '\n', read("out/00010002.flo"));
}

// Records every append, so a test sees how a line reached the file, and lets another program append after it.
struct WriteRecorder : FakePlatform {
  long append_file(int fd, const void* src, std::size_t n) override {
    writes.emplace_back(static_cast<const char*>(src), n);
    const long put = FakePlatform::append_file(fd, src, n);
    if (after) after();
    return put;
  }
  std::vector<std::string> writes;
  std::function<void()> after;
};

TEST_F(FlowFiles, OneWritePerLineAndAFailedWriteIsCutOff) {
  const std::string base = path("out/00010002");
  write("out/00010002.flo", "/pkt/a");  // the last line lacks its line feed
  WriteRecorder fake;
  ScopedPlatform use(fake);
  ASSERT_EQ(1, add_to_flow("/pkt/b", base, FLAVOUR_NORMAL, FLOW_DELETE));
  EXPECT_EQ((std::vector<std::string>{"\n^/pkt/b\n"}), fake.writes);
  EXPECT_EQ("/pkt/a\n^/pkt/b\n", read("out/00010002.flo"));

  fake.fail_nth(fake.fail_write, 1, ENOSPC);
  EXPECT_EQ(0, add_to_flow("/pkt/c", base, FLAVOUR_NORMAL, FLOW_DELETE));
  EXPECT_EQ("/pkt/a\n^/pkt/b\n", read("out/00010002.flo"));
  EXPECT_EQ((std::vector<std::string>{"Failed to write to \"" + base + ".flo\"", "Error: No space left on device"}),
            log_);
  log_.clear();
  std::filesystem::create_directory(path("out/00010002.hlo"));
  EXPECT_EQ(0, add_to_flow("/pkt/c", base, FLAVOUR_HOLD, FLOW_PLAIN));
  EXPECT_EQ((std::vector<std::string>{"Failed to open \"" + base + ".hlo\"", "Error: Is a directory"}), log_);
}

// A disk that fills up in the middle of the line leaves part of it, and a mailer may append its own line right
// after: ours becomes a line that lists nothing, and theirs stays whole.
TEST_F(FlowFiles, HalfWrittenLineIsTakenBackWithoutCuttingAnotherProgramsLine) {
  const std::string base = path("out/00010002");
  const struct {
    const char* before;
    std::size_t partial;
    const char* want;
  } cases[] = {
      {"/pkt/a\n", 3, "/pkt/a\n~ \n/other\n"},      // "^/p" was written
      {"/pkt/a", 4, "/pkt/a\n~ \n/other\n"},        // "\n^/p": the line before stays ended
      {"/pkt/a\n", 1, "/pkt/a\n\n/other\n"},        // "^"
      {"/pkt/a\n", 7, "/pkt/a\n~     \n/other\n"},  // all but the line feed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    write("out/00010002.flo", c.before);
    WriteRecorder fake;
    ScopedPlatform use(fake);
    fake.after = [this] { std::ofstream(path("out/00010002.flo"), std::ios::app) << "/other\n"; };
    fake.partial_write = c.partial;
    fake.fail_nth(fake.fail_write, 1, ENOSPC);
    EXPECT_EQ(0, add_to_flow("/pkt/c", base, FLAVOUR_NORMAL, FLOW_DELETE));
    EXPECT_EQ(c.want, read("out/00010002.flo"));
  }
}

TEST_F(FlowFiles, BusyNodeGetsAnOrphanFileInThePacketDirectory) {
  write("out/00010002.bsy", "");
  write("pkt/0000abcd.we0", "bundle");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, add_to_outbound(path("pkt/0000abcd.we0"), addr(2, 1, 2), FLAVOUR_ECHOMAIL, FLOW_TRUNCATE));
  EXPECT_EQ("Cannot add to 00010002, node is busy...\n", testing::internal::GetCapturedStdout());
  // The flavour word and the mode share the address's line.
  EXPECT_EQ("Normal 2:1/2.0 Truncate\n", read("pkt/0000abcd.we0.orphan"));
  EXPECT_FALSE(exists("out/00010002.flo"));
  EXPECT_TRUE(exists("out/00010002.bsy"));  // the mailer's busy file stays

  // A file from elsewhere is copied into the packet directory first; the copy is sent and deleted.
  std::filesystem::create_directory(path("in"));
  write("in/attach.txt", "attached");
  write("in/keep.txt", "kept");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, add_to_outbound(path("in/attach.txt"), addr(2, 1, 2), FLAVOUR_CRASH, FLOW_DELETE));
  EXPECT_EQ(0, add_to_outbound(path("in/keep.txt"), addr(2, 1, 2), FLAVOUR_HOLD, FLOW_PLAIN));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("Crash 2:1/2.0 Delete\n", read("pkt/attach.txt.orphan"));
  EXPECT_EQ("attached", read("pkt/attach.txt"));
  EXPECT_FALSE(exists("in/attach.txt"));
  EXPECT_EQ("Hold 2:1/2.0 Delete\n", read("pkt/keep.txt.orphan"));
  EXPECT_EQ("kept", read("pkt/keep.txt"));
  EXPECT_EQ("kept", read("in/keep.txt"));

  // The copy never replaces another file of that name; the original then stays where it is.
  write("in/keep.txt", "other");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, add_to_outbound(path("in/keep.txt"), addr(2, 1, 2), FLAVOUR_HOLD, FLOW_DELETE));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("kept", read("pkt/keep.txt"));
  EXPECT_EQ("other", read("in/keep.txt"));
  EXPECT_TRUE(logged("Failed to copy \"" + path("in/keep.txt") + "\" to \"" + path("pkt/keep.txt") + "\""));
}

TEST_F(FlowFiles, FreeNodeIsListedAndItsBusyFileRemoved) {
  write("pkt/x.pkt", "packet");
  EXPECT_EQ(1, add_to_outbound(path("pkt/x.pkt"), addr(2, 1, 2, 7), FLAVOUR_DIRECT, FLOW_DELETE));
  EXPECT_EQ('^' + path("pkt/x.pkt") + '\n', read("out/00010002.pnt/00000007.dlo"));
  EXPECT_EQ((std::vector<std::string>{"00000007.dlo"}), names("out/00010002.pnt"));

  std::filesystem::create_directory(path("out/00010002.flo"));  // a flow file that cannot be opened
  EXPECT_EQ(0, add_to_outbound(path("pkt/x.pkt"), addr(2, 1, 2), FLAVOUR_NORMAL, FLOW_PLAIN));
  EXPECT_EQ("Normal 2:1/2.0\n", read("pkt/x.pkt.orphan"));
  EXPECT_FALSE(exists("out/00010002.bsy"));
}

TEST_F(FlowFiles, OrphanRetryDeletesTheOrphanOnlyOnceListed) {
  write("pkt/0000abcd.we0", "bundle");
  write("pkt/0000abcd.we0.orphan", "Crash 2:1/2.0 Truncate\n");
  write("out/00010002.bsy", "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, retry_orphan(path("pkt/0000abcd.we0.orphan")));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("Crash 2:1/2.0 Truncate\n", read("pkt/0000abcd.we0.orphan"));

  std::filesystem::remove(path("out/00010002.bsy"));
  EXPECT_EQ(1, retry_orphan(path("pkt/0000abcd.we0.orphan")));
  EXPECT_FALSE(exists("pkt/0000abcd.we0.orphan"));
  EXPECT_EQ('#' + path("pkt/0000abcd.we0") + '\n', read("out/00010002.clo"));
  EXPECT_TRUE(log_.empty());
}

TEST_F(FlowFiles, OrphanFilesThatSayNothingUsefulStay) {
  const struct {
    const char* contents;  // nullptr: no orphan file at all
    const char* log;
  } cases[] = {
      {nullptr, "Failed to open orphan file \"%s\""},
      {"", "Orphan file \"%s\" contains no information"},
      {"  \n", "Orphan file \"%s\" contains no information"},
      {"Urgent 2:1/2.0\n", "Unknown flavour \"Urgent\" in \"%s\""},
      {"Normal 2:1:2\n", "Invalid node \"2:1:2\" in \"%s\""},
      {"Normal\n", "Invalid node \"\" in \"%s\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    log_.clear();
    const std::string orphan = path("pkt/f.orphan");
    std::filesystem::remove(orphan);
    if (c.contents) write("pkt/f.orphan", c.contents);
    EXPECT_EQ(0, retry_orphan(orphan));
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(str_printf(c.log, orphan.c_str()), log_[0]);
    EXPECT_EQ(c.contents != nullptr, exists("pkt/f.orphan"));
  }
  EXPECT_FALSE(exists("out/00010002.flo"));
}

}  // namespace
}  // namespace tw
