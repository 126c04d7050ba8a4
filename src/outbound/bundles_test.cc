#include "outbound/bundles.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "base/scoped_tz_fixture.h"
#include "outbound/outbound_fixture.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

constexpr std::time_t THURSDAY = 1767225600;  // 2026-01-01 00:00:00 UTC, 0x6955b900
constexpr std::time_t WEDNESDAY = THURSDAY - 86400;

struct Bundles : OutboundFixture {
  void SetUp() override {
    OutboundFixture::SetUp();
    fake_.clock = THURSDAY;
  }
  ScopedTz utc_{"UTC"};
  FakePlatform fake_;
  ScopedPlatform use_{fake_};
};

TEST_F(Bundles, NextNameFollowsSizeLimitAndWrapsAfterSaturday) {
  const struct {
    const char* current;  // the node's bundle name, its file written with the size below
    std::uint64_t size;   // of the current file; -1 none
    std::int64_t max_size;
    const char* also;  // another bundle file of the node, written with 5 bytes
    const char* want;
  } cases[] = {
      {"0000abcd.mo3", 100, 0, nullptr, "0000abcd.mo4"},  // without a limit every filled bundle is full
      {"0000abcd.mo3", 100, 1024, nullptr, "0000abcd.mo3"},
      {"0000abcd.mo3", 1024, 1024, nullptr, "0000abcd.mo3"},  // not larger than the limit
      {"0000abcd.mo3", 1025, 1024, nullptr, "0000abcd.mo4"},
      {"0000abcd.mo3", 0, 1024, nullptr, "0000abcd.mo4"},  // sent and truncated by the mailer
      {"0000abcd.mo9", 100, 0, nullptr, "0000abcd.tu0"},
      {"0000abcd.sa9", 100, 0, nullptr, "0000abcd.su0"},
      {"0000abcd.mo3", 100, 0, "0000abcd.mo4", "0000abcd.mo3"},                      // the next one is still waiting
      {"0000abcd.mo3", static_cast<std::uint64_t>(-1), 0, nullptr, "0000abcd.su0"},  // the mailer deleted it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " " + std::to_string(c.size));
    std::filesystem::remove_all(path("pkt"));
    std::filesystem::create_directory(path("pkt"));
    if (c.size != static_cast<std::uint64_t>(-1)) write(std::string("pkt/") + c.current, std::string(c.size, 'z'));
    if (c.also) write(std::string("pkt/") + c.also, "12345");
    g_cfg.max_bundle_size = c.max_size;
    g_cfg.nodes.clear();
    NodeEntry& node = add_node(addr(2, 1, 2));
    copy_bounded(node.bundle_name, c.current);
    ASSERT_EQ(1, load_bundle_files());
    EXPECT_EQ(c.want, choose_bundle_name(node));
    EXPECT_STREQ(c.want, node.bundle_name);
    EXPECT_EQ(std::string(c.want) == c.current ? "" : "2:1/2 " + std::string(c.want) + "\n", read("pkt/twindex"));
  }
}

TEST_F(Bundles, WeekdayNamingStartsEachDayAtZero) {
  g_cfg.switches |= CFG_WEEKDAYNAMING;
  g_cfg.max_bundle_size = 1 << 20;
  NodeEntry& node = add_node(addr(2, 1, 2));
  fake_.clock = WEDNESDAY;
  ASSERT_EQ(1, load_bundle_files());
  const std::string first = choose_bundle_name(node);
  EXPECT_EQ("69546780.we0", first);  // the number is the time: 0x69546780
  write("pkt/" + first, "packed");
  ASSERT_EQ(1, load_bundle_files());
  EXPECT_EQ(first, choose_bundle_name(node));  // not full: kept all day
  fake_.clock = THURSDAY;
  EXPECT_EQ("69546780.th0", choose_bundle_name(node));
  copy_bounded(node.bundle_name, "69546780.we9");  // the next index would be th0 anyway
  write("pkt/69546780.we9", "x");
  ASSERT_EQ(1, load_bundle_files());
  EXPECT_EQ("69546780.th0", choose_bundle_name(node));
}

TEST_F(Bundles, NewNumbersAvoidEveryNumberInUseAndSentBundlesGo) {
  write("pkt/6955b900.tu1", "stale");  // a bundle of nobody's with the number the clock gives
  NodeEntry& other = add_node(addr(2, 1, 3));
  copy_bounded(other.bundle_name, "6955B901.mo0");
  NodeEntry& node = add_node(addr(2, 1, 2, 4));
  ASSERT_EQ(1, load_bundle_files());
  EXPECT_EQ("6955b902.su0", choose_bundle_name(node));
  EXPECT_EQ("2:1/3 6955B901.mo0\n2:1/2.4 6955b902.su0\n", read("pkt/twindex"));

  // Empty bundles of the node's number are deleted; others stay.
  write("pkt/6955b902.su0", "");
  write("pkt/6955B902.MO3", "");
  write("pkt/6955b902.mo4", "full");
  write("pkt/6955b901.mo1", "");
  ASSERT_EQ(1, load_bundle_files());
  EXPECT_EQ("6955b902.su1", choose_bundle_name(node));
  EXPECT_EQ((std::vector<std::string>{"6955b900.tu1", "6955b901.mo1", "6955b902.mo4", "twindex"}), names("pkt"));
  EXPECT_EQ(3u, bundle_files().size());
  note_bundle("6955b902.su1", 77, 10);
  note_bundle("6955B902.MO4", 78, 11);  // found ignoring case
  ASSERT_EQ(4u, bundle_files().size());
  EXPECT_STREQ("6955b902.su1", bundle_files().last()->name);
  EXPECT_EQ(10u, bundle_files().last()->size);
  for (const DirEntry& e : bundle_files()) {
    if (std::string(e.name) != "6955b902.mo4") continue;
    EXPECT_EQ(78, e.time);
    EXPECT_EQ(11u, e.size);
  }
}

TEST_F(Bundles, IndexGivesNamesToConfiguredNodesAndClearsDuplicates) {
  NodeEntry& a = add_node(addr(2, 1, 2));
  NodeEntry& b = add_node(addr(2, 1, 3, 1));
  NodeEntry& c = add_node(addr(2, 1, 4));
  NodeEntry& d = add_node(addr(2, 1, 5));
  copy_bounded(d.bundle_name, "0000ffff.mo0");  // an old name that the index no longer lists
  write("pkt/twindex",
        "2:1/2 0000abcd.mo0\n"
        "2:1/3.1 0000ABCD.tu1\n"  // the same number
        "2:1/4 0000beef.we2\r\n"
        "2:1/9 00001111.th0\n"  // no such node
        "2:1/5 garbage\n"
        "nonsense\n");
  load_bundle_index();
  EXPECT_STREQ("0000abcd.mo0", a.bundle_name);
  EXPECT_STREQ("", b.bundle_name);
  EXPECT_STREQ("0000beef.we2", c.bundle_name);
  EXPECT_STREQ("", d.bundle_name);
  EXPECT_EQ((std::vector<std::string>{"Warning: The same bundle name is used for 2:1/2.0 and 2:1/3.1",
                                      "Cleared bundle name for 2:1/3.1"}),
            log_);
  EXPECT_EQ("2:1/2 0000abcd.mo0\n2:1/4 0000beef.we2\n", read("pkt/twindex"));
  EXPECT_FALSE(exists("pkt/twindex.tw-tmp"));
}

}  // namespace
}  // namespace tw
