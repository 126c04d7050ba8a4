#include "base/busy_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/temp_dir_fixture.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

struct BusyCreate : TempDirTest {
  void SetUp() override {
    TempDirTest::SetUp();
    fake_.gone_processes = {777};
  }
  FakePlatform fake_;
  ScopedPlatform use_{fake_};
};

constexpr const char* STAMP = "tarnwick 4242 fakehost\n";

// The stamp is in the file the moment the name exists; the temporary name never outlives the call.
TEST_F(BusyCreate, PlacesTheStampedFileOrFindsItTaken) {
  ASSERT_EQ(1, busy_create(path("a.bsy"), STAMP));
  EXPECT_EQ(STAMP, read("a.bsy"));
  EXPECT_EQ(path("a.bsy.tarnwick-fakehost-4242"), busy_temp_name(path("a.bsy")));
  write("b.bsy", "");  // a mailer's, or LOCK's
  EXPECT_EQ(0, busy_create(path("b.bsy"), STAMP));
  EXPECT_EQ(0, busy_create(path("a.bsy"), "tarnwick 1 fakehost\n"));
  EXPECT_EQ("", read("b.bsy"));
  EXPECT_EQ(STAMP, read("a.bsy"));
  // LOCK's busy file is made empty, exclusively, and never taken for stale.
  ASSERT_EQ(1, busy_create(path("lock.busy"), ""));
  EXPECT_EQ(0, busy_create(path("lock.busy"), ""));
  EXPECT_EQ("", read("lock.busy"));
  EXPECT_EQ(0, busy_remove_stale(path("lock.busy")));
  EXPECT_EQ((std::vector<std::string>{"a.bsy", "b.bsy", "lock.busy"}), names(""));
}

// Whatever fails on the way leaves neither the busy file nor its temporary name.
TEST_F(BusyCreate, FailureLeavesNothingBehind) {
  const struct {
    const char* what;
    FakePlatform::Fault FakePlatform::*fault;
    int error;
  } cases[] = {
      {"open", &FakePlatform::fail_open, EACCES},   {"write", &FakePlatform::fail_write, ENOSPC},
      {"sync", &FakePlatform::fail_sync, EIO},      {"close", &FakePlatform::fail_close, EIO},
      {"placing", &FakePlatform::fail_rename, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.fail_nth(fake_.*c.fault, 1, c.error);
    EXPECT_EQ(-1, busy_create(path("a.bsy"), STAMP));
    EXPECT_EQ(c.error, platform().last_error());
    EXPECT_EQ(std::vector<std::string>{}, names(""));
  }
}

// A file system that can put no file in place without replacing it gets the busy file made as before: created
// exclusively, then stamped.
TEST_F(BusyCreate, FileSystemWithoutNoReplaceRenameStillGetsTheStamp) {
  fake_.fail_nth(fake_.fail_rename, 1, EPERM);
  ASSERT_EQ(1, busy_create(path("a.bsy"), STAMP));
  EXPECT_EQ(STAMP, read("a.bsy"));
  EXPECT_EQ(std::vector<std::string>{"a.bsy"}, names(""));
}

// A killed process that had our id left its temporary file: it is ours to replace.
TEST_F(BusyCreate, TemporaryFileOfAKilledProcessWithOurIdIsReplaced) {
  write("a.bsy.tarnwick-fakehost-4242", "tarnwick 4242 fakehost\n");
  ASSERT_EQ(1, busy_create(path("a.bsy"), STAMP));
  EXPECT_EQ(std::vector<std::string>{"a.bsy"}, names(""));
}

// Free busy files made together get one flush for all of them, and every stamp is on the disk before any name
// appears: when that flush fails, none is placed and nothing is left.
TEST_F(BusyCreate, TogetherOneFlushForAllOrNothingPlaced) {
  write("b.bsy", "");  // a mailer's
  const std::vector<std::string> paths = {path("a.bsy"), path("b.bsy"), path("c.bsy"), path("d.bsy")};
  std::vector<bool> placed;
  fake_.fail_nth(fake_.fail_sync, 2, EIO);  // a second flush would fail
  busy_create_together(paths, STAMP, placed);
  EXPECT_EQ((std::vector<bool>{true, false, true, true}), placed);
  for (const char* name : {"a.bsy", "c.bsy", "d.bsy"}) EXPECT_EQ(STAMP, read(name));
  EXPECT_EQ("", read("b.bsy"));
  EXPECT_EQ((std::vector<std::string>{"a.bsy", "b.bsy", "c.bsy", "d.bsy"}), names(""));

  for (const char* name : {"a.bsy", "c.bsy", "d.bsy"}) std::filesystem::remove(path(name));
  fake_.fail_nth(fake_.fail_sync, 1, EIO);
  busy_create_together(paths, STAMP, placed);
  EXPECT_EQ((std::vector<bool>{false, false, false, false}), placed);
  EXPECT_EQ(std::vector<std::string>{"b.bsy"}, names(""));
}

// Only the temporary files of gone processes of this host go; nothing else of the directory is touched.
TEST_F(BusyCreate, LeftoversOfGoneProcessesAreRemoved) {
  const char* kept[] = {
      "00010002.bsy",
      "00010002.bsy.tarnwick-fakehost-778",   // still running
      "00010002.bsy.tarnwick-fakehost-4242",  // this process: it may be placing it
      "00010002.bsy.tarnwick-otherhost-777",  // another host's process, whatever it is
      "00010002.bsy.tarnwick-fakehost-777x",  // not our name
      "00010002.bsy.tarnwick-fakehost-",      // no process
      "00010002.bsy.stale-777",               // not our name
      "tarnwick-fakehost-777",                // not our name
  };
  for (const char* name : kept) write(name, "tarnwick 777 fakehost\n");
  write("00010003.bsy.tarnwick-fakehost-777", "tarnwick 777 fakehost\n");
  write("tarnwick.cfg.busy.tarnwick-fakehost-777", "tarnwick 777 fakehost\n");
  fake_.host = "fake-host";  // a dash in the host name
  write("x.bsy.tarnwick-fake-host-777", "tarnwick 777 fake-host\n");
  write("x.bsy.tarnwick-host-777", "tarnwick 777 host\n");
  busy_remove_leftovers(path("00010002.bsy"));
  fake_.host = "fakehost";
  busy_remove_leftovers(path("00010002.bsy"));
  std::vector<std::string> want(std::begin(kept), std::end(kept));
  want.push_back("x.bsy.tarnwick-host-777");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, names(""));
}

}  // namespace
}  // namespace tw
