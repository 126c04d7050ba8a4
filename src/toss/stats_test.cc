/*
 * Exercises saving, loading, reading and summarising the statistics against files built byte by
 * byte. The le16, le32, addr, area_record and node_record helpers spell out the expected layout
 * independently of the code under test, so a change of the format fails here even when save and
 * load still agree with each other. The fixture fills the global configuration with areas and
 * nodes; stats_save takes its counters from there and stats_load puts them back, while stats_read
 * fills a separate StatsFile. Log lines are checked through the captured log_.
 */
#include "toss/stats.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "config/node_fixture.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

// Little-endian pieces of a hand-built statistics file.
std::string le16(unsigned v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; }
// The low half goes first, so 70000, which is 0x00011170, becomes the bytes 70 11 01 00.
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string addr(unsigned zone, unsigned net, unsigned node, unsigned point) {
  return le16(zone) + le16(net) + le16(node) + le16(point);
}
// A record is 124 bytes when aka comes from addr and days has eight entries: 80 of tag, 8 of
// address, the group, 3 zero bytes, 4 of total, 16 of days and 12 for duplicates and the two
// times. The cut positions in the tests below depend on this size.
std::string area_record(const std::string& tag, const std::string& aka, char group, std::uint32_t total,
                        const std::vector<unsigned>& days, std::uint32_t dupes, std::uint32_t first,
                        std::uint32_t last) {
  std::string r = tag;
  r.resize(80, '\0');
  r += aka;
  r += group;
  r += std::string(3, '\0');
  r += le32(total);
  for (unsigned d : days) r += le16(d);
  r += le32(dupes) + le32(first) + le32(last);
  return r;
}
// The nine counters get consecutive values, so two swapped fields cannot go unnoticed: base 20
// gives 20 for netmail in and 28 for duplicates in. With the address and the time a record takes
// 48 bytes.
std::string node_record(const std::string& address, std::uint32_t base, std::uint32_t first) {
  std::string r = address;
  for (std::uint32_t i = 0; i < 9; ++i) r += le32(base + i);  // netmail in ... dupes in
  return r + le32(first);
}

// Statistics live in globals, so stats_day is cleared both before and after each test to keep one
// test's day out of the next. The AKA is appended only after the base SetUp, and area() hands its
// pointer to each new area.
struct StatsTest : NodeFixture {
  void SetUp() override {
    NodeFixture::SetUp();
    stats_day = 0;
    aka_ = &g_cfg.akas.append();
    aka_->address = NodeAddr{2, 280, 5, 0};
  }
  void TearDown() override {
    stats_day = 0;
    NodeFixture::TearDown();
  }
  // Tests hold the returned reference while they append more areas, which relies on append leaving
  // earlier entries where they are.
  AreaEntry& area(const char* tag, std::uint8_t kind) {
    AreaEntry& a = g_cfg.areas.append();
    copy_bounded(a.tag, tag);
    a.kind = kind;
    a.aka = aka_;
    return a;
  }
  NodeEntry& node(NodeAddr address) {
    NodeEntry& n = g_cfg.nodes.append();
    n.address = address;
    return n;
  }
  AkaEntry* aka_ = nullptr;
};

