#include "toss/read_ahead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/temp_dir_fixture.h"
#include "base/text.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

constexpr std::uint64_t MB = 1u << 20;

struct ReadAheadTest : TempDirTest {
  FakePlatform fake;
  std::vector<DirEntry> files;
  // A file whose entry says it holds size bytes; what it really holds does not matter.
  void add(const char* name, std::uint64_t size) {
    write(name, "x");
    DirEntry e;
    copy_bounded(e.name, name);
    e.size = size;
    files.push_back(e);
  }
  // Steps the toss through the files: read_at[i] names the files read when it comes to the i-th.
  void expect_reads(const std::vector<std::vector<std::string>>& read_at) {
    ScopedPlatform scoped(fake);
    InboundReadAhead ahead(dir_.c_str(), files);
    for (std::size_t i = 0; i < read_at.size(); ++i) {
      SCOPED_TRACE(files[i].name);
      ahead.at(i);
      std::vector<std::string> got;
      for (const std::string& p : fake.warmed) got.push_back(p.substr(p.find_last_of('/') + 1));
      fake.warmed.clear();
      EXPECT_EQ(read_at[i], got);
    }
  }
};

TEST_F(ReadAheadTest, ReadsTheFilesAfterTheTossesOneWithinTheBound) {
  ASSERT_EQ(64 * MB, READ_AHEAD_BYTES);
  add("a.pkt", 10 * MB);
  add("b.pkt", 30 * MB);
  add("c.pkt", 30 * MB);
  add("d.pkt", 10 * MB);
  add("e.pkt", 80 * MB);  // more than the bound: read alone, once it is next
  add("f.pkt", 1 * MB);
  const std::vector<std::vector<std::string>> read_at = {
      {"b.pkt", "c.pkt"}, {"d.pkt"}, {}, {"e.pkt"}, {"f.pkt"}, {},
  };
  expect_reads(read_at);
}

TEST_F(ReadAheadTest, ReadsAgainOnlyOnceHalfOfItIsUsedUp) {
  for (const char* name : {"a.pkt", "b.pkt", "c.pkt", "d.pkt", "e.pkt", "f.pkt", "g.pkt", "h.pkt", "i.pkt", "j.pkt"})
    add(name, 10 * MB);
  const std::vector<std::vector<std::string>> read_at = {
      {"b.pkt", "c.pkt", "d.pkt", "e.pkt", "f.pkt", "g.pkt"}, {}, {}, {"h.pkt", "i.pkt", "j.pkt"}, {}, {},
  };
  expect_reads(read_at);
}

TEST_F(ReadAheadTest, StartsNoMoreWhileItReadsAndStopsWithTheToss) {
  add("a.pkt", 1 * MB);
  add("b.pkt", 1 * MB);
  add("c.pkt", 1 * MB);
  fake.defer_background = true;  // the reads end only when they are waited for
  ScopedPlatform scoped(fake);
  {
    InboundReadAhead ahead(dir_.c_str(), files);
    ahead.at(0);
    // Still reading: anything started now would first wait for the reads before, and so make them here.
    ahead.at(1);
    EXPECT_TRUE(fake.warmed.empty());
  }
  // The toss is over before the reads began: none is made.
  EXPECT_TRUE(fake.warmed.empty());
}

}  // namespace
}  // namespace tw
