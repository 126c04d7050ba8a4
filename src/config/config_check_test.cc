/*
 * Runs configuration texts through the reader and then config_check, and compares the outcome with
 * the expected message. The check helper does both steps on a fresh Config and turns the result
 * into a string, "ok" or the refusal, so the tests can be tables of text and wanted answer. Most
 * cases add lines to BASE, which passes by itself. The tables also pin the order of the checks,
 * since the first failing one supplies the message.
 */
#include "config/config_check.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config_reader.h"
#include "config/formats.h"

namespace tw {
namespace {

// An AKA and the two directories are what config_check demands of any configuration, so a refusal
// of BASE plus some lines comes from those lines.
const std::string BASE = "INBOUND in\nOUTBOUND out\nAKA 2:280/1\n";

// Reads text (which must read) and checks it; the message, or "ok".
std::string check(const std::string& text, Config* keep = nullptr) {
  // Without config_init the character arrays would hold indeterminate bytes, and config_check
  // looks at the first byte of the directories.
  Config cfg;
  config_init(cfg);
  int code = 0;
  long line = 0;
  std::string message;
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(1, config_read_text(text, cfg, code, line, message)) << line << ": " << message;
  const std::string result = config_check(cfg, message) ? "ok" : message;
  // Just the three directories that config_check may fill are handed out; the lists stay with cfg
  // and are freed below.
  if (keep) {
    std::swap(keep->temp_dir, cfg.temp_dir);
    std::swap(keep->create_pkt_dir, cfg.create_pkt_dir);
    std::swap(keep->packet_dir, cfg.packet_dir);
  }
  config_free(cfg);
  return result;
}

TEST(ConfigCheck, FillsTheDerivedDirectories) {
  Config got{};
  EXPECT_EQ("ok", check(BASE, &got));
  EXPECT_STREQ("in", got.temp_dir);
  EXPECT_STREQ("out", got.create_pkt_dir);
  EXPECT_STREQ("out", got.packet_dir);
  // Directories given in the text are kept; the defaults fill empty ones.
  EXPECT_EQ("ok", check(BASE + "TEMPDIR tmp\nCREATEPKTDIR new\nPACKETDIR pkt\n", &got));
  EXPECT_STREQ("tmp", got.temp_dir);
  EXPECT_STREQ("new", got.create_pkt_dir);
  EXPECT_STREQ("pkt", got.packet_dir);
}

TEST(ConfigCheck, RefusesWhatTheRunCannotWorkWith) {
  // The first two texts also lack things that are checked later, yet the AKA message wins. The
  // last one sits on the limit: 1 KB is 1024 bytes, and only less than 1024 is refused.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"; only a comment\n", "No AKAs configured"},
      {"INBOUND in\nOUTBOUND out\n", "No AKAs configured"},
      {"OUTBOUND out\nAKA 2:280/1\n", "No INBOUND directory configured"},
      {"INBOUND in\nAKA 2:280/1\n", "No OUTBOUND directory configured"},
      {"INBOUND \"\"\nOUTBOUND out\nAKA 2:280/1\n", "No INBOUND directory configured"},
      {BASE, "ok"},  // AKAs and no areas
      {BASE + "DUPEMODE BAD\nDUPEFILE d.dup 0\n", "Dupe buffer of 0 bytes is too small (1 KB at least)"},
      {BASE + "DUPEFILE d.dup 0\n", "ok"},  // no duplicate checking, no buffer
      {BASE + "DUPEMODE KILL\nDUPEFILE d.dup 1\n", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, check(c.text));
  }
}

TEST(ConfigCheck, PatternsThatNeedTheNodelistAreRefusedWithoutOne) {
  const struct {
    std::string lines;
    std::string want;
  } cases[] = {
      {"ROUTE * HUB 2:280/1\n", "Nodelist needed for pattern \"HUB\""},
      {"ROUTE \"HUB 2:280/100\" NET 2:280/1\n", "Nodelist needed for pattern \"HUB 2:280/100\""},
      {"ROUTE \"NET 2:280\" NET 2:280/1\nROUTE \"ZONE 2\" 2:280/5 2:280/1\n", "ok"},
      {"FILEATTACH 2:280/* \"REGION 2:24\"\n", "Nodelist needed for pattern \"REGION 2:24\""},
      {"BOUNCE \"NODE 2:280/5\" \"HUB 2:280/100\"\n", "Nodelist needed for pattern \"HUB 2:280/100\""},
      {"CHANGE * \"REGION 2:24\" CRASH\n", "Nodelist needed for pattern \"REGION 2:24\""},
      {"REMAPNODE \"HUB 2:280/100\" NODE\n", "Nodelist needed for pattern \"HUB 2:280/100\""},
      {"REMAPNODE 2:280/9 REGION\n", "Nodelist needed for pattern \"REGION\""},
      {"REMAP \"Joe*\" Joe REGION\n", "ok"},  // remap destinations are not checked
      // The lists are checked in a fixed order: file attaches before routes, whatever the file's order.
      {"ROUTE * HUB 2:280/1\nFILEATTACH \"REGION 2:24\"\n", "Nodelist needed for pattern \"REGION 2:24\""},
      {"REMAPNODE 2:280/9 HUB\nCHANGE * \"HUB 2:280/7\" HOLD\n", "Nodelist needed for pattern \"HUB 2:280/7\""},
      {"ROUTE \"REGION 2:24\" HUB 2:280/1\n", "Nodelist needed for pattern \"REGION 2:24\""},  // pattern, then via
  };
  // No case has a NODELIST line, so nodelist_format is still null from config_init and the
  // patterns are examined.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(c.want, check(BASE + c.lines));
  }
}

