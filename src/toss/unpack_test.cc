#include "toss/unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/deletion_queue.h"
#include "outbound/packet_writer.h"
#include "platform/fake_platform.h"
#include "toss/bundle_progress.h"
#include "toss/checkpoint.h"
#include "toss/packet_reader.h"
#include "toss/toss_test_util.h"

namespace tw {
namespace {

TEST(ArchiveMatches, ComparesOnlyTheBytesThatWereRead) {
  const std::string zip("PK\x03\x04rest", 8);
  const struct {
    const char* recognition;
    std::string data;
    bool match;
  } cases[] = {
      {"PK$03$04", zip, true},
      {"pk$03$04", zip, false},       // bytes, not letters: case counts
      {"P?$03", zip, true},           // "?" is any byte
      {"PK$03$04", "PK\x03", false},  // a short file never matches
      {"PK$03$04rest!", zip, false},  // a text longer than the file
      {"$zz", "$zz", true},           // "$" without two hex digits is itself
      {"$4", "$4", true},
      {"$4A", "J", true},  // upper-case hex digits
      {"$1a", std::string("\x1a", 1), true},
      {"$00", std::string(1, '\0'), true},
      {"$00", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recognition);
    EXPECT_EQ(c.match,
              archive_matches(c.recognition, reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size()));
  }
}

struct UnpackBundle : TossDirTest {
  void SetUp() override {
    TossDirTest::SetUp();
    copy_bounded(g_cfg.config_path, path("tarnwick.cfg"));  // a checkpoint's note goes beside it
    use_ = std::make_unique<ScopedPlatform>(fake_);
    fake_.answer = [this](const std::string& command, const std::string& dir) {
      commands_.push_back(command);
      dirs_.push_back(dir);
      return archiver_ ? archiver_(dir) : 0;
    };
  }
  void TearDown() override {
    use_.reset();
    TossDirTest::TearDown();
  }
  // 1 when the toss goes on with the next file; handled when the bundle may be deleted.
  int unpack(const std::string& name, bool& handled) {
    DirEntry e;
    copy_bounded(e.name, name);
    e.size = std::filesystem::file_size(path("in/" + name));
    last_ = unpack_bundle(path("in/" + name), e);
    handled = last_.ok();
    return toss_goes_on(last_) ? 1 : 0;
  }
  FakePlatform fake_;
  std::unique_ptr<ScopedPlatform> use_;
  std::function<int(const std::string& dir)> archiver_;
  std::vector<std::string> commands_, dirs_;
  Result last_;  // what the last unpack said
};

TEST_F(UnpackBundle, RunsInAFreshDirectoryUnderTempdirWithTheBundleQuoted) {
  write("in/0000abcd.mo;", zip_magic());  // a shell metacharacter as the twelfth character
  archiver_ = [](const std::string& dir) {
    std::ofstream(dir + "/00000001.pkt", std::ios::binary) << empty_packet();
    std::ofstream(dir + "/readme.txt") << "left behind";
    return 0;
  };
  bool handled = false;
  ASSERT_EQ(1, unpack("0000abcd.mo;", handled));
  EXPECT_TRUE(handled);
  ASSERT_EQ(1u, commands_.size());
  EXPECT_EQ("unzip -j -o -q '" + path("in/0000abcd.mo;") + "'", commands_[0]);
  EXPECT_EQ(0u, dirs_[0].rfind(path("tmp/tarnwick-unpack-fakehost-4242-"), 0)) << dirs_[0];
  EXPECT_EQ(1u, logged("Tossing 00000001.pkt").size());
  EXPECT_TRUE(names("tmp").empty());  // the directory went, and what was no packet is kept in the inbound
  EXPECT_EQ((std::vector<std::string>{"0000abcd.mo;", "readme.txt.bad"}), names("in"));
  std::ifstream kept(path("in/readme.txt.bad"));
  EXPECT_EQ("left behind", std::string(std::istreambuf_iterator<char>(kept), {}));
  EXPECT_EQ(1u, logged("Bundle " + path("in/0000abcd.mo;") + " holds readme.txt, which is not a packet").size());
  EXPECT_EQ(1u, logged("Unarchiving " + path("in/0000abcd.mo;") + " using ZIP").size());
}

TEST_F(UnpackBundle, ARelativeBundlePathIsMadeAbsoluteForTheArchiver) {
  write("in/0000abcd.mo0", zip_magic());
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  DirEntry e;
  copy_bounded(e.name, "0000abcd.mo0");
  e.size = 44;
  const Result rc = unpack_bundle("in/0000abcd.mo0", e);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(toss_goes_on(rc));
  ASSERT_EQ(1u, commands_.size());
  EXPECT_EQ("unzip -j -o -q '" + std::filesystem::canonical(dir_).string() + "/in/0000abcd.mo0'", commands_[0]);
}

TEST_F(UnpackBundle, OnlyRegularPacketFilesAtTheTopAreRead) {
  write("in/0000abcd.mo0", zip_magic());
  write("outside.pkt", "must stay");
  archiver_ = [this](const std::string& dir) {
    std::filesystem::create_symlink(path("outside.pkt"), dir + "/00000001.pkt");
    std::filesystem::create_directory(dir + "/sub");
    std::ofstream(dir + "/sub/00000002.pkt", std::ios::binary) << empty_packet();
    std::filesystem::create_directory_symlink(path("in"), dir + "/00000003.pkt");
    return 0;
  };
  bool handled = false;
  ASSERT_EQ(1, unpack("0000abcd.mo0", handled));
  EXPECT_TRUE(logged("Tossing ").empty());
  EXPECT_TRUE(exists("outside.pkt"));
  EXPECT_TRUE(exists("in/0000abcd.mo0"));  // a link to the inbound was removed, not followed
  EXPECT_EQ((std::vector<std::string>{"0000abcd.mo0"}), names("in"));  // links and directories are not kept
  EXPECT_EQ(3u, logged("which is not a packet").size());
  EXPECT_TRUE(names("tmp").empty());
}

TEST_F(UnpackBundle, DamagedBundleIsSetAsideButItsPacketsAreTossed) {
  write("in/0000abcd.mo0", zip_magic());
  archiver_ = [](const std::string& dir) {
    std::ofstream(dir + "/00000001.pkt", std::ios::binary) << empty_packet();
    return 2;  // the archiver found an error in the archive
  };
  bool handled = true;
  ASSERT_EQ(1, unpack("0000abcd.mo0", handled));
  EXPECT_FALSE(handled);
  EXPECT_EQ(Outcome::DAMAGED, last_.outcome);
  EXPECT_EQ(1u, logged("Unarchiving failed: 2").size());
  EXPECT_EQ(1u, logged("Tossing 00000001.pkt").size());
  EXPECT_EQ((std::vector<std::string>{"0000abcd.mo0.bad"}), names("in"));
}

// A damaged bundle that cannot be set aside stays in the inbound, so tossing its packets now would toss them
// again on every run: nothing of it is tossed, and the job is not done.
TEST_F(UnpackBundle, DamagedBundleThatCannotBeSetAsideIsNotTossed) {
  write("in/0000abcd.mo0", zip_magic());
  archiver_ = [](const std::string& dir) {
    std::ofstream(dir + "/00000001.pkt", std::ios::binary) << empty_packet();
    return 2;
  };
  fake_.fail_nth(fake_.fail_rename, 1, EACCES);
  bool handled = true;
  ASSERT_EQ(1, unpack("0000abcd.mo0", handled));
  EXPECT_FALSE(handled);
  EXPECT_TRUE(logged("Tossing ").empty());
  EXPECT_EQ(1u, logged("Failed to move " + path("in/0000abcd.mo0")).size());
  EXPECT_EQ(1, g_flags.job_incomplete);
  EXPECT_EQ((std::vector<std::string>{"0000abcd.mo0"}), names("in"));
  EXPECT_TRUE(names("tmp").empty());
}

// unzip takes these characters in an archive name for a pattern, which would unpack other bundles too.
TEST_F(UnpackBundle, NameThatTheUnpackerTakesForAPatternIsLeftInPlace) {
  for (const char* name : {"0000abcd.mo?", "0000abcd.mo*", "0000abcd.mo["}) {
    SCOPED_TRACE(name);
    reset_process_flags();
    log_.clear();
    write(std::string("in/") + name, zip_magic());
    bool handled = true;
    EXPECT_EQ(1, unpack(name, handled));
    EXPECT_FALSE(handled);
    EXPECT_EQ(1, g_flags.job_incomplete);
    EXPECT_TRUE(commands_.empty());
    EXPECT_EQ((std::vector<std::string>{"Bundle " + path(std::string("in/") + name) +
                                        " has a name that the unpacker takes for a pattern, it stays in the inbound"}),
              log_);
    EXPECT_EQ(zip_magic(), read(std::string("in/") + name));
    std::filesystem::remove(path(std::string("in/") + name));
  }
}

TEST_F(UnpackBundle, PacketThatCannotBeSetAsideKeepsTheBundle) {
  write("in/0000abcd.mo0", zip_magic());
  archiver_ = [](const std::string& dir) {
    std::ofstream(dir + "/00000001.pkt", std::ios::binary) << std::string(40, '\0');  // shorter than a header
    return 0;
  };
  fake_.fail_nth(fake_.fail_rename, 1, EACCES);
  bool handled = true;
  ASSERT_EQ(1, unpack("0000abcd.mo0", handled));
  EXPECT_FALSE(handled);  // its packet is gone with the unpack directory: only the bundle still holds it
  EXPECT_EQ(Outcome::DAMAGED, last_.outcome);  // what the packet's read said
  EXPECT_EQ(1u, logged("Failed to move ").size());
  EXPECT_EQ((std::vector<std::string>{"0000abcd.mo0"}), names("in"));
  EXPECT_TRUE(names("tmp").empty());
}

// A packet that an earlier run's checkpoint recorded is dropped unread, but only for the very bundle it was
// recorded for: the same name with another size is another bundle.
TEST_F(UnpackBundle, PacketsThatAnEarlierRunRecordedAreDroppedUnread) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same);
    log_.clear();
    write("in/0000abcd.mo0", zip_magic());
    BundleProgress record;
    record.bundle = path("in/0000abcd.mo0");
    record.size = zip_magic().size() + (same ? 0 : 1);
    record.packets = {"00000001.pkt"};
    bundle_progress_write(fake_, record);
    ASSERT_EQ(0, record.error);
    archiver_ = [](const std::string& dir) {
      std::ofstream(dir + "/00000001.pkt", std::ios::binary) << std::string(40, '\0');  // would be set aside
      std::ofstream(dir + "/00000002.pkt", std::ios::binary) << empty_packet();
      return 0;
    };
    bool handled = false;
    ASSERT_EQ(1, unpack("0000abcd.mo0", handled));
    EXPECT_TRUE(handled);
    EXPECT_EQ(1u, logged("Tossing 00000002.pkt").size());
    EXPECT_EQ(same ? 1u : 0u,
              logged("Bundle " + path("in/0000abcd.mo0") + ": skipping 1 packet(s) that an earlier run tossed").size());
    EXPECT_EQ(same ? 0u : 1u, names("in").size() - 2);  // the bundle, its record, and the packet set aside when read
    EXPECT_TRUE(names("tmp").empty());
    std::filesystem::remove_all(path("in"));
    std::filesystem::create_directory(path("in"));
  }
}

