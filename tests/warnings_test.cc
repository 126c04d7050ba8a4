// Settings that cannot work as meant, through the real binary: a run without a job shows each one on the
// console, every run logs it once at level 2, and none of them stops a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_util.h"

namespace tw_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A node that warns about nothing: every directory there, every program found, every node linked and routed.
constexpr const char* CLEAN =
    "LOGFILE tarnwick.log\n"
    "STATSFILE tarnwick.sts\n"
    "DUPEFILE tarnwick.dup 200\n"
    "DUPEMODE BAD\n"
    "INBOUND in\n"
    "OUTBOUND out\n"
    "PACKER CP \"cp %f %a\" \"cp %a .\" PK$03$04\n"
    "AKA 2:280/1\n"
    "NODE 2:280/2 CP pass2\n"
    "ROUTE * 2:280/2 2:280/1\n"
    "AREA ECHO 2:280/1 MSG msg/echo\n"
    "EXPORT 2:280/2\n";

// Each test starts from CLEAN and changes only what should warn, so a warning can be traced to
// that change.
struct Warnings : NodeDir {
  // The base class runs first because path() needs its node directory. in, out and msg are what
  // CLEAN relies on, while nl serves the tests that add a NODELIST. msg/echo itself is not made:
  // the area check looks at the directory above it.
  void SetUp() override {
    NodeDir::SetUp();
    for (const char* d : {"in", "out", "msg", "nl"}) std::filesystem::create_directories(path(d));
  }
  // The clean configuration with one line replaced (when from is not empty) and lines added.
  void configure(const std::string& from, const std::string& to, const std::string& extra = "") {
    std::string cfg = CLEAN;
    // An empty string would be found at position 0 and to would be inserted there, so with an
    // empty from only extra has an effect.
    if (!from.empty()) {
      const std::size_t at = cfg.find(from);
      // A failed assertion leaves configure() only, not the test that called it. No configuration
      // is written then, and the test goes on but counts as failed.
      ASSERT_NE(std::string::npos, at) << from;
      cfg.replace(at, from.size(), to);
    }
    write_file(path("tarnwick.cfg"), cfg + extra);
  }
  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

TEST_F(Warnings, EachSettingThatCannotWorkIsToldAlone) {
  // Some cases lean on details of CLEAN: OUTBOUND is pointed at the configuration file because
  // that exists but is no directory, pass2pass2 has 10 characters against the limit of 8, and a
  // DUPEFILE with an empty name counts as none.
  const struct {
    const char* from;
    const char* to;
    const char* extra;
    std::string warning;
  } cases[] = {
      {"DUPEFILE tarnwick.dup 200\n", "", "",
       "DUPEMODE BAD without DUPEFILE: no duplicate of an earlier run is recognised"},
      {"DUPEMODE BAD", "DUPEMODE KILL\nDUPEFILE \"\" 200", "",
       "DUPEMODE KILL without DUPEFILE: no duplicate of an earlier run is recognised"},
      {"STATSFILE tarnwick.sts\n", "", "", "No STATSFILE configured: the statistics are not kept"},
      {"STATSFILE tarnwick.sts", "STATSFILE gone/tarnwick.sts", "",
       "The directory of STATSFILE \"gone/tarnwick.sts\" does not exist"},
      {"INBOUND in", "INBOUND nowhere", "", "INBOUND directory \"nowhere\" does not exist"},
      {"OUTBOUND out", "OUTBOUND tarnwick.cfg", "", "OUTBOUND \"tarnwick.cfg\" is not a directory"},
      {"", "", "TEMPDIR tmp\n", "TEMPDIR directory \"tmp\" does not exist"},
      {"", "", "PACKETDIR pkt\n", "PACKETDIR directory \"pkt\" does not exist"},
      {"msg/echo", "gone/echo", "", "Area ECHO: directory \"gone\" above its path \"gone/echo\" does not exist"},
      {"\"cp %a .\"", "\"no-such-unpacker -x %a\"", "", "PACKER CP: program \"no-such-unpacker\" is not found on PATH"},
      {"pass2", "pass2pass2", "",
       "Node 2:280/2: its packet password is longer than the 8 characters a packet holds, so the packets it sends "
       "are refused"},
      {"ROUTE * 2:280/2 2:280/1", "ROUTE 2:281/* 2:280/2 2:280/1", "",
       "Node 2:280/2 has no ROUTE: AreaFix replies, bounces and lists for it cannot be sent"},
      {"", "", "NODE 2:280/3 \"\" pass3\n", "Node 2:280/3 is linked to no area and has no AreaFix"},
      {"", "", "NODE 2:280/2 \"\" other\n", "Node 2:280/2 is defined twice (lines 9 and 13); only the first is used"},
      {"", "", "NODELIST nl TWNL\n", "Nodelist index \"nl/twnodelist.index\" does not exist: run twnlcomp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    configure(c.from, c.to, c.extra);
    // Runs append to the log, so a line left by an earlier case could satisfy the checks below.
    std::filesystem::remove(path("tarnwick.log"));
    EXPECT_EQ(0, run("SETTINGS tarnwick.cfg"));
    EXPECT_THAT(console(), HasSubstr("Warning: " + c.warning + "\n"));
    // Exactly one warning shows that the change set off no second check and that CLEAN adds none
    // of its own.
    EXPECT_EQ(1, count(console(), "Warning: ")) << console();
    // The leading newline ties the pattern to the start of a log line: the % mark, two stamp
    // fields, then the warning.
    EXPECT_THAT(log(), ::testing::ContainsRegex("\n% [0-9A-Za-z:-]+ [0-9:]+ Warning: "));
    EXPECT_THAT(log(), HasSubstr("Warning: " + c.warning + "\n"));
  }
}

TEST_F(Warnings, NoneForTheCleanNodeOrTheExampleNode) {
  // The same unlinked node 2:280/3 draws a warning in the test above; here the AREAFIXINFO line
  // after it makes the difference.
  configure("", "", "AREAFIXNAME AreaFix\nNODE 2:280/3 \"\" pass3\nAREAFIXINFO afpass \"\" \"\" \"\"\n");
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg"));
  EXPECT_THAT(console(), Not(HasSubstr("Warning")));  // a node with AreaFix needs no area yet

  // Clears the first configuration and its log, so that the log check at the end sees the example
  // node's runs alone.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  copy_from(TW_EXAMPLES "/node");
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg"));
  // The whole console is compared, so any extra line fails, not just a warning.
  EXPECT_EQ("Tarnwick v1.1\nTarnwick end \n", console());
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg TOSS SCAN"));
  EXPECT_THAT(log(), Not(HasSubstr("Warning")));
}

TEST_F(Warnings, AStaleNodelistIndexIsTold) {
  write_file(path("nl/nodelist.003"),
             ";A test list\nZone,2,Europe,Town,Zc,-Unpublished-,300\nHost,280,Net,Town,Nc,"
             "-Unpublished-,300\n,1,Us,Town,Sysop,-Unpublished-,300\n");
  // Runs inside nl so that the index is written next to its nodelist, where the NODELIST line
  // makes the program look.
  const std::string compile = "cd '" + path("nl") + "' && " TWNLCOMP_BIN " nodelist.003 >/dev/null 2>&1";
  ASSERT_EQ(0, std::system(compile.c_str()));
  configure("", "", "NODELIST nl TWNL\n");
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg"));
  EXPECT_THAT(console(), Not(HasSubstr("Warning")));
  // A new nodelist arrived after the last compile.
  const auto index_time = std::filesystem::last_write_time(path("nl/twnodelist.index"));
  // The new time is set relative to the index's own, so the test need not wait and a coarse file
  // system clock cannot make the two equal.
  std::filesystem::last_write_time(path("nl/nodelist.003"), index_time + std::chrono::seconds(60));
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg"));
  EXPECT_THAT(console(),
              HasSubstr("Warning: Nodelist index \"nl/twnodelist.index\" is older than \"nl/nodelist.003\": run "
                        "twnlcomp\n"));
  // Now the content is wrong, not only the age. HasSubstr leaves open whether the age warning
  // appears as well.
  write_file(path("nl/twnodelist.index"), "PK\x03\x04 not an index");
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg"));
  EXPECT_THAT(console(), HasSubstr("Warning: Nodelist index \"nl/twnodelist.index\" cannot be read or is not one "
                                   "twnlcomp wrote\n"));
}

// A job runs in spite of a warning, and the log has it once per run, never on the console of a quiet log level.
TEST_F(Warnings, JobsRunAndLogEachWarningOncePerRun) {
  // Two causes at once: no STATSFILE, and a node without area or AreaFix.
  configure("STATSFILE tarnwick.sts\n", "", "NODE 2:280/3 \"\" pass3\n");
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg TOSS SCAN"));
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg TOSS"));
  // The log holds both runs. The first had two jobs, so a warning logged per job would count 3
  // here, not 2.
  EXPECT_EQ(2, count(log(), "Warning: No STATSFILE configured"));
  EXPECT_EQ(2, count(log(), "Warning: Node 2:280/3 is linked to no area"));
  EXPECT_EQ(2, count(log(), "Tarnwick end"));
  EXPECT_THAT(log(), HasSubstr("Scanning"));  // the jobs ran

  // configure() starts again from CLEAN, so the node 2:280/3 is gone and the missing STATSFILE is
  // the one cause left.
  configure("STATSFILE tarnwick.sts\n", "LOGLEVEL 1\n");
  // The warnings logged by the two runs above would otherwise fail the last check.
  std::filesystem::remove(path("tarnwick.log"));
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg TOSS"));
  EXPECT_THAT(console(), Not(HasSubstr("Warning")));
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg"));  // checking the configuration shows them whatever the level
  // At this level the console lacks even the start and end lines that the example node's run
  // printed, so the warning is its whole content.
  EXPECT_EQ("Warning: No STATSFILE configured: the statistics are not kept\n", console());
  // Covers the toss and the check run: at level 1 neither writes the warning to the log, although
  // the second showed it on the console.
  EXPECT_THAT(log(), Not(HasSubstr("Warning")));
}

}  // namespace
}  // namespace tw_e2e
