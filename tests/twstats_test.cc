// twstats on the statistics file that a real toss of the example node wrote, and on files it must refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "e2e_util.h"

namespace tw_e2e {
namespace {

using ::testing::HasSubstr;

// Adds a twstats runner to the node directory fixture. out() and err() read files that the next
// twstats() call overwrites, so check them before running it again.
struct Twstats : NodeDir {
  // Runs twstats in the node directory; standard output to out.txt, errors to err.txt.
  int twstats(const std::string& args) {
    // The redirections come after the cd, so both files land where out() and err() look for them.
    // args is left unquoted so that the shell splits it: "--json tarnwick.sts" becomes two
    // arguments and "" becomes none.
    const std::string cmd = "cd '" + dir_ + "' && " TWSTATS_BIN " " + args + " >out.txt 2>err.txt";
    const int status = std::system(cmd.c_str());
    // -1 means the shell could not be started or did not exit normally; no test expects that
    // value. A program the shell cannot find comes back as its exit status 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out() const { return read_file(path("out.txt")); }
  std::string err() const { return read_file(path("err.txt")); }
  // The sum of one JSON counter over all nodes.
  static unsigned long sum(const std::string& json, const std::string& field) {
    unsigned long total = 0;
    // The closing quote right after the field name keeps "echomail_in" from matching
    // "echomail_in_bytes" too. A null value has no digits, so it adds nothing.
    const std::regex re("\"" + field + "\": ([0-9]+)");
    for (std::sregex_iterator it(json.begin(), json.end(), re), end; it != end; ++it) total += std::stoul((*it)[1]);
    return total;
  }
};

TEST_F(Twstats, ShowsTheCountsOfATossBusiestFirst) {
  ASSERT_TRUE(installed("command -v zip && command -v unzip", "zip unzip"));
  copy_from(TW_EXAMPLES "/node");
  ASSERT_EQ(0, run("SETTINGS tarnwick.cfg TOSS")) << console();
  // What the toss itself reported.
  ASSERT_THAT(log(), HasSubstr("Area FIDOTEST -- 3 messages (1 dupes)"));
  // Checked before twstats runs, so a change in the toss fails here first. The JSON sums below
  // must reach the same 7 and 8.
  ASSERT_THAT(log(), HasSubstr("Total ->     Read messages:      7     Written messages:      8"));

  ASSERT_EQ(0, twstats("--json tarnwick.sts")) << err();
  const std::string json = out();
  // The toss has just run, so all 3 messages stand in the first of the eight day counts.
  EXPECT_THAT(json, HasSubstr("{\"tag\": \"FIDOTEST\", \"aka\": \"2:280/1\", \"group\": \"A\", \"messages\": 3, "
                              "\"dupes\": 1, \"per_day\": 3, \"days\": [3, 0, 0, 0, 0, 0, 0, 0], "));
  EXPECT_THAT(json, HasSubstr("{\"tag\": \"BAD\", \"aka\": \"2:280/1\", \"group\": null, \"messages\": 2, "));
  EXPECT_THAT(json, HasSubstr("{\"tag\": \"NEW.ECHO\", \"aka\": \"2:280/1\", \"group\": \"A\", \"messages\": 1, "));
  // An area without messages has a null per_day, not 0; the text table shows null as "-".
  EXPECT_THAT(json, HasSubstr("{\"tag\": \"NETMAIL\", \"aka\": \"2:280/1\", \"group\": null, \"messages\": 0, "
                              "\"dupes\": 0, \"per_day\": null, "));
  EXPECT_THAT(json, HasSubstr("{\"address\": \"2:280/3\", \"netmail_in\": 0, \"netmail_in_bytes\": 0, "
                              "\"netmail_out\": 0, \"netmail_out_bytes\": 0, \"echomail_in\": 3, "));
  // Every message read came from a node, every message written went to one.
  EXPECT_EQ(7u, sum(json, "echomail_in"));
  EXPECT_EQ(8u, sum(json, "echomail_out"));
  EXPECT_EQ(1u, sum(json, "dupes_in"));
  // The checks above found all three tags, so these compare real positions: 3 messages, then 2,
  // then 1.
  EXPECT_LT(json.find("\"FIDOTEST\""), json.find("\"BAD\""));
  EXPECT_LT(json.find("\"BAD\""), json.find("\"NEW.ECHO\""));
  EXPECT_LT(json.find("\"2:280/3\""), json.find("\"2:280/2\""));  // 6 messages before 5
  EXPECT_LT(json.find("\"2:280/2\""), json.find("\"2:280/1.1\""));

  ASSERT_EQ(0, twstats("tarnwick.sts")) << err();
  const std::string text = out();
  EXPECT_THAT(text, ::testing::StartsWith("Statistics as of 20"));
  // In these patterns " +" stands for one or more blanks, so column widths may change; the check
  // at the end covers alignment.
  EXPECT_THAT(text, ::testing::ContainsRegex("\nArea +AKA +Group +Messages +Dupes +Per day +Last 8 days"));
  // The closing 20 is only the start of a year, as the date depends on when the test runs. NETMAIL
  // has "-" there.
  EXPECT_THAT(text, ::testing::ContainsRegex("\nFIDOTEST +2:280/1 +A +3 +1 +3 +3 0 0 0 0 0 0 0 +20"));
  EXPECT_THAT(text, ::testing::ContainsRegex("\nBAD +2:280/1 +- +2 +0 +2 +2 0 0 0 0 0 0 0 +20"));
  EXPECT_THAT(text, ::testing::ContainsRegex("\nNETMAIL +2:280/1 +- +0 +0 +- +0 0 0 0 0 0 0 0 +- +-\n"));
  // The four zeros are netmail in and out with their bytes. The [0-9]+ columns leave the echomail
  // sizes open.
  EXPECT_THAT(text, ::testing::ContainsRegex("\n2:280/3 +0 +0 +0 +0 +3 +[0-9]+ +3 +[0-9]+ +1 +20"));
  EXPECT_LT(text.find("\nFIDOTEST"), text.find("\nBAD"));
  // Columns line up: each area row has its messages ending where the header's "Messages" ends.
  const std::size_t header = text.find("\nArea");
  const std::size_t row = text.find("\nFIDOTEST");
  // Both sides are offsets from the newline before their line. 8 is the length of "Messages", and
  // 2 steps over the blank and the digit of " 3 ", so each side gives the column just after the
  // text.
  EXPECT_EQ(text.find("Messages", header) + 8 - header, text.find(" 3 ", row) + 2 - row);
}

TEST_F(Twstats, RefusesWhatIsNoSoundStatisticsFile) {
  // A file as the program writes it: one area record, no node.
  std::string area(124, '\0');
  // Overwrites 4 of the 124 zero bytes, so the record keeps its length.
  area.replace(0, 4, "ECHO");
  // The explicit lengths keep the zero bytes, at which a plain literal would end. The area count 1
  // is stored low byte first, and the last four zeros are the node count.
  const std::string sound =
      std::string("TST3") + std::string("\x52\x51\0\0", 4) + std::string("\1\0\0\0", 4) + area + std::string(4, '\0');
  // The cut file keeps 100 bytes: 12 before the record and 88 of its 124, hence "0 of its 1".
  const struct {
    const char* what;
    std::string data;
    std::string error;
  } cases[] = {
      {"foreign", "PK\x03\x04 a zip archive", "twstats: foreign.sts is not a Tarnwick statistics file\n"},
      {"empty", "", "twstats: empty.sts is not a Tarnwick statistics file\n"},
      {"cut", sound.substr(0, 100), "twstats: cut.sts is damaged: it ends after 0 of its 1 area records\n"},
      {"long", sound + "garbage", "twstats: long.sts is damaged: more data follows its last node record\n"},
  };
  // The case name is also the file name that the expected error quotes, so change both together.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path(std::string(c.what) + ".sts"), c.data);
    EXPECT_EQ(1, twstats(std::string(c.what) + ".sts"));
    EXPECT_EQ(c.error, err());
    EXPECT_EQ("", out());
    EXPECT_EQ(1, twstats(std::string("--json ") + c.what + ".sts"));
  }
  write_file(path("sound.sts"), sound);
  EXPECT_EQ(0, twstats("sound.sts")) << err();
  EXPECT_THAT(out(), ::testing::ContainsRegex("\nECHO +0:0/0 +- +0 +0 +- +0 0 0 0 0 0 0 0"));
  EXPECT_EQ(1, twstats("missing.sts"));
  EXPECT_EQ("twstats: cannot open missing.sts: No such file or directory\n", err());
  EXPECT_EQ(2, twstats(""));
  EXPECT_THAT(err(), HasSubstr("twstats: no statistics file given\nUsage: twstats [--json] <statistics file>\n"));
  // sound.sts was read without error above, so only the unknown option can cause this 2. A file
  // that cannot be used gives 1.
  EXPECT_EQ(2, twstats("--xml sound.sts"));
  EXPECT_EQ(0, twstats("--help"));
  EXPECT_THAT(out(), ::testing::StartsWith("Usage: twstats"));
  EXPECT_EQ(0, twstats("-V"));
  EXPECT_EQ("twstats (Tarnwick) v1.1\n", out());
}

}  // namespace
}  // namespace tw_e2e