// A big bundle gets checkpoints between its packets; each records what was handled of it so far, and the
// record goes with the bundle once the bundle is deleted.
TEST_F(UnpackBundle, CheckpointsBetweenPacketsRecordWhatWasHandled) {
  write("in/0000abcd.mo0", zip_magic());
  archiver_ = [](const std::string& dir) {
    for (const char* name : {"00000001.pkt", "00000002.pkt", "00000003.pkt"})
      std::ofstream(dir + "/" + name, std::ios::binary) << empty_packet();
    return 0;
  };
  DirEntry e;
  copy_bounded(e.name, "0000abcd.mo0");
  e.size = 3 * CHECKPOINT_BYTES;  // each packet brings a checkpoint's worth
  e.time = 77;
  CheckpointGauge gauge;
  checkpoint_taken(gauge);
  ASSERT_TRUE(unpack_bundle(path("in/0000abcd.mo0"), e, &gauge).ok());
  // After the first and the second packet; the one after the last packet follows the bundle.
  BundleProgress record;
  ASSERT_TRUE(bundle_progress_decode(read("in/0000abcd.mo0.tossed"), record));
  EXPECT_EQ((std::vector<std::string>{"00000001.pkt", "00000002.pkt"}), record.packets);
  EXPECT_EQ(e.size, record.size);
  EXPECT_EQ(77, record.time);
  EXPECT_EQ(2 * CHECKPOINT_BYTES, gauge.counted_of_file);
  deletion_queue_add(path("in/0000abcd.mo0"));
  ASSERT_TRUE(toss_checkpoint_after_file(gauge, e.size));
  EXPECT_TRUE(names("in").empty());
  ASSERT_TRUE(toss_checkpoint_settle());
  EXPECT_FALSE(std::filesystem::exists(path("tarnwick.cfg.checkpoint")));
  deletion_queue_free();
  free_open_packets();
}