TEST(ConfigCheck, PatternsPassWithANodelist) {
  if (!find_nodelist_format("TWNL")) GTEST_SKIP() << "no nodelist format is built in yet";
  EXPECT_EQ("ok", check(BASE + "NODELIST nodelist TWNL\nROUTE \"HUB 2:280/100\" HUB 2:280/1\n"));
}

TEST(ConfigCheck, TwoAreasMayNotShareAMessagebase) {
  // Paths are compared in lower case, so echo/one and Echo/One collide. In the four-area case path
  // a is held by areas 0 and 3 and path b by 1 and 2; the search starts at area 0 and reports A
  // and D, although B and C are closer together.
  const struct {
    std::string lines;
    std::string want;
  } cases[] = {
      {"AREA ONE 2:280/1 MSG echo/one\nAREA TWO 2:280/1 MSG Echo/One\n",
       "The areas ONE and TWO both have the same path"},
      {"AREA ONE 2:280/1 MSG echo/one\nAREA TWO 2:280/1 JAM echo/two\n", "ok"},
      {"AREA ONE 2:280/1\nAREA TWO 2:280/1\n", "ok"},  // pass-through areas have no path
      {"AREA DEFAULT 2:280/1 MSG echo/x\nAREA TWO 2:280/1 MSG echo/x\n", "ok"},
      {"AREA TWO 2:280/1 MSG echo/x\nAREA DEFAULT_A 2:280/1 MSG echo/x\n",
       "The areas TWO and DEFAULT_A both have the same path"},
      // The first area that has a partner names the pair, with its first partner.
      {"AREA A 2:280/1 MSG a\nAREA B 2:280/1 MSG b\nAREA C 2:280/1 MSG b\nAREA D 2:280/1 MSG a\n",
       "The areas A and D both have the same path"},
      {"NETMAIL NET 2:280/1 MSG mail\nAREA BAD 2:280/1 MSG mail\n", "The areas NET and BAD both have the same path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(c.want, check(BASE + c.lines));
  }
}

}  // namespace
}  // namespace tw
