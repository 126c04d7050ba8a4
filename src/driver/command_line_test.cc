/*
 * Checks the parser and the help text against the program's own table. Each call of parse clears
 * that shared table, runs the parser and returns its result with the captured output, while the
 * values stay in the table for the test to read. They point at string literals or static text, so
 * they remain valid after the word vector is gone.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

struct Parsed {
  int ok;
  std::string output;
};

Parsed parse(std::vector<const char*> words) {
  reset_arg_table();
  // Fills the place of the program's name, which the parser skips; without it the first real word
  // would be ignored.
  words.insert(words.begin(), "tarnwick");
  testing::internal::CaptureStdout();
  // The cast only fits the parameter type; the parser reads the words and does not write to them.
  const int ok = parse_command_line(arg_table(), static_cast<int>(words.size()), const_cast<char**>(words.data()));
  return {ok, testing::internal::GetCapturedStdout()};
}

TEST(ParseCommandLine, KeywordsIgnoreCaseAndTakeTheirValues) {
  const Parsed p = parse({"toss", "Scan", "SETTINGS", "my.cfg", "tossfile", "a.pkt", "TOSSFILE", "b.pkt"});
  ASSERT_EQ(1, p.ok);
  EXPECT_TRUE(arg_table()[ARG_TOSS].value);
  EXPECT_TRUE(arg_table()[ARG_SCAN].value);
  EXPECT_STREQ("my.cfg", arg_table()[ARG_SETTINGS].value);
  EXPECT_STREQ("b.pkt", arg_table()[ARG_TOSSFILE].value);  // the later value wins
  EXPECT_FALSE(arg_table()[ARG_TOSSDIR].value);
}

TEST(ParseCommandLine, RefusalsPrintTheirReason) {
  // In the second row ECHO is taken as the value of rescan, which leaves rescannode as the last
  // word with no value. The message shows the table's spelling, not the typed one.
  const struct {
    std::vector<const char*> words;
    const char* output;
  } cases[] = {
      {{"TOSSFILE"}, "No argument for TOSSFILE\n"},
      {{"rescan", "ECHO", "rescannode"}, "No argument for RESCANNODE\n"},
      {{"TOSS", "?"}, "Unknown keyword ?\n"},
      {{"BOGUS"}, "Unknown keyword BOGUS\n"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.words);
    EXPECT_EQ(0, p.ok) << c.output;
    EXPECT_EQ(c.output, p.output);
  }
}

TEST(ParseCommandLine, PurgeValueMayBeLeftOut) {
  const struct {
    std::vector<const char*> words;
    const char* purge;
    bool scan;
  } cases[] = {
      {{"PURGE"}, "*", false},
      {{"purge", "FIDO.*"}, "FIDO.*", false},
      {{"PURGE", "scan"}, "*", true},  // a keyword after it is the keyword, not an area
      {{"PURGE", "SETTINGS", "x.cfg"}, "*", false},
      {{"TOSS", "PURGE", "NOTAKEYWORD"}, "NOTAKEYWORD", false},
  };
  // The reset inside parse keeps the rows independent: the SCAN value set by the third row would
  // otherwise still be there in the fourth.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.purge);
    const Parsed p = parse(c.words);
    ASSERT_EQ(1, p.ok) << p.output;
    EXPECT_STREQ(c.purge, arg_table()[ARG_PURGE].value);
    EXPECT_EQ(c.scan, arg_table()[ARG_SCAN].value != nullptr);
  }
  // Every other keyword still takes the next word, whatever it is.
  const Parsed p = parse({"TOSSFILE", "SCAN"});
  ASSERT_EQ(1, p.ok);
  EXPECT_STREQ("SCAN", arg_table()[ARG_TOSSFILE].value);
  EXPECT_FALSE(arg_table()[ARG_SCAN].value);
}

TEST(PrintCommandHelp, ListsEveryKeywordInTableOrder) {
  // No reset is needed, because the help reads keywords, types and flags but no values.
  testing::internal::CaptureStdout();
  print_command_help(arg_table());
  const std::string out = testing::internal::GetCapturedStdout();
  // Position 0 pins the heading and the first entries to the very start of the output.
  EXPECT_EQ(0u, out.find("\nAvailable arguments:\n\nSCAN\nTOSS\nTOSSFILE <string>\nTOSSDIR <string>\n"));
  EXPECT_NE(std::string::npos, out.find("REMOVE <string>\nPURGE [<string>]\nSETTINGS <string>\nVERSION\nLOCK\nUNLOCK\n"
                                        "NOSECURITY\n\n[Mandatory] means"));
  EXPECT_NE(std::string::npos, out.find("the keyword itself does not have to be specified.\n\n"));
}

}  // namespace
}  // namespace tw
