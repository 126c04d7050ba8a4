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
  EXPECT_EQ(nullptr, config_find_area(cfg_, "NEW.ECHO"));  // indexed while its tag was empty
  copy_bounded(a.tag, "NEW.ECHO");
  EXPECT_EQ(&a, config_find_area(cfg_, "new.echo"));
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
