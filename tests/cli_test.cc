// The command line, return codes and the log file, through the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_util.h"

namespace tw_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Cli : NodeDir {
  void SetUp() override {
    NodeDir::SetUp();
    write_file(path("tarnwick.cfg"), "AKA 2:280/5\nLOGFILE tarnwick.log\nINBOUND in\nOUTBOUND out\n");
    std::filesystem::create_directories(path("in"));
    std::filesystem::create_directories(path("out"));
  }
  // Log lines without their time stamps.
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(line.size() > 21 ? line.substr(21) : line);
    return out;
  }
};

TEST_F(Cli, NoArgumentsLogsStartAndEndOnly) {
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg"));
  EXPECT_EQ((std::vector<std::string>{"Tarnwick v1.1", "Tarnwick end "}), log_texts());
  EXPECT_THAT(log(), ::testing::MatchesRegex("- [0-9][0-9]-[A-Z][a-z][a-z]-[0-9][0-9] [0-9:]{8} Tarnwick v1.1\n.*"));
  EXPECT_FALSE(exists(path("tarnwick.cfg.busy")));
  EXPECT_EQ(0, run(""));              // tarnwick.cfg in the current directory is found without SETTINGS
  EXPECT_EQ(4u, log_texts().size());  // the second run appended
}

TEST_F(Cli, HelpNeedsNoConfiguration) {
  std::filesystem::remove(path("tarnwick.cfg"));
  EXPECT_EQ(0, run("'?'"));
  EXPECT_THAT(console(), HasSubstr("\nAvailable arguments:\n\nSCAN\nTOSS\nTOSSFILE <string>\n"));
  EXPECT_EQ(10, run("'?' TOSS"));
  EXPECT_EQ("Unknown keyword ?\n", console());
}

TEST_F(Cli, RefusedCommandLinesReturnTen) {
  const struct {
    const char* args;
    const char* console;
  } cases[] = {
      {"TOSSFILE", "No argument for TOSSFILE\n"},
      {"toss BOGUS", "Unknown keyword BOGUS\n"},
      {"SETTINGS", "No argument for SETTINGS\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(10, run(c.args)) << c.args;
    EXPECT_EQ(c.console, console()) << c.args;
  }
  EXPECT_FALSE(exists(path("tarnwick.log")));
}

TEST_F(Cli, JobKeywordsInLowerCaseRunTheirJobs) {
  EXPECT_EQ(0, run("toss scan"));
  EXPECT_EQ(0, run("RESCAN ECHO"));
  EXPECT_THAT(log(), HasSubstr("? "));
  EXPECT_THAT(log(), HasSubstr("No RESCANNODE specified\n"));
  EXPECT_EQ(0, run("NOSECURITY"));
  EXPECT_THAT(log(), HasSubstr("= "));
  EXPECT_THAT(log(), HasSubstr("Packets will be tossed without security checks\n"));
}

TEST_F(Cli, ConfigurationProblemsReturnTenAndLeaveNoBusyFile) {
  write_file(path("tarnwick.cfg"), "AKA 2:280/5\nLOGFILE tarnwick.log\n; comment\nFROBNICATE yes\n");
  EXPECT_EQ(10, run("TOSS"));
  EXPECT_EQ("Configuration error in " + path("tarnwick.cfg") + " on line 4:\nUnknown keyword \"FROBNICATE\"\n",
            console());
  EXPECT_FALSE(exists(path("tarnwick.cfg.busy")));

  EXPECT_EQ(10, run("SETTINGS nothere.cfg"));
  EXPECT_EQ("Failed to read configuration file " + path("nothere.cfg") + "\n", console());
  EXPECT_FALSE(exists(path("nothere.cfg.busy")));

  write_file(path("nolog.cfg"), "AKA 2:280/5\nLOGFILE missing/dir/tw.log\nINBOUND in\nOUTBOUND out\n");
  EXPECT_EQ(10, run("SETTINGS nolog.cfg"));
  EXPECT_EQ("Failed to open logfile missing/dir/tw.log\nError: No such file or directory\n", console());
  EXPECT_FALSE(exists(path("nolog.cfg.busy")));
}

TEST_F(Cli, LockAndUnlock) {
  EXPECT_EQ(0, run("UNLOCK"));  // no busy file: still 0
  EXPECT_EQ(0, run("LOCK"));
  EXPECT_EQ("Tarnwick is now locked, use UNLOCK to unlock \n", console());
  EXPECT_TRUE(exists(path("tarnwick.cfg.busy")));
  EXPECT_EQ(0, run("UNLOCK"));
  EXPECT_FALSE(exists(path("tarnwick.cfg.busy")));
}

TEST_F(Cli, EnvironmentNamesTheConfiguration) {
  std::filesystem::rename(path("tarnwick.cfg"), path("other.cfg"));
  EXPECT_EQ(0, run("", "TWCONFIGFILE=other.cfg"));
  EXPECT_THAT(log(), HasSubstr("Tarnwick v1.1"));
  EXPECT_EQ(10, run("SETTINGS absent.cfg", "TWCONFIGFILE=other.cfg"));  // SETTINGS replaces it
}

TEST_F(Cli, VersionPrintsThePlatformAndFormats) {
  EXPECT_EQ(0, run("VERSION"));
  EXPECT_THAT(console(), HasSubstr("This is Tarnwick version v1.1\n\nOperating system: Linux\n"));
  EXPECT_THAT(console(), HasSubstr("Available messagebase formats:\n MSG        Standard *.msg messagebase"));
  EXPECT_THAT(console(), HasSubstr("\n JAM        JAM Messagebase\n"));
  EXPECT_THAT(console(), HasSubstr("Available nodelist formats:\n"));
  EXPECT_THAT(console(), Not(HasSubstr("Win32")));
}

}  // namespace
}  // namespace tw_e2e