// Of seven configured areas three are expected in the file: echomail, netmail and bad mail. The
// default, local and removed areas and the unconfirmed one are left out, and the area count has to
// agree with the records written.
TEST_F(StatsTest, SaveWritesTheRecordsOfSavedAreasAndEveryNode) {
  AreaEntry& echo = area("ECHO", AREA_ECHOMAIL);
  echo.group = 'A';
  echo.total_messages = 70000;
  for (int i = 0; i < AREA_DAY_COUNT; ++i) echo.day_messages[i] = static_cast<std::uint16_t>(i + 1);
  echo.total_dupes = 3;
  echo.first_time = 1000;
  echo.last_time = 2000;
  area("NET", AREA_NETMAIL);
  area("BADMAIL", AREA_BAD);
  area("DEFAULT", AREA_DEFAULT);
  area("LOCAL", AREA_LOCAL);
  area("GONE", AREA_REMOVED);
  area("NEW", AREA_ECHOMAIL).flags = AREA_UNCONFIRMED;
  NodeEntry& n = node({2, 280, 6, 1});
  // The pointer list follows the order of the fields in the file, giving 100 to 108, which is what
  // node_record produces from base 100.
  for (int i = 0; i < 9; ++i) {
    std::uint32_t* counters[] = {&n.netmail_in,        &n.netmail_in_bytes,   &n.netmail_out,
                                 &n.netmail_out_bytes, &n.echomail_in,        &n.echomail_in_bytes,
                                 &n.echomail_out,      &n.echomail_out_bytes, &n.dupes_in};
    *counters[i] = 100 + i;
  }
  n.first_time = 5000;
  stats_day = 20454;

  ASSERT_EQ(1, stats_save(path("stats").c_str()));
  const std::string want =
      "TST3" + le32(20454) + le32(3) +
      area_record("ECHO", addr(2, 280, 5, 0), 'A', 70000, {1, 2, 3, 4, 5, 6, 7, 8}, 3, 1000, 2000) +
      area_record("NET", addr(2, 280, 5, 0), 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0) +
      area_record("BADMAIL", addr(2, 280, 5, 0), 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0) + le32(1) +
      node_record(addr(2, 280, 6, 1), 100, 5000);
  EXPECT_EQ(want, read("stats"));
  // The temporary name must not survive a successful save.
  EXPECT_FALSE(std::filesystem::exists(path("stats.tw-tmp")));
}

// Records are matched to the configuration by tag without regard to case and by node address. A
// record whose tag is not configured is dropped without a log line, and the next save no longer
// contains it.
TEST_F(StatsTest, LoadSetsConfiguredAreasAndTheFirstMatchingNode) {
  AreaEntry& echo = area("Echo", AREA_ECHOMAIL);  // the file's tag in other letter case
  AreaEntry& local = area("LOCAL", AREA_LOCAL);   // any kind is loaded
  NodeEntry& first = node({2, 280, 6, 0});
  NodeEntry& twin = node({2, 280, 6, 0});
  NodeEntry& other = node({1, 280, 6, 0});
  const std::string file = "TST3" + le32(20450) + le32(3) +
                           area_record("ECHO", addr(0, 0, 0, 0), 0, 42, {9, 8, 7, 6, 5, 4, 3, 2}, 4, 1111, 2222) +
                           area_record("OLDTAG", addr(0, 0, 0, 0), 0, 99, {1, 1, 1, 1, 1, 1, 1, 1}, 9, 1, 1) +
                           area_record("LOCAL", addr(0, 0, 0, 0), 0, 7, {7, 0, 0, 0, 0, 0, 0, 0}, 0, 3, 4) + le32(2) +
                           node_record(addr(0, 280, 6, 0), 10, 777) +  // zone 0 matches the first node of 280/6
                           node_record(addr(2, 280, 6, 0), 20, 888);   // equal again: also the first, never the twin
  write("stats", file);
  ASSERT_EQ(1, stats_load(path("stats").c_str()));
  EXPECT_EQ(20450, stats_day);
  EXPECT_EQ(42u, echo.total_messages);
  EXPECT_EQ(9, echo.day_messages[0]);
  EXPECT_EQ(2, echo.day_messages[7]);
  EXPECT_EQ(4u, echo.total_dupes);
  EXPECT_EQ(1111, echo.first_time);
  EXPECT_EQ(2222, echo.last_time);
  EXPECT_EQ(7u, local.total_messages);
  // The second record replaced the 10 of the first rather than adding to it, so loading assigns
  // counters.
  EXPECT_EQ(20u, first.netmail_in);
  EXPECT_EQ(28u, first.dupes_in);
  EXPECT_EQ(888, first.first_time);
  EXPECT_EQ(0u, twin.netmail_in);
  EXPECT_EQ(0u, other.netmail_in);
  EXPECT_TRUE(log_.empty());
  ASSERT_EQ(1, stats_save(path("again").c_str()));
  EXPECT_EQ(std::string::npos, read("again").find("OLDTAG"));  // a renamed area's old record is gone
}

