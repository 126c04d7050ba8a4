/*
 * Checks read_area_list against real files in a temporary directory: how a line splits into tag
 * and rest, where long lines are cut, how take stops the reading, and what a missing file gives.
 * The fixture's read_all writes the text, reads it back and returns the pairs that take received.
 */
#include "base/area_list_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/temp_dir_fixture.h"

namespace tw {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

struct AreaListFile : TempDirTest {
  Lines read_all(const std::string& text, std::size_t stop_after = 0) {
    write("list.txt", text);
    Lines got;
    const auto take = [&](std::string_view tag, std::string_view rest) {
      got.emplace_back(tag, rest);
      // With stop_after 0 the whole file is read; with 1 the first pair already makes this false,
      // so only that pair is returned.
      return stop_after == 0 || got.size() < stop_after;
    };
    EXPECT_EQ(1, read_area_list(path("list.txt").c_str(), take));
    return got;
  }
};

TEST_F(AreaListFile, TagIsTheFirstWordAndTheRestFollowsTheBlanks) {
  const std::string text =
      "FIDO.TEST  Tests of all kinds\r\n"  // CR LF ends the line
      "\n"                                  // no tag
      " INDENTED not a tag\n"               // a line that starts with a blank has none
      "BARE\n"
      "TABBED\t\t tab and blank\n"
      "CTRL\x01kludge-like\n"  // any character of code 32 or below ends the tag
      "LAST no line end";
  const Lines want = {{"FIDO.TEST", "Tests of all kinds"}, {"BARE", ""},       {"TABBED", "tab and blank"},
                      {"CTRL", "\x01kludge-like"},         {"LAST", "no line end"}};
  EXPECT_EQ(want, read_all(text));
}

TEST_F(AreaListFile, LongLinesAreCutAndTheReaderStopsWhenAsked) {
  // The tag alone fills a whole read of 199 characters, so "BC rest" arrives as a line of its own
  // and gets BC as its tag.
  const std::string tag(AREA_LIST_LINE_CHARACTERS, 'A');
  const Lines cut = read_all(tag + "BC rest\nNEXT\n");
  const Lines want = {{tag, ""}, {"BC", "rest"}, {"NEXT", ""}};
  EXPECT_EQ(want, cut);
  EXPECT_EQ((Lines{{"ONE", ""}}), read_all("ONE\nTWO\nTHREE\n", 1));
}

TEST_F(AreaListFile, MissingFileIsZeroWithTheReason) {
  int calls = 0;
  EXPECT_EQ(0, read_area_list(path("absent.txt").c_str(), [&](std::string_view, std::string_view) {
              ++calls;
              return true;
            }));
  EXPECT_EQ(ENOENT, last_os_error());
  EXPECT_EQ(0, calls);
}

}  // namespace
}  // namespace tw
