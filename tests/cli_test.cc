// The command line, return codes and the log file, through the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_util.h"

namespace tw_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test a fresh node directory with a minimal configuration. Its paths are relative and
// resolve there because run() changes into the directory first. It has no areas or links, so a
// test that needs them, or a broken configuration, writes its own file over this one.
struct Cli : NodeDir {
  void SetUp() override {
    // Must come first: path() builds on the directory that the base creates.
    NodeDir::SetUp();
    write_file(path("tarnwick.cfg"),
               "AKA 2:280/5\nLOGFILE tarnwick.log\nSTATSFILE tarnwick.sts\nINBOUND in\nOUTBOUND out\n");
    std::filesystem::create_directories(path("in"));
    std::filesystem::create_directories(path("out"));
  }
  // Log lines without their time stamps.
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    std::istringstream in(log());
    // The stamp takes 21 characters: mark and space (2), a date such as 07-Mar-24 (9), a space,
    // the time (8) and a space. A line no longer than that is kept whole, so substr never starts
    // past its end.
    for (std::string line; std::getline(in, line);) out.push_back(line.size() > 21 ? line.substr(21) : line);
    return out;
  }
};

TEST_F(Cli, NoArgumentsLogsStartAndEndOnly) {
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg"));
  // The whole list is compared, so one more log line of any kind fails the test. The space after
  // "end" belongs to the logged text.
  EXPECT_EQ((std::vector<std::string>{"Tarnwick v1.1", "Tarnwick end "}), log_texts());
  // MatchesRegex has to match the entire log, so the closing .* takes in the lines after the
  // first.
  EXPECT_THAT(log(), ::testing::MatchesRegex("- [0-9][0-9]-[A-Z][a-z][a-z]-[0-9][0-9] [0-9:]{8} Tarnwick v1.1\n.*"));
  EXPECT_FALSE(exists(path("tarnwick.cfg.busy")));
  EXPECT_EQ(0, run(""));              // tarnwick.cfg in the current directory is found without SETTINGS
  EXPECT_EQ(4u, log_texts().size());  // the second run appended
}

TEST_F(Cli, HelpNeedsNoConfiguration) {
  std::filesystem::remove(path("tarnwick.cfg"));
  // run() hands its arguments to a shell; the quotes keep ? from being expanded as a file name
  // pattern.
  EXPECT_EQ(0, run("'?'"));
  EXPECT_THAT(console(), HasSubstr("\nAvailable arguments:\n\nSCAN\nTOSS\nTOSSFILE <string>\n"));
  // The question mark asks for help only when it stands alone.
  EXPECT_EQ(10, run("'?' TOSS"));
  EXPECT_EQ("Unknown keyword ?\n", console());
}

TEST_F(Cli, GnuOptionsAloneNeedNoConfiguration) {
  std::filesystem::remove(path("tarnwick.cfg"));
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    EXPECT_EQ(0, run(help));
    EXPECT_THAT(console(), ::testing::StartsWith("Usage: tarnwick [KEYWORD [VALUE]]...\n"));
    EXPECT_THAT(console(), HasSubstr("\nAvailable arguments:\n\nSCAN\nTOSS\nTOSSFILE <string>\n"));
    EXPECT_THAT(console(), HasSubstr("See tarnwick(1) and tarnwick.cfg(5).\n"));
  }
  for (const char* version : {"--version", "-V"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(0, run(version));
    EXPECT_THAT(console(), ::testing::StartsWith("This is Tarnwick version v1.1\n\nOperating system: Linux\n"));
  }
  // Beside other words they are what they always were: unknown keywords.
  EXPECT_EQ(10, run("--help TOSS"));
  EXPECT_EQ("Unknown keyword --help\n", console());
  EXPECT_EQ(10, run("TOSS -V"));
  EXPECT_EQ("Unknown keyword -V\n", console());
  EXPECT_FALSE(exists(path("tarnwick.log")));
}

// The configuration is valid here, so the missing log shows that the whole command line is checked
// before any work: in "toss BOGUS" the good keyword in front does not start its job.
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