// Uses the largest 16-bit and 32-bit values, which a narrower or signed conversion on the way
// would change. Comparing the two files byte by byte also covers fields that are not checked one
// by one.
TEST_F(StatsTest, SaveThenLoadGivesTheSameCountersAndFile) {
  AreaEntry& echo = area("ECHO", AREA_ECHOMAIL);
  echo.total_messages = 12;
  echo.day_messages[3] = 65535;
  echo.first_time = 1767225600;
  NodeEntry& n = node({2, 280, 6, 0});
  n.echomail_out_bytes = 0xFFFFFFFFu;
  stats_day = 20454;
  ASSERT_EQ(1, stats_save(path("stats").c_str()));
  const std::string first = read("stats");
  // Cleared so that the values checked after the load can only have come from the file.
  echo.total_messages = 0;
  echo.day_messages[3] = 0;
  echo.first_time = 0;
  n.echomail_out_bytes = 0;
  stats_day = 0;
  ASSERT_EQ(1, stats_load(path("stats").c_str()));
  EXPECT_EQ(12u, echo.total_messages);
  EXPECT_EQ(65535, echo.day_messages[3]);
  EXPECT_EQ(0xFFFFFFFFu, n.echomail_out_bytes);
  ASSERT_EQ(1, stats_save(path("again").c_str()));
  EXPECT_EQ(first, read("again"));
}

