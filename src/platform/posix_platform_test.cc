#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace tw {
namespace {

TEST(StartShell, ChildrenRunTogetherAndEachReportsItsOwnStatus) {
  Platform& p = posix_platform();
  std::map<long, int> want;
  // The first child waits until the last one has started, which only works when they run side by side.
  const std::string fifo = ::testing::TempDir() + "tw-start-shell-fifo";
  ASSERT_EQ(0, p.run_shell("rm -f '" + fifo + "' && mkfifo '" + fifo + "'", ""));
  want[p.start_shell("read x <'" + fifo + "'; exit 3", "")] = 3;
  want[p.start_shell("exit 0", "/")] = 0;
  want[p.start_shell("echo go >'" + fifo + "'; kill -9 $$", "")] = 255;  // death by a signal
  EXPECT_EQ(-1, p.start_shell("exit 0", "/nonexistent-dir"));
  ASSERT_EQ(0u, want.count(-1));
  std::map<long, int> got;
  for (int i = 0; i < 3; ++i) {
    int status = -7;
    const long id = p.wait_child(status);
    ASSERT_GT(id, 0);
    got[id] = status;
  }
  EXPECT_EQ(want, got);
  int status = 0;
  EXPECT_EQ(-1, p.wait_child(status));  // nothing left
  EXPECT_GE(p.cpu_count(), 1u);
  p.remove_file(fifo);
}

// The work runs on a thread of its own, which the signal of a break never interrupts; the caller's signals
// stay as they were.
TEST(RunInBackground, RunsOnAnotherThreadWithSignalsBlocked) {
  std::thread::id ran_on;
  int blocked = -1;
  std::unique_ptr<BackgroundWork> work = posix_platform().run_in_background([&] {
    ran_on = std::this_thread::get_id();
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blocked = sigismember(&mask, SIGTERM);
  });
  ASSERT_NE(nullptr, work);
  work->wait();
  EXPECT_TRUE(work->done());
  EXPECT_NE(std::this_thread::get_id(), ran_on);
  EXPECT_EQ(1, blocked);
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(0, sigismember(&mine, SIGTERM));
}

TEST(FileAt, ReadsAndWritesAtTheOffsetAndLeavesThePositionAlone) {
  Platform& p = posix_platform();
  const std::string path = ::testing::TempDir() + "tw-file-at";
  p.remove_file(path);
  const int fd = p.open_file(path, FILE_MODE_CREATE_NEW_RW);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(4, p.write_file(fd, "abcd", 4));
  EXPECT_EQ(2, p.write_file_at(fd, 1, "XY", 2));
  EXPECT_EQ(3, p.write_file_at(fd, 6, "end", 3));  // past the end: the gap reads as zero bytes
  EXPECT_EQ(4, p.seek_file(fd, 0, SEEK_FROM_CURRENT));
  char got[16] = {};
  EXPECT_EQ(9, p.read_file_at(fd, 0, got, sizeof got));  // short at the end of the file
  EXPECT_EQ(std::string("aXYd\0\0end", 9), std::string(got, 9));
  EXPECT_EQ(0, p.read_file_at(fd, 20, got, 4));
  EXPECT_EQ(-1, p.write_file_at(-1, 0, "x", 1));
  EXPECT_EQ(4, p.seek_file(fd, 0, SEEK_FROM_CURRENT));
  p.close_file(fd);
  p.remove_file(path);
}

TEST(MakeTempFile, CreatesDistinctPrivateFilesInTheDirectory) {
  Platform& p = posix_platform();
  std::string dir;
  ASSERT_EQ(0, p.make_temp_dir(::testing::TempDir(), "tw-temp-file-", dir));
  std::string first, second;
  ASSERT_EQ(0, p.make_temp_file(dir, "msg", first));
  ASSERT_EQ(0, p.make_temp_file(dir, "msg", second));
  EXPECT_NE(first, second);
  EXPECT_EQ(0u, first.rfind(dir + "/msg", 0));
  DirInfo info;
  ASSERT_EQ(0, p.stat_path(first, info, false));
  EXPECT_TRUE(info.is_regular);
  EXPECT_EQ(0u, info.size);
  EXPECT_EQ(0600u, info.mode & 0777);
  std::string none;
  EXPECT_EQ(-1, p.make_temp_file(dir + "/missing", "msg", none));
  p.remove_file(first);
  p.remove_file(second);
  EXPECT_EQ(0, p.remove_dir(dir));
}

}  // namespace
}  // namespace tw
