// Shared helpers of the end-to-end tests: a temporary node directory and a run of the real binary in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
  std::string console() const { return read_file(path("console.txt")); }
  std::string log() const { return read_file(path("tarnwick.log")); }

  std::string dir_;
};

}  // namespace tw_e2e
