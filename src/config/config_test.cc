#include "config/config.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace tw {
namespace {

struct ConfigLookup : ::testing::Test {
  void SetUp() override { config_init(cfg_); }
  void TearDown() override { config_free(cfg_); }
  AreaEntry& area(const char* tag, std::uint8_t kind = AREA_ECHOMAIL) {
    AreaEntry& a = cfg_.areas.append();
    copy_bounded(a.tag, tag);
    a.kind = kind;
    return a;
  }
  NodeEntry& node(NodeAddr address) {
    NodeEntry& n = cfg_.nodes.append();
    n.address = address;
    return n;
  }
  Config cfg_;
};

TEST_F(ConfigLookup, AreasAreFoundIgnoringCaseFirstInOrderAndNotWhenRemoved) {
  AreaEntry& removed = area("FIDOTEST", AREA_REMOVED);
  AreaEntry& first = area("FidoTest");
  area("fidotest");
  EXPECT_EQ(&first, config_find_area(cfg_, "FIDOTEST"));
  EXPECT_EQ(nullptr, config_find_area(cfg_, "FIDO"));
  // Areas appended after a lookup are found too, and a removal counts at once.
  AreaEntry& later = area("LATER");
  EXPECT_EQ(&later, config_find_area(cfg_, "later"));
  first.kind = AREA_REMOVED;
  EXPECT_NE(&first, config_find_area(cfg_, "fidotest"));
  EXPECT_NE(&removed, config_find_area(cfg_, "fidotest"));
}

TEST_F(ConfigLookup, AnAreaTaggedAfterALookupIsStillFound) {
  AreaEntry& a = area("");
  AreaEntry& b = area("OLD.ECHO");
  EXPECT_EQ(nullptr, config_find_area(cfg_, "NEW.ECHO"));  // indexed while its tag was empty
  config_set_area_tag(cfg_, a, "NEW.ECHO");
  EXPECT_EQ(&a, config_find_area(cfg_, "new.echo"));
  // Renamed, an area is no longer found under its old tag.
  config_set_area_tag(cfg_, b, "OTHER.ECHO");
  EXPECT_EQ(nullptr, config_find_area(cfg_, "OLD.ECHO"));
  EXPECT_EQ(&b, config_find_area(cfg_, "other.echo"));
}

// What walking the list in order finds, the lookup's contract.
AreaEntry* walk_area(Config& cfg, const char* tag) {
  for (AreaEntry& a : cfg.areas) {
    if (a.kind != AREA_REMOVED && str_ieq(a.tag, tag)) return &a;
  }
  return nullptr;
}
NodeEntry* walk_node(Config& cfg, const NodeAddr& address) {
  for (NodeEntry& n : cfg.nodes) {
    if (node_compare(n.address, address) == 0) return &n;
  }
  return nullptr;
}

TEST_F(ConfigLookup, EveryKindOfChangeLeavesTheLookupsAsAWalkWouldFindThem) {
  const char* const tags[] = {"A.ECHO", "a.echo", "B.ECHO", "C.ECHO", "D.ECHO", "BAD", "NONE", ""};
  const NodeAddr addresses[] = {{2, 280, 5, 0}, {0, 280, 5, 0}, {3, 280, 5, 0}, {2, 280, 5, 1},
                                {2, 280, 6, 0}, {0, 280, 6, 0}, {1, 1, 1, 0},   {0, 0, 0, 0}};
  auto agree = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const char* tag : tags) EXPECT_EQ(walk_area(cfg_, tag), config_find_area(cfg_, tag)) << tag;
    for (const NodeAddr& a : addresses)
      EXPECT_EQ(walk_node(cfg_, a), config_find_node(cfg_, a)) << a.zone << ":" << a.net << "/" << a.node;
  };
  area("A.ECHO");
  area("B.ECHO");
  node({3, 280, 5, 0});
  node({2, 280, 6, 0});
  agree("first lookups");

  area("a.echo");  // the same tag again: the first one still wins
  AreaEntry& c = area("C.ECHO");
  node({2, 280, 5, 0});
  node({2, 280, 5, 1});
  agree("appended");

  c.kind = AREA_REMOVED;
  cfg_.areas.first()->kind = AREA_REMOVED;
  agree("removed by kind");

  // Freed: what is left and a new element in the place of the old one, same count as before.
  for (auto it = cfg_.areas.begin(); it != cfg_.areas.end();)
    it = it->kind == AREA_REMOVED ? cfg_.areas.erase(it) : ++it;
  area("D.ECHO");
  area("C.ECHO");
  agree("freed and appended");

  cfg_.areas.remove_at(0);
  cfg_.nodes.remove(cfg_.nodes.first());
  node({0, 280, 6, 0});
  agree("removed from the lists");

  config_set_node_address(cfg_, *cfg_.nodes.first(), {1, 1, 1, 0});
  config_set_area_tag(cfg_, *cfg_.areas.first(), "BAD");
  agree("keys changed");

  cfg_.areas.clear();
  cfg_.nodes.clear();
  area("B.ECHO");
  node({2, 280, 6, 0});
  agree("cleared and filled again");
}

TEST_F(ConfigLookup, ExactNodeLookupMatchesAllFourParts) {
  NodeEntry& any_zone = node({0, 280, 5, 0});
  NodeEntry& z2 = node({2, 280, 5, 0});
  NodeEntry& z2_again = node({2, 280, 5, 0});
  NodeEntry& point = node({2, 280, 5, 1});
  EXPECT_EQ(&z2, config_find_node_exact(cfg_, {2, 280, 5, 0}));  // first in list order
  EXPECT_NE(&z2_again, config_find_node_exact(cfg_, {2, 280, 5, 0}));
  EXPECT_EQ(&any_zone, config_find_node_exact(cfg_, {0, 280, 5, 0}));
  EXPECT_EQ(&point, config_find_node_exact(cfg_, {2, 280, 5, 1}));
  EXPECT_EQ(nullptr, config_find_node_exact(cfg_, {3, 280, 5, 0}));  // zone 0 of a node is no wildcard here
  EXPECT_EQ(nullptr, config_find_node_exact(cfg_, {2, 280, 5, 2}));
  EXPECT_EQ(&any_zone, config_find_node(cfg_, {3, 280, 5, 0}));  // while the other lookup takes it
}

TEST_F(ConfigLookup, NodesMatchWithZoneZeroAsAnyZone) {
  NodeEntry& z2 = node({2, 280, 5, 0});
  NodeEntry& z3 = node({3, 280, 5, 0});
  NodeEntry& point = node({2, 280, 5, 1});
  EXPECT_EQ(&z3, config_find_node(cfg_, {3, 280, 5, 0}));
  EXPECT_EQ(&z2, config_find_node(cfg_, {0, 280, 5, 0}));
  EXPECT_EQ(&point, config_find_node(cfg_, {2, 280, 5, 1}));
  EXPECT_EQ(nullptr, config_find_node(cfg_, {4, 280, 5, 0}));
  // After the lists were freed and filled again only the new elements are found.
  config_free(cfg_);
  NodeEntry& again = node({4, 280, 5, 0});
  EXPECT_EQ(&again, config_find_node(cfg_, {4, 280, 5, 0}));
  EXPECT_EQ(nullptr, config_find_node(cfg_, {2, 280, 5, 0}));
}

}  // namespace
}  // namespace tw
