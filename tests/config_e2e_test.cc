// The configuration as the driver meets it: errors stop the run with return code 10 and a message naming the
// file and the line, and the example node starts cleanly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_util.h"

namespace tw_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct ConfigEndToEnd : NodeDir {};

TEST_F(ConfigEndToEnd, AStatementErrorNamesTheFileAndTheLine) {
  write_file(path("tarnwick.cfg"),
             "; line 1\n"
             "LOGFILE tarnwick.log\n"
             "\n"
             "AKA 2:280/1\n"
             "NODE 2:280/5 \"\" s3cretpw SOMETIMES\n");
  EXPECT_EQ(10, run("SETTINGS tarnwick.cfg"));
  EXPECT_THAT(console(), HasSubstr("/tarnwick.cfg on line 5:\nUnknown switch \"SOMETIMES\"\n"));
  EXPECT_THAT(console(), HasSubstr("Configuration error in "));
  EXPECT_THAT(console(), Not(HasSubstr("s3cretpw")));
  EXPECT_FALSE(exists(path("tarnwick.cfg.busy")));
  EXPECT_FALSE(exists(path("tarnwick.log")));  // the log is opened only after the checks
}

TEST_F(ConfigEndToEnd, ACheckErrorNamesTheFile) {
  write_file(path("tarnwick.cfg"), "LOGFILE tarnwick.log\nINBOUND in\nOUTBOUND out\n");
  EXPECT_EQ(10, run("SETTINGS tarnwick.cfg"));
  EXPECT_THAT(console(), HasSubstr("/tarnwick.cfg:\nNo AKAs configured\n"));
  EXPECT_FALSE(exists(path("tarnwick.cfg.busy")));
}

TEST_F(ConfigEndToEnd, AMissingFileCannotBeRead) {
  EXPECT_EQ(10, run("SETTINGS none.cfg"));
  EXPECT_THAT(console(), HasSubstr("Failed to read configuration file "));
  EXPECT_FALSE(exists(path("none.cfg.busy")));
}

TEST_F(ConfigEndToEnd, TheExampleNodeRuns) {
  copy_from(TW_EXAMPLES "/node");
  EXPECT_EQ(0, run("SETTINGS tarnwick.cfg TOSS SCAN")) << console();
  EXPECT_THAT(console(), Not(HasSubstr("error")));
  EXPECT_THAT(log(), HasSubstr("Tarnwick v1.1"));
  EXPECT_THAT(log(), HasSubstr("Tarnwick end"));
  EXPECT_FALSE(exists(path("tarnwick.cfg.busy")));
}

}  // namespace
}  // namespace tw_e2e
