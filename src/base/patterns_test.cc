/*
 * Checks patterns from text to result: parsing, matching, resolving to a destination and printing
 * back. Most tests run tables of cases through the small helpers that build an address and parse a
 * pattern. The lookup is process-wide, so tests that depend on it set it themselves, and the one
 * that installs a fake clears it at the end.
 */
#include "base/patterns.h"

#include <gtest/gtest.h>

#include <map>

namespace tw {
namespace {

NodeAddr addr(unsigned z, unsigned n, unsigned f, unsigned p = 0) {
  return NodeAddr{static_cast<std::uint16_t>(z), static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(f),
                  static_cast<std::uint16_t>(p)};
}

// Uses EXPECT because ASSERT needs a function returning void; after a failed parse the test goes
// on with whatever the pattern holds.
NodelistPattern parse(const char* text) {
  NodelistPattern p;
  EXPECT_EQ(1, pattern_parse(text, p)) << text;
  return p;
}

TEST(PatternMatch, AddressPatterns) {
  const struct {
    const char* pattern;
    NodeAddr address;
    bool want;
  } cases[] = {
      {"2:280/*", addr(2, 280, 5, 1), false}, {"2:280/*.*", addr(2, 280, 5, 1), true},
      {"2:280/*", addr(2, 280, 5), true},     {"2:28?", addr(2, 285, 0), true},
      {"2:28?", addr(2, 28, 0), false},       {"2:28?", addr(2, 2800, 0), false},
      {"2:28*", addr(2, 28, 0), true},        {"2:28*", addr(2, 28123, 0), true},
      {"2:280/5", addr(0, 280, 5), true},     {"2:280/5", addr(2, 280, 5, 7), false},
      {"280/5", addr(3, 280, 5), true},       {"*.*", addr(9, 9, 9, 9), true},
      {"*", addr(9, 9, 9, 9), true},          {"2:*/*.*", addr(1, 280, 5), false},
      {"2:280/", addr(2, 280, 17), true},  // an empty part matches every number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(c.want, pattern_match(parse(c.pattern), c.address) != 0) << node_to_string(c.address);
  }
}

TEST(PatternMatch, StructuralFormsWithoutNodelist) {
  set_nodelist_lookup(nullptr);
  EXPECT_FALSE(pattern_match(parse("ZONE 2"), addr(0, 280, 5)));  // zone 0 only matches an empty or * part
  EXPECT_TRUE(pattern_match(parse("ZONE 2"), addr(2, 1, 1, 1)));
  // Keywords are accepted in either case.
  EXPECT_TRUE(pattern_match(parse("zone *"), addr(0, 1, 1)));
  // NODE ignores the point, unlike the plain address form, which would refuse point 7.
  EXPECT_TRUE(pattern_match(parse("NODE 2:280/5"), addr(2, 280, 5, 7)));
  EXPECT_FALSE(pattern_match(parse("NODE 2:280/5"), addr(2, 280, 6)));
  EXPECT_TRUE(pattern_match(parse("NET 2:280"), addr(2, 280, 99, 1)));
  EXPECT_TRUE(pattern_match(parse("NET 2:280"), addr(0, 280, 99)));
  // With no lookup installed, REGION and HUB patterns match nothing.
  EXPECT_FALSE(pattern_match(parse("REGION 2:24"), addr(2, 280, 5)));
  EXPECT_FALSE(pattern_match(parse("HUB 2:280/100"), addr(2, 280, 5)));
}

// Net 280 lies in region 24, and its nodes below 100 have hub 100. An address with a point gets
// -2, so the test notices if the caller forgets to set the point to 0 before asking.
class MapLookup : public NodelistLookup {
 public:
  long region_of(const NodeAddr& a) override { return a.point != 0 ? -2 : a.net == 280 ? 24 : -1; }
  long hub_of(const NodeAddr& a) override { return a.point != 0 ? -2 : a.net == 280 && a.node < 100 ? 100 : -1; }
};

TEST(PatternMatch, RegionAndHubAskTheNodelistWithPointZero) {
  MapLookup lookup;
  set_nodelist_lookup(&lookup);
  EXPECT_TRUE(pattern_match(parse("REGION 2:24"), addr(2, 280, 5, 3)));
  EXPECT_FALSE(pattern_match(parse("REGION 2:25"), addr(2, 280, 5)));
  EXPECT_FALSE(pattern_match(parse("REGION 2:24"), addr(2, 281, 5)));  // not listed
  EXPECT_TRUE(pattern_match(parse("HUB 2:280/100"), addr(2, 280, 5, 1)));
  // Node 200 has no hub in the fake, and an unknown hub is a mismatch even though the net fits.
  EXPECT_FALSE(pattern_match(parse("HUB 2:280/100"), addr(2, 280, 200)));
  NodeAddr r;
  NodelistPattern dest;
  ASSERT_EQ(1, pattern_parse_dest("HUB", dest));
  // The hub number replaces node 5 and the point is dropped.
  pattern_resolve(dest, addr(2, 280, 5, 1), r);
  EXPECT_EQ("2:280/100", node_to_string(r));
  ASSERT_EQ(1, pattern_parse_dest("REGION", dest));
  pattern_resolve(dest, addr(2, 281, 5), r);  // not listed: region 0 becomes the net
  EXPECT_EQ("2:281/0", node_to_string(r));
  // The fake lives on this test's stack, so it must be uninstalled before the scope ends.
  set_nodelist_lookup(nullptr);
}

TEST(PatternResolve, DestinationForms) {
  set_nodelist_lookup(nullptr);
  const struct {
    const char* dest;
    const char* want;
  } cases[] = {
      {"NET", "2:280/0"},     {"NODE", "2:280/5"},        {"ZONE", "2:2/0"},
      {"HUB", "2:280/0"},     {"REGION", "2:280/0"},      {"2:280/*.0", "2:280/5"},
      {"2:280/1", "2:280/1"}, {"2:280/1.*", "2:280/1.1"}, {"*:*/*.*", "2:280/5.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    NodelistPattern p;
    ASSERT_EQ(1, pattern_parse_dest(c.dest, p));
    NodeAddr r;
    pattern_resolve(p, addr(2, 280, 5, 1), r);
    EXPECT_EQ(c.want, node_to_string(r));
  }
}

TEST(PatternParse, TextFormsAndFailures) {
  // The address form prints all four parts, so the defaults filled in by the parser become
  // visible.
  EXPECT_EQ("2:280/5.0", pattern_format(parse("2:280/5")));
  EXPECT_EQ("*:*/*.*", pattern_format(parse("*")));
  EXPECT_EQ("*:280/5.0", pattern_format(parse("280/5")));
  EXPECT_EQ("2:*/5.1", pattern_format(parse("2:5.1")));  // the dot decides, as in node_parse
  EXPECT_EQ("ZONE 2", pattern_format(parse("zone 2")));
  EXPECT_EQ("REGION 2:24", pattern_format(parse("REGION 2:24")));
  EXPECT_EQ("NET 2:280", pattern_format(parse("NET 2:280")));
  EXPECT_EQ("HUB 2:280/100", pattern_format(parse("HUB 2:280/100")));
  EXPECT_EQ("NODE 2:280/5", pattern_format(parse("NODE 2:280/5")));
  NodelistPattern p;
  ASSERT_EQ(1, pattern_parse_dest("net", p));
  EXPECT_EQ(PATTERN_NET, p.kind);
  EXPECT_EQ("NET", pattern_format_dest(p));
  // Destinations take a bare keyword or an address, not a keyword with an address.
  EXPECT_EQ(0, pattern_parse_dest("NET 2:280", p));
  // In turn: a second colon, a second slash, a letter, a trailing space and a second dot.
  for (const char* bad : {"2:280:1", "2:280/5/1", "2:280/x", "NODE 2:280/5 ", "1.2.3"}) {
    EXPECT_EQ(0, pattern_parse(bad, p)) << bad;
  }
  EXPECT_EQ(1, pattern_needs_nodelist(parse("REGION 2:24")));
  EXPECT_EQ(1, pattern_needs_nodelist(parse("HUB 2:280/1")));
  EXPECT_EQ(0, pattern_needs_nodelist(parse("NET 2:280")));
}

// "5" names only a node, so net 999 matches, and "/5" has an empty net part that matches any net.
// "28?" needs a third digit and refuses net 28.
TEST(NetPattern, ParseAndMatch) {
  const struct {
    const char* text;
    unsigned net, node;
    bool want;
  } cases[] = {
      {"280/5", 280, 5, true}, {"280/5", 281, 5, false}, {"5", 999, 5, true},      {"/5", 1, 5, true},
      {"*", 1, 2, true},       {"28?/*", 281, 77, true}, {"28?/*", 28, 77, false},
  };
  for (const auto& c : cases) {
    NetPattern p;
    ASSERT_EQ(1, net_pattern_parse(c.text, p)) << c.text;
    EXPECT_EQ(c.want, net_pattern_match(p, c.net, c.node) != 0) << c.text;
  }
  NetPattern p;
  EXPECT_EQ(0, net_pattern_parse("1/2/3", p));
  EXPECT_EQ(0, net_pattern_parse("a/2", p));
}

}  // namespace
}  // namespace tw