// The log is kept between these runs, so each check searches the lines of all runs so far.
TEST_F(Cli, JobKeywordsInLowerCaseRunTheirJobs) {
  EXPECT_EQ(0, run("toss scan"));
  EXPECT_EQ(1, run("RESCAN ECHO"));  // a RESCAN that cannot run is not done
  EXPECT_THAT(log(), HasSubstr("? "));
  EXPECT_THAT(log(), HasSubstr("No RESCANNODE specified\n"));
  EXPECT_EQ(0, run("NOSECURITY"));
  EXPECT_THAT(log(), HasSubstr("= "));
  EXPECT_THAT(log(), HasSubstr("Packets will be tossed without security checks\n"));
}

// The toss step (TOSS before TOSSFILE), then only the first further job of the fixed order.
TEST_F(Cli, TossStepThenOnlyTheFirstFurtherJob) {
  // ECHO is a known area, but no node is configured. The jobs that need a node therefore end with
  // "Unknown node", and as each is given a different address, that line tells which one was
  // picked.
  write_file(path("tarnwick.cfg"),
             "AKA 2:280/5\nLOGFILE tarnwick.log\nINBOUND in\nOUTBOUND out\nAREA ECHO 2:280/5 MSG msg\n");
  std::filesystem::create_directories(path("other"));
  // Most rows name the expected winner after its rivals, to show that position does not count.
  // Together they fix the order TOSSDIR, SCAN, SCANAREA, SCANLIST, RESCAN, SENDLIST, SENDQUERY,
  // SENDUNLINKED, SENDHELP, SENDINFO, REMOVE. For example, "SCANLIST l.txt SCANAREA ECHO" never
  // tries to open l.txt, because SCANAREA comes first.
  const struct {
    const char* args;
    int code;                       // 1: a job that ran was not done
    std::vector<std::string> jobs;  // the log lines that tell which jobs ran, in order
  } cases[] = {
      {"TOSS TOSSFILE x.pkt", 0, {"Tossing files in in..."}},
      {"TOSSFILE x.pkt", 1, {"Tossing file x.pkt..."}},
      {"toss scan", 0, {"Tossing files in in...", "Scanning areas for messages to export", "No messages exported"}},
      {"TOSSDIR other SCAN", 0, {"Tossing files in other..."}},
      {"SCANAREA ECHO SCAN", 0, {"Scanning areas for messages to export", "No messages exported"}},
      {"SCANLIST l.txt SCANAREA ECHO", 0, {"No messages exported"}},
      {"RESCAN ECHO SCANLIST l.txt", 1, {"Unable to open l.txt"}},
      {"SENDLIST 2:280/1 RESCAN ECHO RESCANNODE 2:280/9", 1, {"Unknown node 2:280/9.0"}},
      {"SENDINFO 2:280/4 SENDHELP 2:280/3 SENDUNLINKED 2:280/2 SENDQUERY 2:280/1 SENDLIST 2:280/8",
       1,
       {"Unknown node 2:280/8.0"}},
      {"SENDINFO 2:280/4 SENDHELP 2:280/3 SENDUNLINKED 2:280/2 SENDQUERY 2:280/1 REMOVE ECHO",
       1,
       {"Unknown node 2:280/1.0"}},
      {"REMOVE ECHO SENDINFO 2:280/4 SENDHELP 2:280/3 SENDUNLINKED 2:280/2", 1, {"Unknown node 2:280/2.0"}},
      {"REMOVE ECHO SENDINFO 2:280/4 SENDHELP 2:280/3", 1, {"Unknown node 2:280/3.0"}},
      {"REMOVE ECHO SENDINFO 2:280/4", 1, {"Unknown node 2:280/4.0"}},
      {"REMOVE NOPE", 1, {"Unknown area NOPE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Runs append to the log, so without this the jobs of earlier rows would be counted again.
    std::filesystem::remove(path("tarnwick.log"));
    EXPECT_EQ(c.code, run(c.args));
    std::vector<std::string> jobs;
    for (const std::string& line : log_texts()) {
      for (const char* mark :
           {"Tossing ", "Scanning areas", "No messages exported", "Unable to open l.txt", "Unknown "}) {
        // rfind from position 0 is a prefix test. No mark is the start of another, so a line is
        // added at most once.
        if (line.rfind(mark, 0) == 0) jobs.push_back(line);
      }
    }
    EXPECT_EQ(c.jobs, jobs);
  }
}

TEST_F(Cli, ConfigurationProblemsReturnTenAndLeaveNoBusyFile) {
  write_file(path("tarnwick.cfg"), "AKA 2:280/5\nLOGFILE tarnwick.log\n; comment\nFROBNICATE yes\n");
  EXPECT_EQ(10, run("TOSS"));
  EXPECT_EQ("Configuration error in " + path("tarnwick.cfg") + " on line 4:\nUnknown keyword \"FROBNICATE\"\n",
            console());
  EXPECT_FALSE(exists(path("tarnwick.cfg.busy")));

  // The name is given relative, but the message shows it with the node directory in front; the log
  // file's name below is printed as configured.
  EXPECT_EQ(10, run("SETTINGS nothere.cfg"));
  EXPECT_EQ("Failed to read configuration file " + path("nothere.cfg") + "\n", console());
  EXPECT_FALSE(exists(path("nothere.cfg.busy")));

  // missing/dir is not created, so opening the log fails although the configuration itself is
  // accepted.
  write_file(path("nolog.cfg"), "AKA 2:280/5\nLOGFILE missing/dir/tw.log\nINBOUND in\nOUTBOUND out\n");
  EXPECT_EQ(10, run("SETTINGS nolog.cfg"));
  EXPECT_EQ("Failed to open logfile missing/dir/tw.log\nError: No such file or directory\n", console());
  EXPECT_FALSE(exists(path("nolog.cfg.busy")));
}

TEST_F(Cli, LockAndUnlock) {
  EXPECT_EQ(0, run("UNLOCK"));  // no busy file: still 0
  // Unlike an ordinary run, LOCK leaves the busy file behind when the process ends; UNLOCK deletes
  // it.
  EXPECT_EQ(0, run("LOCK"));
  EXPECT_EQ("Tarnwick is now locked, use UNLOCK to unlock \n", console());
  EXPECT_TRUE(exists(path("tarnwick.cfg.busy")));
  EXPECT_EQ(0, run("UNLOCK"));
  EXPECT_FALSE(exists(path("tarnwick.cfg.busy")));
}

TEST_F(Cli, EnvironmentNamesTheConfiguration) {
  // With the default name gone, only the variable can lead to a configuration.
  std::filesystem::rename(path("tarnwick.cfg"), path("other.cfg"));
  EXPECT_EQ(0, run("", "TWCONFIGFILE=other.cfg"));
  EXPECT_THAT(log(), HasSubstr("Tarnwick v1.1"));
  // An absent file named by SETTINGS is an error, with no fallback to the variable's file.
  EXPECT_EQ(10, run("SETTINGS absent.cfg", "TWCONFIGFILE=other.cfg"));  // SETTINGS replaces it
}

TEST_F(Cli, VersionPrintsThePlatformAndFormats) {
  EXPECT_EQ(0, run("VERSION"));
  EXPECT_THAT(console(), HasSubstr("This is Tarnwick version v1.1\n\nOperating system: Linux\n"));
  // Matched without a line end, so the description may go on after these words.
  EXPECT_THAT(console(), HasSubstr("Available messagebase formats:\n MSG        Standard *.msg messagebase"));
  EXPECT_THAT(console(), HasSubstr("\n JAM        JAM Messagebase\n"));
  EXPECT_THAT(console(), HasSubstr("Available nodelist formats:\n"));
  EXPECT_THAT(console(), Not(HasSubstr("Win32")));
}

}  // namespace
}  // namespace tw_e2e
