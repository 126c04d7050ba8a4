// Shared helpers of the end-to-end tests: a temporary node directory and a run of the real binary in it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tw_e2e {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << data;
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Passes when the shell test check does; otherwise the failure names the Debian packages the test needs. The
// tests never install anything: the README's test command does.
inline ::testing::AssertionResult installed(const std::string& check, const std::string& packages) {
  const std::string quiet_check = "(" + check + ") >/dev/null 2>&1";
  if (std::system(quiet_check.c_str()) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "this test needs the Debian package(s) " << packages
                                       << ": apt-get install --no-install-recommends " << packages;
}

// A node directory under the test's temporary directory; removed afterwards.
struct NodeDir : ::testing::Test {
  void SetUp() override {
    dir_ = ::testing::TempDir() + "tw-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_.data()));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void copy_from(const std::string& source) {
    std::filesystem::copy(source, dir_,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }

  // Runs tarnwick in the node directory; console output goes to console.txt. Returns the exit code.
  int run(const std::string& args, const std::string& env = "") {
    const std::string cmd =
        "cd '" + dir_ + "' && " + env + (env.empty() ? "" : " ") + TARNWICK_BIN " " + args + " >console.txt 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Starts tarnwick with args in the node directory without waiting for it, its console output in
  // console.txt; the child's process id.
  pid_t start_run(const std::vector<std::string>& args) const {
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = ::open(path("console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (chdir(dir_.c_str()) != 0 || out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>(TARNWICK_BIN)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(TARNWICK_BIN, argv.data());
      _exit(127);
    }
    return pid;
  }
  std::string console() const { return read_file(path("console.txt")); }
  std::string log() const { return read_file(path("tarnwick.log")); }

  std::string dir_;
};

// Whether a program wrote to the FIFO at path within a minute: bounded only so that a program that never gets
// there fails the test instead of hanging it.
inline bool heard_from(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  pollfd ready{fd, POLLIN, 0};
  const bool heard = poll(&ready, 1, 60000) == 1;
  ::close(fd);
  return heard;
}

// A FIFO that a program waits at: when the test ends, even by failing, a line is written to it without
// waiting, so that the program goes on; nothing when no program waits.
struct OpenGate {
  std::string fifo;
  ~OpenGate() {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t put = ::write(fd, "go\n", 3);
    ::close(fd);
  }
};

}  // namespace tw_e2e
