#include "base/msgid_serial.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "base/temp_dir_fixture.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

struct MsgidSerial : TempDirTest {
  void SetUp() override {
    TempDirTest::SetUp();
    fake_.clock = 1000000;
  }
  void TearDown() override {
    msgid_serial_use_file("");
    TempDirTest::TearDown();
  }
  // A run as the driver starts it: the file named, then count numbers taken.
  std::vector<std::uint32_t> run(int count) {
    msgid_serial_use_file(path("twmsgid"));
    std::vector<std::uint32_t> out;
    for (int i = 0; i < count; ++i) out.push_back(msgid_serial_next());
    return out;
  }
  FakePlatform fake_;
  ScopedPlatform use_{fake_};
};

TEST_F(MsgidSerial, RunsInOneSecondNeverRepeatANumber) {
  std::set<std::uint32_t> seen;
  // More than a block in one run, then runs that start within the same second.
  for (const int count : {MSGID_SERIAL_BLOCK + 5, 3u, 1u, MSGID_SERIAL_BLOCK}) {
    for (const std::uint32_t n : run(static_cast<int>(count))) EXPECT_TRUE(seen.insert(n).second) << n;
  }
  EXPECT_EQ(1000000u, *seen.begin());  // the clock's seconds are the floor
  // The file holds the end of what was reserved, durably before any number of it was used.
  EXPECT_EQ(std::to_string(1000000 + 5 * MSGID_SERIAL_BLOCK - 1) + "\n", read("twmsgid"));
  std::string file;
  int code = 0;
  EXPECT_EQ(0, msgid_serial_take_error(file, code));
}

TEST_F(MsgidSerial, ALostOrDamagedFileFallsBackOnTheClock) {
  const std::uint32_t first = run(1)[0];
  fake_.clock += 10000;  // later, after the file was lost
  std::filesystem::remove(path("twmsgid"));
  EXPECT_EQ(first + 10000, run(1)[0]);
  write("twmsgid", "garbage\n");
  fake_.clock += 1;
  EXPECT_EQ(first + 10001, run(1)[0]);
  // A clock set back does not take the numbers with it.
  fake_.clock -= 50000;
  EXPECT_EQ(first + 10001 + MSGID_SERIAL_BLOCK, run(1)[0]);
}

TEST_F(MsgidSerial, AFailedReservationIsToldOnceAndTheRunGoesOn) {
  fake_.fail_nth(fake_.fail_open, 2, ENOSPC);  // the first open reads the old file, the second writes the new one
  const std::vector<std::uint32_t> got = run(MSGID_SERIAL_BLOCK + 1);
  std::string file;
  int code = 0;
  ASSERT_EQ(1, msgid_serial_take_error(file, code));
  EXPECT_EQ(path("twmsgid"), file);
  EXPECT_EQ(ENOSPC, code);
  EXPECT_EQ(0, msgid_serial_take_error(file, code));
  const std::set<std::uint32_t> distinct(got.begin(), got.end());
  EXPECT_EQ(got.size(), distinct.size());
  EXPECT_EQ(1000000 + 2 * MSGID_SERIAL_BLOCK, run(1)[0]);  // the second block reached the file
}

}  // namespace
}  // namespace tw
