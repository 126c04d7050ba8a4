/*
 * Runs the sysop's jobs on a small configuration whose areas carry fake messagebase formats, so
 * rescans and purges only record what they were asked. The hooks leave their arguments in g_count
 * and g_purged, while mail and log lines are read back from sent_ and log_. SetUp has to load the
 * configuration before it attaches the formats, and PurgeJobTest adds its rules on top of that.
 * Several tests plant a removed area to prove that a job closed its run frame even when it
 * refused.
 */
#include "driver/maintenance.h"

#include <gtest/gtest.h>

#include "areafix/areafix.h"
#include "areafix/areafix_fixture.h"
#include "mb/messagebase.h"
#include "platform/platform.h"

namespace tw {
namespace {

// The node entries differ on purpose: 2:280/5 has NOTIFY and a route, 2:280/6 has a route but no
// NOTIFY, and 3:100/5 has NOTIFY but lies outside the only route, ZONE 2. The same text is written
// to disk by the removal test, which cuts the ECHO1 block out by exact match, so a change to that
// block must be made there too.
const std::string CONFIG =
    "SYSOP \"Joe Sysop\"\n"
    "AKA 2:280/1\n"
    "AKA 3:100/1\n"
    "; nodes\n"
    "NODE 2:280/5 \"\" \"\" NOTIFY SENDAREAFIX SENDTEXT\n"
    "AREAFIXINFO \"Secret\" \"A\" \"\" \"\"\n"
    "REMOTEAF \"AreaFix\" \"robotpw\"\n"
    "REMOTESYSOP \"Bob\"\n"
    "NODE 2:280/6 \"\" \"\"\n"
    "REMOTESYSOP \"Quiet\"\n"
    "NODE 3:100/5 \"\" \"\" NOTIFY\n"
    "ROUTE \"ZONE 2\" NET 2:280/1\n"
    "AREA ECHO1 2:280/1\n"
    "EXPORT 2:280/5 2:280/6\n"
    "GROUP A\n"
    "; keep this comment\n"
    "AREA PASS 2:280/1\n"
    "NETMAIL NETMAIL 2:280/1 MSG netmail\n"
    "AREA NORESCAN 2:280/1\n"
    "AREA FAKE 2:280/1\n"
    "EXPORT 2:280/6\n";

// Starts at a count no test asks for, so that a recorded 0 proves the hook was called.
long g_count = -2;
Result fake_import(MailMessage&, AreaEntry&) { return RESULT_OK; }
// Never calls the handler, which is why the job reports 0 messages.
int fake_rescan(AreaEntry&, long count, const MessageHandler&) {
  g_count = count;
  return 1;
}
// Every purge asked for: the area and its rules. An area tagged FAIL fails after removing one message.
std::vector<std::pair<std::string, PurgeRules>> g_purged;
// Adds to the counts instead of setting them, and does so before it fails, so a failed area still
// contributes what it removed.
int fake_purge(AreaEntry& area, const PurgeRules& rules, PurgeCounts& counts) {
  g_purged.emplace_back(area.tag, rules);
  counts.removed += 1;
  counts.kept += 2;
  counts.bytes_freed += 100;
  return std::string_view(area.tag) != "FAIL";
}
const MessagebaseFormat RESCANNABLE = {"FAKE", "", nullptr, nullptr, fake_import, nullptr, fake_rescan, fake_purge};
// One initializer fewer than RESCANNABLE: the purge hook is left null as well as the rescan hook,
// so this format serves both refusals.
const MessagebaseFormat NO_RESCAN = {"FAKE", "", nullptr, nullptr, fake_import, nullptr, nullptr};

struct MaintenanceTest : AreafixFixture {
  void SetUp() override {
    AreafixFixture::SetUp();
    load(CONFIG);
    config_find_area(g_cfg, "FAKE")->format = &RESCANNABLE;
    config_find_area(g_cfg, "NORESCAN")->format = &NO_RESCAN;
    // run_end saves the statistics here after a done job; a configured file that cannot be written
    // would turn the result into 0.
    copy_bounded(g_cfg.stats_file, path("stats.dat"));
  }
  // An area marked removed before the job: run_end frees it, so its absence shows that the frame was closed.
  void plant_removed_area() {
    AreaEntry& a = g_cfg.areas.append();
    copy_bounded(a.tag, "PLANTED");
    a.kind = AREA_REMOVED;
  }
  // Walks the list itself, so the answer does not depend on how config_find_area treats removed
  // areas.
  bool removed_area_freed() const {
    for (const AreaEntry& a : g_cfg.areas) {
      if (std::string_view(a.tag) == "PLANTED") return false;
    }
    return true;
  }
};

TEST_F(MaintenanceTest, RescanRefusalsAreLoggedAndRunNothing) {
  const struct {
    const char* tag;
    const char* node;
    const char* line;
  } cases[] = {
      {"ECHO1", "2:280/x", "Invalid node number 2:280/x"},
      {"ECHO1", "2:280/99", "Unknown node 2:280/99.0"},
      {"NETMAIL", "2:280/5", "Unknown area NETMAIL"},
      {"NOSUCH", "2:280/5", "Unknown area NOSUCH"},
      {"pass", "2:280/5", "Can't rescan pass, area is pass-through"},
      {"NORESCAN", "2:280/5", "Can't rescan NORESCAN, messagebase does not support rescan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log_.clear();
    EXPECT_EQ(0, rescan_job(c.tag, c.node, 0));  // not done: the return code says so
    EXPECT_TRUE(logged(c.line));
  }
  EXPECT_FALSE(std::filesystem::exists(path("stats.dat")));  // no run frame ran
}

TEST_F(MaintenanceTest, RescanHandsTheCountToTheMessagebase) {
  for (long count : {0L, 25L}) {
    // Reset on each turn, or the count of the turn before could pass for this one.
    g_count = -2;
    log_.clear();
    EXPECT_EQ(1, rescan_job("fake", "2:280/5", count));
    EXPECT_EQ(count, g_count);
    EXPECT_TRUE(logged("Rescanned 0 messages"));
    EXPECT_EQ(0, g_flags.rescanning);
  }
}

TEST_F(MaintenanceTest, SendToAllGoesToNotifyNodesWithARoute) {
  // Still 1 although 3:100/5 gets nothing: a node without a route is logged and passed over.
  EXPECT_EQ(1, send_job("all", SEND_QUERY));
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ("Bob", sent_[0].to);
  EXPECT_EQ(5u, sent_[0].dest.node);
  EXPECT_EQ(1u, sent_[0].orig.node);
  EXPECT_EQ(0u, sent_[0].text.find("This is a list of all connected areas at 2:280/1.0:"));
  EXPECT_TRUE(logged("No route found for 3:100/5.0"));
}

TEST_F(MaintenanceTest, SendKindsToOneNode) {
  const struct {
    int kind;
    const char* subject;
  } cases[] = {{SEND_LIST, "AreaFix list of areas"},
               {SEND_UNLINKED, "AreaFix list of areas"},
               {SEND_HELP, "AreaFix help"},
               {SEND_INFO, "AreaFix configuration info"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    sent_.clear();
    // 2:280/6 has no NOTIFY, which matters only for ALL; a node given by address is served anyway.
    EXPECT_EQ(1, send_job("2:280/6", c.kind));
    ASSERT_EQ(1u, sent_.size());
    EXPECT_EQ(c.subject, sent_[0].subject);
    EXPECT_EQ("Quiet", sent_[0].to);
  }
  sent_.clear();
  // An unknown kind sends nothing, yet counts as done.
  EXPECT_EQ(1, send_job("2:280/6", 9));
  EXPECT_TRUE(sent_.empty());
}

TEST_F(MaintenanceTest, SendToBadNodeClosesTheFrame) {
  const struct {
    const char* node;
    const char* line;
  } cases[] = {{"nonsense", "Invalid node number \"nonsense\""}, {"2:280/99", "Unknown node 2:280/99.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    // Planted again for each case, because the frame of the case before has freed it.
    plant_removed_area();
    EXPECT_EQ(0, send_job(c.node, SEND_LIST));
    EXPECT_TRUE(logged(c.line));
    EXPECT_TRUE(removed_area_freed());
  }
  EXPECT_TRUE(sent_.empty());
}

TEST_F(MaintenanceTest, RemoveUnknownAreaClosesTheFrame) {
  plant_removed_area();
  EXPECT_EQ(0, remove_job("NETMAIL"));
  EXPECT_TRUE(logged("Unknown area NETMAIL"));
  EXPECT_TRUE(removed_area_freed());
  EXPECT_NE(nullptr, config_find_area(g_cfg, "NETMAIL"));
}

TEST_F(MaintenanceTest, RemoveNotifiesLinksAndRewritesTheFile) {
  write("tarnwick.cfg", CONFIG);
  // Drops the configuration loaded by SetUp: the job rewrites the file it was read from, so it
  // must come from disk here.
  config_init(g_cfg);
  int code = 0;
  long line = 0;
  std::string message;
  ASSERT_EQ(1, config_read(path("tarnwick.cfg"), g_cfg, code, line, message)) << message;
  // Through a char* the array size is lost, so the bound is passed by hand and must not exceed the
  // smallest of these buffers. run_begin needs a readable create_pkt_dir.
  for (char* d : {g_cfg.outbound, g_cfg.packet_dir, g_cfg.create_pkt_dir}) copy_bounded(d, dir_, 100);

  EXPECT_EQ(1, remove_job("echo1"));
  EXPECT_TRUE(logged("AreaFix: Removing area ECHO1"));
  EXPECT_TRUE(logged("Updating configuration file \"" + path("tarnwick.cfg") + "\""));
  ASSERT_EQ(2u, sent_.size());  // 2:280/5 has both flags, 2:280/6 neither
  EXPECT_EQ("AreaFix", sent_[0].to);
  EXPECT_EQ("robotpw", sent_[0].subject);
  EXPECT_EQ("-ECHO1\r---.Generated by Tarnwick v1.1 \r", sent_[0].text);
  EXPECT_EQ("Bob", sent_[1].to);
  EXPECT_EQ(nullptr, config_find_area(g_cfg, "ECHO1"));
  EXPECT_EQ(0, g_cfg.changed);

  std::string expected = CONFIG;
  const std::string block = "AREA ECHO1 2:280/1\nEXPORT 2:280/5 2:280/6\nGROUP A\n";
  // If the block were not found, erase would throw out_of_range, so a mismatch with CONFIG cannot
  // go unnoticed.
  expected.erase(expected.find(block), block.size());
  EXPECT_EQ(expected, read_back("tarnwick.cfg"));
}

struct PurgeJobTest : MaintenanceTest {
  void SetUp() override {
    MaintenanceTest::SetUp();
    g_purged.clear();
    // NORESCAN and PASS get a rule too, so that they are refused for their format or its absence
    // and not for lack of KEEPNUM.
    for (const char* tag : {"FAKE", "NORESCAN", "PASS"}) config_find_area(g_cfg, tag)->keep_num = 10;
    config_find_area(g_cfg, "FAKE")->keep_days = 30;
    AreaEntry& local = g_cfg.areas.append();
    copy_bounded(local.tag, "FAKE.LOCAL");
    local.kind = AREA_LOCAL;
    local.format = &RESCANNABLE;
    local.keep_days = 7;
  }
};

TEST_F(PurgeJobTest, RefusalsOfANamedAreaAreLoggedAndRunNothing) {
  // Clears both rules, since either one alone is enough to make FAKE purgeable.
  config_find_area(g_cfg, "FAKE")->keep_num = config_find_area(g_cfg, "FAKE")->keep_days = 0;
  const struct {
    const char* tag;
    const char* line;
  } cases[] = {
      {"NOSUCH", "Unknown area NOSUCH"},
      {"XYZ*", "Unknown area XYZ*"},
      {"pass", "Can't purge PASS, area is pass-through"},
      {"NORESCAN", "Can't purge NORESCAN, messagebase does not support purging"},
      {"FAKE", "Nothing to purge in FAKE, it has neither KEEPNUM nor KEEPDAYS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    log_.clear();
    EXPECT_EQ(0, purge_job(c.tag));
    EXPECT_TRUE(logged(c.line));
  }
  EXPECT_TRUE(g_purged.empty());
}

TEST_F(PurgeJobTest, PatternPurgesEveryAreaWithRulesAndLogsEachAndTheTotals) {
  plant_removed_area();
  const auto before = platform().now();
  EXPECT_EQ(1, purge_job("*"));
  const auto after = platform().now();  // the real clock may pass a second during the job
  ASSERT_EQ(2u, g_purged.size());       // the pass-through area and the one without the hook are passed over
  EXPECT_EQ("FAKE", g_purged[0].first);
  EXPECT_EQ(10, g_purged[0].second.keep_num);
  EXPECT_EQ(30, g_purged[0].second.keep_days);
  // The time is only bracketed, as the job reads the clock somewhere between the two calls.
  EXPECT_LE(before, g_purged[0].second.now);
  EXPECT_GE(after, g_purged[0].second.now);
  EXPECT_EQ("FAKE.LOCAL", g_purged[1].first);
  EXPECT_EQ(7, g_purged[1].second.keep_days);
  EXPECT_TRUE(logged("Purged FAKE: 1 messages removed, 2 kept, 100 bytes freed"));
  EXPECT_TRUE(logged("Purged FAKE.LOCAL: 1 messages removed, 2 kept, 100 bytes freed"));
  // The totals are the sums of both areas: 1 + 1 removed, 2 + 2 kept, 100 + 100 bytes.
  EXPECT_TRUE(logged("Purge done in 2 of 2 areas: 2 messages removed, 4 kept, 200 bytes freed"));
  // Unsuitable areas are reported only when named; under a pattern they are skipped silently.
  EXPECT_FALSE(log_mentions("Can't purge"));
  EXPECT_TRUE(removed_area_freed());  // inside the run frame

  g_purged.clear();
  // The pattern ignores case, and its dot must be present, so plain FAKE does not match.
  EXPECT_EQ(1, purge_job("fake.*"));
  ASSERT_EQ(1u, g_purged.size());
  EXPECT_EQ("FAKE.LOCAL", g_purged[0].first);
}

TEST_F(PurgeJobTest, AreaThatFailsIsCountedAndTheOthersGoOn) {
  // Renamed after SetUp attached the format, so fake_purge still runs and fails on the new tag.
  copy_bounded(config_find_area(g_cfg, "FAKE")->tag, "FAIL");
  EXPECT_EQ(0, purge_job("*"));
  EXPECT_EQ(2u, g_purged.size());
  EXPECT_FALSE(log_mentions("Purged FAIL"));
  // Only FAKE.LOCAL counts as done, but the message removed from FAIL before it failed is in the
  // totals.
  EXPECT_TRUE(logged("Purge done in 1 of 2 areas: 2 messages removed, 4 kept, 200 bytes freed"));
}

}  // namespace
}  // namespace tw
