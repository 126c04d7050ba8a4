#include "config/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

// All arguments of a line, each as "text" (present) or "-" (absent, which ends the list).
std::vector<std::string> tokens(std::string_view line, std::size_t size = 100) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  std::vector<char> buf(size);
  for (int guard = 0; guard < 20; ++guard) {
    if (!next_token(buf.data(), line, size, pos)) {
      EXPECT_EQ('\0', buf[0]);
      out.push_back("-");
      break;
    }
    out.push_back(std::string("[") + buf.data() + "]");
  }
  return out;
}

using V = std::vector<std::string>;

TEST(NextToken, SplitsLinesLikeTheReader) {
  const struct {
    const char* line;
    V want;
  } cases[] = {
      {"", {"-"}},
      {"   \t ", {"-"}},
      {"AKA 2:280/1", {"[AKA]", "[2:280/1]", "-"}},
      {"  AKA\t\t2:280/1  ", {"[AKA]", "[2:280/1]", "-"}},
      {"SYSOP \"Joe Bloggs\" x", {"[SYSOP]", "[Joe Bloggs]", "[x]", "-"}},
      {"NODE 1 \"\" pw", {"[NODE]", "[1]", "[]", "[pw]", "-"}},  // a quoted empty text is present
      {"A \"open to the end", {"[A]", "[open to the end]", "-"}},
      {"A \"stops at\nthe line feed\"", {"[A]", "[stops at]", "-"}},
      {"A b\nc", {"[A]", "[b]", "-"}},
      {"P c:\\\\dir\\\\f", {"[P]", "[c:\\dir\\f]", "-"}},  // doubled backslashes give one each
      {"P c:\\dir\\f", {"[P]", "[c:dirf]", "-"}},          // a single one before a letter vanishes
      {"Q \"say \\\"hi\\\"\" x", {"[Q]", "[say \"hi\"]", "[x]", "-"}},
      {"Q a\\ b c", {"[Q]", "[a b]", "[c]", "-"}},  // an escaped blank does not end the argument
      {"Q \\\"x y", {"[Q]", "[\"x]", "[y]", "-"}},  // an escaped quote does not open one
      {"Q end\\", {"[Q]", "[end\\]", "-"}},         // kept at the end of the line
      {"Q end\\\nmore", {"[Q]", "[end\\]", "-"}},   // and before the line feed
      {"\"a b\"\"c\"", {"[a b]", "[c]", "-"}},      // the closing quote is consumed, nothing more
      {"x;y ;z", {"[x;y]", "[;z]", "-"}},
      {"a\t\"\"\t\"\"", {"[a]", "[]", "[]", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.want, tokens(c.line));
  }
}

TEST(NextToken, CutsOverlongArgumentsWithoutSplittingThem) {
  EXPECT_EQ((V{"[abcd]", "[next]", "-"}), tokens("abcdefgh next", 5));
  EXPECT_EQ((V{"[ab\"c]", "[next]", "-"}), tokens("\"ab\\\"cdef\" next", 5));
  EXPECT_EQ((V{"[abcd]", "-"}), tokens("abcd", 5));  // exactly at the capacity
  EXPECT_EQ((V{"[abc]", "-"}), tokens("abc", 5));
  EXPECT_EQ((V{"[]", "[]", "-"}), tokens("abc def", 1));  // room for the terminator only
}

TEST(AppendQuoted, GivesBackTheTextThroughTheReader) {
  const char* const texts[] = {"",           "plain", "with blank", "back\\slash\\",
                               "\"quoted\"", "\\\"",  "semi;colon", "tab\there"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::string line = "KEY ";
    ASSERT_TRUE(append_quoted(line, text));
    line += " after";
    EXPECT_EQ((V{"[KEY]", std::string("[") + text + "]", "[after]", "-"}), tokens(line, 200));
  }
  std::string out = "x";
  EXPECT_FALSE(append_quoted(out, "line\nbreak"));
  EXPECT_FALSE(append_quoted(out, "carriage\rreturn"));
  EXPECT_EQ("x", out);
  EXPECT_FALSE(config_text_ok(std::string_view("nul\0byte", 8)));
  EXPECT_TRUE(config_text_ok("fine text"));
}

TEST(SplitConfigLines, CutsAsTheLineReaderDoes) {
  const std::string content = "one\r\ntwo\n\r\nthree";
  const std::vector<ConfigLine> lines = split_config_lines(content);
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("one", lines[0].text);
  EXPECT_EQ("one\r\n", content.substr(lines[0].begin, lines[0].end - lines[0].begin));
  EXPECT_EQ("two", lines[1].text);
  EXPECT_EQ("", lines[2].text);
  EXPECT_EQ("three", lines[3].text);
  EXPECT_EQ(content.size(), lines[3].end);

  // 3,999 characters fill a line; the line feed behind them is a line of its own.
  const std::string full(CONFIG_LINE_MAX, 'x');
  const std::vector<ConfigLine> cut = split_config_lines(full + "\nnext\n");
  ASSERT_EQ(3u, cut.size());
  EXPECT_EQ(full, cut[0].text);
  EXPECT_EQ("", cut[1].text);
  EXPECT_EQ("next", cut[2].text);
  const std::vector<ConfigLine> shorter = split_config_lines(full.substr(1) + "\nnext\n");
  ASSERT_EQ(2u, shorter.size());
  // A longer line goes on as the next line.
  const std::vector<ConfigLine> longer = split_config_lines(full + "AKA 2:280/1\n");
  ASSERT_EQ(2u, longer.size());
  EXPECT_EQ("AKA 2:280/1", longer[1].text);
}

TEST(IsGroupLetters, AcceptsUpperCaseLettersOnly) {
  EXPECT_TRUE(is_group_letters(""));
  EXPECT_TRUE(is_group_letters("ABZ"));
  EXPECT_FALSE(is_group_letters("AbZ"));
  EXPECT_FALSE(is_group_letters("A1"));
  EXPECT_FALSE(is_group_letters("A B"));
}

}  // namespace
}  // namespace tw
