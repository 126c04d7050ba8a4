/*
 * Table-driven checks of address parsing, comparison and formatting, and of the path helpers. The
 * parse tables pair each text with the four numbers expected over a template, and the comparison
 * table pairs two addresses with the sign expected. The path tests cover both the bounded and the
 * unbounded join.
 */
#include "base/node_addr.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tw {
namespace {

// NodeAddr has no operator==, and node_equal lets zone 0 match any zone; arrays compare all four
// numbers exactly and print on failure.
std::array<unsigned, 4> parts(const NodeAddr& a) { return {a.zone, a.net, a.node, a.point}; }

TEST(NodeParse, PartsLeftOutComeFromTheTemplate) {
  // All four values are non-zero and differ from each other, so a part wrongly reset to 0 or taken
  // from its neighbour shows up. The last case expects 65535 because 10^20 is a multiple of 65536,
  // so twenty nines come out one below it.
  const NodeAddr tmpl{7, 77, 777, 3};
  const struct {
    const char* text;
    std::array<unsigned, 4> want;
  } cases[] = {
      {"2:280/5.1", {2, 280, 5, 1}}, {"2:280/5", {2, 280, 5, 3}}, {"280/5", {7, 280, 5, 3}},
      {"5", {7, 77, 5, 3}},          {".1", {7, 77, 777, 1}},     {"2:280", {2, 280, 777, 3}},
      {"2:5.1", {2, 77, 5, 1}},      {"/5", {7, 77, 5, 3}},       {"2:280/", {2, 280, 777, 3}},
      {"", {7, 77, 777, 3}},         {"65537", {7, 77, 1, 3}},    {"99999999999999999999", {7, 77, 65535, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NodeAddr got{};
    ASSERT_EQ(1, node_parse(c.text, got, tmpl));
    EXPECT_EQ(c.want, parts(got));
  }
}

// The parser accepts digits and separators only, each separator at most once and in the order
// colon, slash, dot. Spaces, a sign or a domain suffix therefore fail too.
TEST(NodeParse, MalformedFormsFail) {
  for (const char* text :
       {"2:280:1", "280/5/1", "1.2.3", "2:280/5.1:3", "280/5.x", " 2:280/5", "2:280/5@fidonet", "-1", "2:280/5 "}) {
    SCOPED_TRACE(text);
    NodeAddr got{};
    EXPECT_EQ(0, node_parse_plain(text, got));
  }
}

TEST(NodeCompare, ZoneZeroMatchesAnyZone) {
  // The first case ignores the zones because one is 0. In the third both are known, so zone 1
  // sorts before zone 2 although its net is larger.
  const struct {
    NodeAddr a, b;
    int want;
  } cases[] = {
      {{0, 280, 5, 0}, {3, 280, 5, 0}, 0}, {{2, 280, 5, 0}, {2, 280, 5, 1}, -1}, {{1, 999, 1, 0}, {2, 1, 1, 0}, -1},
      {{2, 281, 1, 0}, {2, 280, 9, 9}, 1}, {{0, 280, 6, 0}, {2, 280, 5, 0}, 1},  {{2, 280, 5, 3}, {2, 280, 5, 3}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, node_compare(c.a, c.b)) << node_to_string(c.a) << " vs " << node_to_string(c.b);
  }
}

TEST(NodeFormat, PointZeroIsLeftOut) {
  EXPECT_EQ("2:280/5", node_to_string({2, 280, 5, 0}));
  EXPECT_EQ("2:280/5.1", node_to_string({2, 280, 5, 1}));
  EXPECT_EQ("0:0/0", node_to_string({}));
  // The longest possible text, which fills node_to_string's buffer to the last byte.
  EXPECT_EQ("65535:65535/65535.65535", node_to_string({65535, 65535, 65535, 65535}));
}

TEST(PathJoin, AddsOneSeparatorAndCutsToTheBuffer) {
  char out[16];
  path_join("dir", "name", out, sizeof out);
  EXPECT_STREQ("dir/name", out);
  path_join("dir/", "name", out, sizeof out);
  EXPECT_STREQ("dir/name", out);
  path_join("", "name", out, sizeof out);
  EXPECT_STREQ("name", out);
  // The 16 bytes allow 14 characters: nine for the directory, one for the separator and four of
  // the name.
  path_join("directory", "longname.pkt", out, sizeof out);  // at most size-2 characters
  EXPECT_STREQ("directory/long", out);
  EXPECT_EQ("a/b", path_join("a", "b"));
  EXPECT_EQ(std::string(150, 'd') + "/" + std::string(150, 'n'),
            path_join(std::string(150, 'd'), std::string(150, 'n')));
}

TEST(PathBasename, SplitsAtEitherSeparator) {
  EXPECT_EQ("c.txt", path_basename("a\\b\\c.txt"));
  EXPECT_EQ("c.txt", path_basename("/a/b/c.txt"));
  EXPECT_EQ("c.txt", path_basename("a/b\\c.txt"));
  EXPECT_EQ("plain", path_basename("plain"));
  // A path ending in a separator has an empty last part; the directory name is not returned
  // instead.
  EXPECT_EQ("", path_basename("dir/"));
}

}  // namespace
}  // namespace tw
