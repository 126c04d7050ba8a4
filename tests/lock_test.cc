// The busy file keeps two runs on one configuration apart.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e_util.h"

namespace tw_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

pid_t start(const std::string& dir, const std::string& console) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(99);
    const int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(TARNWICK_BIN, "tarnwick", "SETTINGS", "tarnwick.cfg", static_cast<char*>(nullptr));
    _exit(98);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls for a condition that another process brings about; gives up after a minute.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

using BusyFile = NodeDir;

TEST_F(BusyFile, SecondRunWaitsUntilTheFirstHasEnded) {
  // The log is a FIFO, so the first run holds the busy file while it waits for a reader of its log.
  write_file(path("tarnwick.cfg"),
             "AKA 2:280/5\nLOGFILE tarnwick.log\nSTATSFILE tarnwick.sts\nINBOUND .\nOUTBOUND .\n");
  ASSERT_EQ(0, mkfifo(path("tarnwick.log").c_str(), 0644));

  const pid_t first = start(dir_, path("first.txt"));
  ASSERT_TRUE(eventually([&] { return exists(path("tarnwick.cfg.busy")); }));
  const pid_t second = start(dir_, path("second.txt"));
  ASSERT_TRUE(eventually([&] { return read_file(path("second.txt")).find("already in use") != std::string::npos; }));

  // Opened for reading and writing, the FIFO never reports its end while the test reads it.
  const int log_fd = open(path("tarnwick.log").c_str(), O_RDWR);
  ASSERT_GE(log_fd, 0);
  std::string log_text;
  std::thread reader([&] {
    char buf[512];
    for (;;) {
      const ssize_t n = read(log_fd, buf, sizeof buf);
      if (n <= 0) break;
      log_text.append(buf, static_cast<std::size_t>(n));
      if (std::count(log_text.begin(), log_text.end(), '\n') >= 4) break;
    }
  });
  EXPECT_EQ(0, wait_exit(first));
  EXPECT_EQ(0, wait_exit(second));
  reader.join();
  close(log_fd);

  EXPECT_EQ("Configuration file " + path("tarnwick.cfg") + " is already in use (busy file " +
                path("tarnwick.cfg.busy") +
                ", UNLOCK removes it), waiting 10 seconds...\n"
                "Tarnwick v1.1\nTarnwick end \n",
            read_file(path("second.txt")));
  // The second run starts only after the first has logged its end.
  const auto first_end = log_text.find("Tarnwick end");
  const auto second_start = log_text.find("Tarnwick v1.1", log_text.find("Tarnwick v1.1") + 1);
  ASSERT_NE(std::string::npos, first_end);
  ASSERT_NE(std::string::npos, second_start);
  EXPECT_LT(first_end, second_start);
  EXPECT_FALSE(exists(path("tarnwick.cfg.busy")));
}

// LOCK's busy file names no process, so a run never takes it for stale: it waits until broken off, and only
// UNLOCK removes the file.
TEST_F(BusyFile, LockIsKeptThroughABrokenWaitUntilUnlock) {
  write_file(path("tarnwick.cfg"), "AKA 2:280/5\nLOGFILE tarnwick.log\nINBOUND .\nOUTBOUND .\n");
  ASSERT_EQ(0, run("LOCK SETTINGS tarnwick.cfg"));
  ASSERT_TRUE(exists(path("tarnwick.cfg.busy")));
  const pid_t waiting = start(dir_, path("console.txt"));
  ASSERT_TRUE(eventually([&] { return console().find("already in use") != std::string::npos; }));
  kill(waiting, SIGINT);
  EXPECT_EQ(10, wait_exit(waiting));
  EXPECT_THAT(console(), HasSubstr("(busy file " + path("tarnwick.cfg.busy") + ", UNLOCK removes it)"));
  EXPECT_THAT(console(), HasSubstr("Failed to lock configuration file " + path("tarnwick.cfg") + "\n"));
  EXPECT_THAT(console(), Not(HasSubstr("stale")));
  EXPECT_TRUE(exists(path("tarnwick.cfg.busy")));
  ASSERT_EQ(0, run("UNLOCK SETTINGS tarnwick.cfg"));
  EXPECT_FALSE(exists(path("tarnwick.cfg.busy")));
}

// A run killed while it holds the configuration leaves its busy file; the next run sees that its process is
// gone, says so in the log and runs at once.
TEST_F(BusyFile, KilledRunsBusyFileIsTakenOverByTheNextRun) {
  write_file(path("tarnwick.cfg"),
             "AKA 2:280/5\nLOGFILE tarnwick.log\nSTATSFILE tarnwick.sts\nINBOUND .\nOUTBOUND .\n");
  ASSERT_EQ(0, mkfifo(path("tarnwick.log").c_str(), 0644));  // the run stops at its log, holding the busy file
  const pid_t killed = start(dir_, path("first.txt"));
  ASSERT_TRUE(eventually([&] { return exists(path("tarnwick.cfg.busy")); }));
  kill(killed, SIGKILL);
  EXPECT_EQ(-1, wait_exit(killed));
  ASSERT_TRUE(exists(path("tarnwick.cfg.busy")));
  std::filesystem::remove(path("tarnwick.log"));

  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg"));
  const std::string line =
      "Removed stale busy file " + path("tarnwick.cfg.busy") + " left by process " + std::to_string(killed);
  EXPECT_THAT(console(), HasSubstr(line + "\n"));
  EXPECT_THAT(console(), Not(HasSubstr("already in use")));
  EXPECT_THAT(log(), HasSubstr(line + "\n"));
  EXPECT_FALSE(exists(path("tarnwick.cfg.busy")));
}

}  // namespace
}  // namespace tw_e2e