TEST_F(UnpackBundle, ArchiverThatDidNotRunKeepsTheBundleAndTheTossGoesOn) {
  for (const int status : {126, 127, 255}) {
    SCOPED_TRACE(status);
    log_.clear();
    write("in/0000abcd.mo0", zip_magic());
    archiver_ = [status](const std::string&) { return status; };
    bool handled = true;
    EXPECT_EQ(1, unpack("0000abcd.mo0", handled));
    EXPECT_FALSE(handled);
    EXPECT_EQ(Outcome::IO_ERROR, last_.outcome);
    EXPECT_EQ(0, g_flags.job_abort);
    EXPECT_EQ((std::vector<std::string>{"Unpack command for " + path("in/0000abcd.mo0") + " did not run (status " +
                                        std::to_string(status) + "), the bundle stays in the inbound"}),
              logged("Unpack"));
    EXPECT_TRUE(logged("Unarchiving failed").empty());
    EXPECT_EQ((std::vector<std::string>{"0000abcd.mo0"}), names("in"));
    EXPECT_EQ(zip_magic(), read("in/0000abcd.mo0"));
    EXPECT_TRUE(names("tmp").empty());
  }
}

// An archiver that fails because this system does (the disk is full, the unpack directory cannot be written)
// says nothing about the bundle: it stays as it came and the job stops as for an I/O error, and the packets
// the archiver got out before it failed are not tossed, since the next run unpacks them again.
TEST_F(UnpackBundle, FailureOfThisSystemKeepsTheBundleAndStopsTheJob) {
  const struct {
    const char* what;
    std::function<void()> set_up;
    int error;
  } cases[] = {
      {"no space left", [this] { fake_.free_space_of = [](const std::string&) { return std::int64_t{4096}; }; },
       ENOSPC},
      {"unpack directory not writable",
       [this] {
         archiver_ = [this](const std::string& dir) {
           std::ofstream(dir + "/00000001.pkt", std::ios::binary) << empty_packet();
           fake_.unwritable.insert(dir);
           return 50;
         };
       },
       EACCES},
      {"write error in the unpack directory", [this] { fake_.fail_nth(fake_.fail_write, 1, EIO); }, EIO},
      {"unzip says the disk is full", [this] { archiver_ = [](const std::string&) { return 50; }; }, ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_process_flags();
    log_.clear();
    fake_.free_space_of = nullptr;
    fake_.unwritable.clear();
    archiver_ = [](const std::string& dir) {
      std::ofstream(dir + "/00000001.pkt", std::ios::binary) << empty_packet();
      return 50;
    };
    write("in/0000abcd.mo0", zip_magic());
    c.set_up();
    bool handled = true;
    EXPECT_EQ(0, unpack("0000abcd.mo0", handled));
    EXPECT_FALSE(handled);
    EXPECT_EQ(Outcome::STOPPED, last_.outcome);
    EXPECT_EQ(c.error, last_.error);
    EXPECT_EQ(1, g_flags.io_error);
    EXPECT_EQ(c.error, g_flags.io_error_code);
    EXPECT_EQ(1u, logged("Unarchiving failed: 50").size());
    EXPECT_EQ(1u, logged("Unable to unpack " + path("in/0000abcd.mo0") + " in ").size());
    EXPECT_TRUE(logged("Tossing ").empty());
    EXPECT_EQ((std::vector<std::string>{"0000abcd.mo0"}), names("in"));  // not set aside as .bad
    EXPECT_EQ(zip_magic(), read("in/0000abcd.mo0"));
    EXPECT_TRUE(names("tmp").empty());
  }
}

TEST_F(UnpackBundle, EmptyAndUnknownBundlesNeverReachTheShell) {
  write("in/0000abcd.mo0", "");
  write("in/0000abcd.tu0", "RAR!not a zip");
  write("in/0000abcd.we0", "PK");  // shorter than the recognition text
  bool handled = true;
  for (const char* name : {"0000abcd.mo0", "0000abcd.tu0", "0000abcd.we0"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(1, unpack(name, handled));
    EXPECT_FALSE(handled);
    EXPECT_EQ(Outcome::REFUSED, last_.outcome);
  }
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(1u, logged("Deleting zero length bundle " + path("in/0000abcd.mo0")).size());
  EXPECT_EQ(1u, logged("Failed to recognize archive type of " + path("in/0000abcd.tu0")).size());
  EXPECT_EQ((std::vector<std::string>{"0000abcd.tu0.bad", "0000abcd.we0.bad"}), names("in"));
}

TEST_F(UnpackBundle, ReadErrorDuringRecognitionStopsTheJobAndKeepsTheBundle) {
  write("in/0000abcd.mo0", zip_magic());
  fake_.fail_nth(fake_.fail_read, 1, EIO);
  bool handled = true;
  EXPECT_EQ(0, unpack("0000abcd.mo0", handled));
  EXPECT_FALSE(handled);
  EXPECT_EQ(EIO, last_.error);
  EXPECT_EQ(1, g_flags.io_error);
  EXPECT_EQ(1u, logged("Unable to read " + path("in/0000abcd.mo0")).size());
  EXPECT_EQ((std::vector<std::string>{"0000abcd.mo0"}), names("in"));
  EXPECT_TRUE(commands_.empty());
}

TEST_F(UnpackBundle, MissingTempdirAbortsTheJob) {
  write("in/0000abcd.mo0", zip_magic());
  copy_bounded(g_cfg.temp_dir, path("nowhere"));
  bool handled = true;
  EXPECT_EQ(0, unpack("0000abcd.mo0", handled));
  EXPECT_EQ(1, g_flags.job_abort);
  EXPECT_EQ(1u, logged("Unable to find temp directory \"" + path("nowhere") + "\"").size());
  EXPECT_TRUE(exists("in/0000abcd.mo0"));
}

// A run killed while it unpacked leaves its private directory; the next run removes it, and nothing else: not
// a directory of a run that still goes, of another host, or of another program.
TEST_F(UnpackBundle, DirectoriesThatKilledRunsLeftAreRemoved) {
  fake_.gone_processes = {777};
  const char* kept[] = {
      "tarnwick-unpack-fakehost-778-abcdef",   // still running
      "tarnwick-unpack-otherhost-777-abcdef",  // another host's
      "tarnwick-unpack-fakehost-777-abcdefg", "tarnwick-unpack-fakehost-x77-abcdef", "tw-robot-abcdef", "twAbCdEf"};
  for (const char* name : kept) std::filesystem::create_directories(path(std::string("tmp/") + name));
  std::filesystem::create_directories(path("tmp/tarnwick-unpack-fakehost-777-abcdef/sub"));
  write("tmp/tarnwick-unpack-fakehost-777-abcdef/sub/0000abcd.pkt", "a packet");
  write("tmp/tarnwick-unpack-fakehost-777-ghijkl", "a file, not a directory");
  remove_stale_unpack_dirs();
  std::vector<std::string> want(std::begin(kept), std::end(kept));
  want.push_back("tarnwick-unpack-fakehost-777-ghijkl");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, names("tmp"));
  EXPECT_EQ((std::vector<std::string>{"Removing unpack directory " + path("tmp/tarnwick-unpack-fakehost-777-abcdef") +
                                      " left by process 777"}),
            logged("Removing"));
}

// An archiver that a killed run started may still be writing there: its directory waits for a later run.
TEST_F(UnpackBundle, DirectoryWhoseArchiverStillRunsIsLeft) {
  fake_.gone_processes = {777};
  const std::string dir = path("tmp/tarnwick-unpack-fakehost-777-abcdef");
  std::filesystem::create_directories(dir);
  write("tmp/tarnwick-unpack-fakehost-777-abcdef/0000abcd.pkt", "half a packet");
  const int held = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, ::flock(held, LOCK_EX | LOCK_NB));
  remove_stale_unpack_dirs();
  EXPECT_TRUE(exists("tmp/tarnwick-unpack-fakehost-777-abcdef/0000abcd.pkt"));
  EXPECT_EQ((std::vector<std::string>{"Unpack directory " + dir +
                                      " left by process 777 is still in use by its archiver, left for a later run"}),
            logged("Unpack directory"));
  ::close(held);
  remove_stale_unpack_dirs();
  EXPECT_EQ(std::vector<std::string>{}, names("tmp"));
}

}  // namespace
}  // namespace tw
