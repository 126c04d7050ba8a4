#include "base/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/temp_dir_fixture.h"
#include "platform/platform.h"

namespace tw {
namespace {

std::string packer(const char* tmpl, const char* archive, const char* file, std::size_t size = 400) {
  char out[400];
  if (!expand_packer_command(tmpl, out, size, archive, file)) return "<failed:" + std::string(out) + ">";
  return out;
}

TEST(ExpandPackerCommand, QuotesEveryValueAsOneWord) {
  const struct {
    const char* tmpl;
    const char* archive;
    const char* file;
    const char* want;
  } cases[] = {
      {"zip -9 -j -q %a %f", "/out/0000abcd.mo0", "/out/0000abcd.pkt",
       "zip -9 -j -q '/out/0000abcd.mo0' '/out/0000abcd.pkt'"},
      {"pack %A %F", "a", "b", "pack 'a' 'b'"},                    // letters in either case
      {"unzip -o '%a' \"%f\"", "x y", "z", "unzip -o 'x y' 'z'"},  // quoted by the template: same word
      {"unzip -o %a %f", "in/x.mo0", "", "unzip -o 'in/x.mo0' "},  // an empty file adds no word
      {"unzip -o %a '%f'", "a", "", "unzip -o 'a' ''"},            // unless the template asks for one
      {"arc \"-o %a\" %f", "/b", "p", "arc \"-o \"'/b'\"\" 'p'"},  // inside a longer quoted stretch
      {"arc 'x%a.y'", "/b", "", "arc 'x''/b''.y'"},
      {"%%a 100%", "A", "F", "%a 100%"},  // "%%" is "%"; a lone "%" at the end stays
      {"%Q%a%", "A", "F", "Q'A'%"},       // an unknown letter stands alone
      {"zip %a %f", "it's", "x\r\n\ty\x7f", "zip 'it'\\''s' 'x\r\n\ty\x7f'"},  // embedded quote; control bytes kept
      {"zip \\%a", "A", "F", "<failed:>"},  // a backslash would take the opening quote away
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(c.want, packer(c.tmpl, c.archive, c.file));
  }
}

TEST(ExpandPackerCommand, FailsRatherThanCutsAtTheBufferSize) {
  // "zip 'abc'" is 9 characters: it fits a buffer of 10, not one of 9.
  EXPECT_EQ("zip 'abc'", packer("zip %a", "abc", "", 10));
  EXPECT_EQ("<failed:>", packer("zip %a", "abc", "", 9));
  EXPECT_EQ("zip 'abc", packer("zip 'abc", "", "", 9));  // plain text exactly at the limit
  EXPECT_EQ("<failed:>", packer("zip 'abcd", "", "", 9));
  char out[1];
  EXPECT_EQ(1, expand_packer_command("", out, 1, "a", "b"));
  EXPECT_EQ(0, expand_packer_command("x", out, 0, "a", "b"));
}

TEST(ExpandCommand, KnowsTheNetmailPlaceholders) {
  char out[400];
  ASSERT_EQ(1, expand_command("prog %r %R %m %s %x %f %t %o %d", out, sizeof out, "rn", "ri", "msg", "Subj", "Date",
                              "From", "To", "2:1/2", "2:3/4"));
  EXPECT_STREQ("prog 'rn' 'ri' 'msg' 'Subj' 'Date' 'From' 'To' '2:1/2' '2:3/4'", out);
  ASSERT_EQ(1, expand_command("prog %M %S %X %F %T %O %D %a", out, sizeof out, "rn", "ri", "msg", "Subj", "Date",
                              "From", "To", "2:1/2", "2:3/4"));
  EXPECT_STREQ("prog 'msg' 'Subj' 'Date' 'From' 'To' '2:1/2' '2:3/4' a", out);
  ASSERT_EQ(1, expand_command("mail -s \"%s\" '%t'", out, sizeof out, "", "", "", "Re: it's $HOME", "", "", "J. Doe",
                              "", ""));
  EXPECT_STREQ("mail -s 'Re: it'\\''s $HOME' 'J. Doe'", out);
  EXPECT_EQ(0, expand_command("prog %s", out, 8, "", "", "", "subject", "", "", "", "", ""));
  EXPECT_STREQ("", out);
}

// Values that try to break out of their word, run through the real shell in every place a template may put
// them: each arrives as one argument, unchanged, control bytes and all, and nothing else runs.
struct ExpandInShell : TempDirTest {};

TEST_F(ExpandInShell, ShellRunsNothingAValueHolds) {
  const char* const values[] = {
      "x; touch pwned",
      "$(touch pwned)",
      "`touch pwned`",
      "'; touch pwned; '",
      "\"; touch pwned; \"",
      "a\nb; touch pwned",
      "$HOME * ?",
      "\\",
      "-rf",
      "x' \"y",
      "0000abc6.mo\x01",
      "\x1b[2J\t\r",
  };
  const struct {
    const char* tmpl;
    const char* before;
    const char* after;
  } places[] = {
      {"printf '[%%s]\\n' %a %f >out.txt", "", ""},
      {"printf '[%%s]\\n' '%a' \"%f\" >out.txt", "", ""},
      {"printf '[%%s]\\n' \"<%a>\" '<%f>' >out.txt", "<", ">"},
  };
  for (const auto& place : places) {
    for (const char* value : values) {
      SCOPED_TRACE(std::string(place.tmpl) + " with " + value);
      char command[400];
      ASSERT_EQ(1, expand_packer_command(place.tmpl, command, sizeof command, value, value));
      ASSERT_EQ(0, posix_platform().run_shell(command, dir_));
      std::ifstream in(dir_ + "/out.txt", std::ios::binary);
      std::ostringstream got;
      got << in.rdbuf();
      std::string line = "[";
      line.append(place.before).append(value).append(place.after).append("]\n");
      EXPECT_EQ(line + line, got.str());
      EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned"));
    }
  }
}

}  // namespace
}  // namespace tw