// A file without the right magic yields 0 and one log line. Once the magic is right the result is
// 1 however short the file is, and the records that are complete are still applied.
TEST_F(StatsTest, OtherFormatsAreRefusedAndDamagedFilesLoadWhatIsWhole) {
  AreaEntry& echo = area("ECHO", AREA_ECHOMAIL);
  NodeEntry& n = node({2, 280, 6, 0});
  // At 124 bytes, a cut at 100 loses the end of the record, and none of it may be applied. The 20
  // bytes used for a node likewise fall short of its 48.
  const std::string whole_area = area_record("ECHO", addr(2, 280, 5, 0), 0, 5, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0);
  const struct {
    const char* what;
    std::string file;
    int want;
    std::uint32_t echo_total;
    std::uint32_t node_in;
  } cases[] = {
      {"empty file", "", 0, 0, 0},
      {"other magic", "TST2" + le32(1) + le32(0) + le32(0), 0, 0, 0},
      {"magic only", "TST3", 1, 0, 0},
      {"area record cut short", "TST3" + le32(1) + le32(1) + whole_area.substr(0, 100), 1, 0, 0},
      {"a count far beyond the file", "TST3" + le32(1) + le32(0xFFFFFFFFu) + whole_area, 1, 5, 0},
      {"node record cut short", "TST3" + le32(1) + le32(1) + whole_area + le32(1) + std::string(20, '\1'), 1, 5, 0},
      {"node count beyond the file",
       "TST3" + le32(1) + le32(1) + whole_area + le32(0xFFFFFFFFu) + node_record(addr(2, 280, 6, 0), 3, 0), 1, 5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, or a case that loads nothing would show the 5 left by the one before
    // it.
    echo.total_messages = 0;
    n.netmail_in = 0;
    log_.clear();
    write("stats", c.file);
    EXPECT_EQ(c.want, stats_load(path("stats").c_str()));
    EXPECT_EQ(c.echo_total, echo.total_messages);
    EXPECT_EQ(c.node_in, n.netmail_in);
    if (c.want == 0) {
      ASSERT_EQ(1u, log_.size());
      EXPECT_EQ("Unknown format of stats file " + path("stats") + ", exiting...", log_[0]);
    }
  }
  EXPECT_EQ(1, stats_load(path("missing").c_str()));  // the first run: no file yet
}

// A reader without a configuration must tell a sound file from one cut short or followed by something else.
TEST_F(StatsTest, ReadTellsWhatIsWrongWithAFile) {
  const std::string whole_area = area_record("ECHO", addr(2, 280, 5, 0), 'A', 5, {1, 2, 3, 4, 5, 6, 7, 8}, 2, 100, 200);
  const std::string whole_node = node_record(addr(2, 280, 6, 0), 3, 300);
  // The header takes 12 bytes (magic, day and area count), so the area record ends at 12 + 124 =
  // 136 and the node count starts there. The cuts in the table are made at these offsets.
  const std::string sound = "TST3" + le32(20000) + le32(1) + whole_area + le32(1) + whole_node;
  // Damage does not change the result code: a truncated file still reads as STATS_READ_OK with the
  // complete records kept, and only the damage text tells it from a sound one. Callers have to
  // look at both.
  const struct {
    const char* what;
    std::string file;
    int want;
    std::string damage;
    std::size_t areas, nodes;
  } cases[] = {
      {"sound", sound, STATS_READ_OK, "", 1, 1},
      {"no areas and no nodes", "TST3" + le32(20000) + le32(0) + le32(0), STATS_READ_OK, "", 0, 0},
      {"foreign", "PK\x03\x04" + sound.substr(4), STATS_READ_FOREIGN, "", 0, 0},
      {"header cut short", "TST3" + le32(20000), STATS_READ_OK, "it ends inside its header", 0, 0},
      {"area cut short", sound.substr(0, 12 + 100), STATS_READ_OK, "it ends after 0 of its 1 area records", 0, 0},
      {"no node count", sound.substr(0, 12 + 124), STATS_READ_OK, "it ends before its node count", 1, 0},
      {"node cut short", sound.substr(0, sound.size() - 1), STATS_READ_OK, "it ends after 0 of its 1 node records", 1,
       0},
      {"trailing bytes", sound + "x", STATS_READ_OK, "more data follows its last node record", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("stats", c.file);
    StatsFile got;
    EXPECT_EQ(c.want, stats_read(path("stats").c_str(), got));
    EXPECT_EQ(c.damage, got.damage);
    EXPECT_EQ(c.areas, got.areas.size());
    EXPECT_EQ(c.nodes, got.nodes.size());
  }
  StatsFile got;
  write("stats", sound);
  ASSERT_EQ(STATS_READ_OK, stats_read(path("stats").c_str(), got));
  EXPECT_EQ(20000, got.day);
  EXPECT_STREQ("ECHO", got.areas[0].tag);
  EXPECT_EQ('A', got.areas[0].group);
  EXPECT_EQ(5u, got.areas[0].total_messages);
  EXPECT_EQ(8u, got.areas[0].day_messages[7]);
  EXPECT_EQ(200u, got.areas[0].last_time);
  EXPECT_EQ(280u, got.nodes[0].address.net);
  EXPECT_EQ(3u, got.nodes[0].netmail_in);
  // From base 3 the fifth counter is 7, the seventh 9 and the ninth 11, which pins the position of
  // each field.
  EXPECT_EQ(7u, got.nodes[0].echomail_in);
  EXPECT_EQ(9u, got.nodes[0].echomail_out);
  EXPECT_EQ(11u, got.nodes[0].dupes_in);
  EXPECT_EQ(300u, got.nodes[0].first_time);
  EXPECT_EQ(STATS_READ_NO_FILE, stats_read(path("missing").c_str(), got));
}

TEST_F(StatsTest, StoredTagEndsAtItsField) {
  AreaEntry& a = area(std::string(79, 'T').c_str(), AREA_ECHOMAIL);
  // 80 letters and no terminator: the tag is cut at the field, and the bytes after it are the AKA.
  std::string record = area_record("", addr(2, 280, 5, 0), 0, 5, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0);
  // The replacement has the same length as the field, so the address still starts at byte 80.
  record.replace(0, 80, std::string(80, 'T'));
  write("stats", "TST3" + le32(1) + le32(1) + record + le32(0));
  ASSERT_EQ(1, stats_load(path("stats").c_str()));
  EXPECT_EQ(5u, a.total_messages);  // the 79 characters that a tag can hold
}

// The first pass fails the write and the second the rename. Either way the old content stays, the
// temporary file is removed and the same two log lines appear.
TEST_F(StatsTest, FailedSaveKeepsTheOldFile) {
  area("ECHO", AREA_ECHOMAIL).total_messages = 1;
  write("stats", "old");
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    log_.clear();
    // Created anew in each pass, so a failure armed for the write is not carried over to the
    // rename.
    FakePlatform fake;
    ScopedPlatform use(fake);
    fake.fail_nth(which == 0 ? fake.fail_write : fake.fail_rename, 1, ENOSPC);
    EXPECT_EQ(0, stats_save(path("stats").c_str()));
    EXPECT_EQ("old", read("stats"));
    EXPECT_FALSE(std::filesystem::exists(path("stats.tw-tmp")));
    ASSERT_EQ(2u, log_.size());
    EXPECT_EQ("Unable to open " + path("stats") + " for writing", log_[0]);
    EXPECT_EQ("Error: No space left on device", log_[1]);
  }
  log_.clear();
  EXPECT_EQ(0, stats_save(""));  // no STATSFILE configured
  ASSERT_EQ(2u, log_.size());
  EXPECT_EQ("Unable to open  for writing", log_[0]);
}

// SetUp left stats_day at 0, meaning no day yet; saving then sets it from the clock, in whole days
// of 86400 seconds, both in memory and at offset 4 of the file, right after the magic.
TEST_F(StatsTest, FirstSaveStoresToday) {
  FakePlatform fake;
  ScopedPlatform use(fake);
  ASSERT_EQ(1, stats_save(path("stats").c_str()));
  EXPECT_EQ(static_cast<std::int32_t>(fake.clock / 86400), stats_day);
  EXPECT_EQ(le32(static_cast<std::uint32_t>(fake.clock / 86400)), read("stats").substr(4, 4));
}

// Areas without traffic in this run get no line, and the duplicates in brackets appear only when
// there are some. The three lines of totals are printed in any case, zeros included.
TEST_F(StatsTest, SummaryListsAreasWithTrafficAndTheTotals) {
  area("ECHO", AREA_ECHOMAIL).run_messages = 3;
  AreaEntry& dupes = area("DUPED", AREA_ECHOMAIL);
  dupes.run_messages = 1;
  dupes.run_dupes = 2;
  area("QUIET", AREA_ECHOMAIL);
  g_run.read = 6;
  g_run.written = 12;
  g_run.imported = 4;
  g_run.routed = 1;
  g_run.bad = 0;
  g_run.dupes = 2;
  stats_print_summary();
  const std::vector<std::string> want = {
      "Area ECHO -- 3 messages",
      "Area DUPED -- 1 messages (2 dupes)",
      "   Total ->     Read messages:      6     Written messages:     12",
      "Imported -> Imported messages:      4      Routed netmails:      1",
      "     Bad ->      Bad messages:      0   Duplicate messages:      2",
  };
  EXPECT_EQ(want, log_);

  // Area lines come from the counters in each area and totals from g_run, so both have to be
  // cleared.
  for (AreaEntry& a : g_cfg.areas) a.run_messages = a.run_dupes = 0;
  g_run = RunCounters{};
  log_.clear();
  stats_print_summary();  // a run that tossed nothing
  const std::vector<std::string> zeros = {
      "   Total ->     Read messages:      0     Written messages:      0",
      "Imported -> Imported messages:      0      Routed netmails:      0",
      "     Bad ->      Bad messages:      0   Duplicate messages:      0",
  };
  EXPECT_EQ(zeros, log_);
}

}  // namespace
}  // namespace tw
