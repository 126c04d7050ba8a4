/*
 * Checks how areas are made for unknown tags, partly by calling auto_add_area directly and partly
 * by passing whole messages through HandleMessage. Each test sets up templates, nodes and area
 * lists in the global configuration, then compares the resulting entry field by field. The
 * end-to-end tests also look at the log, the stored messages and the outgoing packets.
 */
#include "toss/auto_add.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fake_platform.h"
#include "toss/dispatch.h"
#include "toss/echomail_fixture.h"

namespace tw {
namespace {

// Gives the links as address and mode pairs in their stored order, so one comparison checks which
// nodes are linked, how, in what order and that none appears twice.
std::vector<std::pair<std::string, std::int16_t>> links_of(const AreaEntry& area) {
  std::vector<std::pair<std::string, std::int16_t>> out;
  for (const AreaLink& l : area.links) out.emplace_back(node_to_string(l.node->address), l.mode);
  return out;
}

TEST(FileSafeTag, EveryCharacterThatCannotNameAFileBecomesAnUnderscore) {
  EXPECT_EQ("Foo_Bar", file_safe_tag("Foo/Bar"));
  // Sixteen different characters, the last of them a space, each between two letters so that a
  // missed or doubled replacement shows.
  EXPECT_EQ("a_b_c_d_e_f_g_h_i_j_k_l_m_n_o_p_q", file_safe_tag("a#b'c`d(e)f*g,h.i/j:k;l<m>n|o\"p q"));
  // Bytes just outside the printable range at both ends. The "x" is no hexadecimal digit, so it
  // ends the escape before it.
  EXPECT_EQ("_x_", file_safe_tag("\x7fx\x01"));
  // Punctuation that must pass through unchanged, which guards against replacing too much.
  EXPECT_EQ("R&D-1+2=3~!$%@[]{}^", file_safe_tag("R&D-1+2=3~!$%@[]{}^"));
}

// Follows one message for an unknown tag through to the stored copy and the packets, with nodes
// that are linked by the template, by their group, by both or not at all.
TEST_F(AutoAddTest, ConfirmedAreaTakesTheTemplateAndItsLinksOnce) {
  AreaEntry& tmpl = add_template("DEFAULT", "%a");
  copy_bounded(tmpl.description, "New echo");
  // AREA_UNCONFIRMED is set on the template to show that it is masked out of the new area's flags.
  tmpl.flags = AREA_MANDATORY | AREA_IGNOREDUPES | AREA_UNCONFIRMED;
  tmpl.keep_num = 500;
  tmpl.keep_days = 30;
  add_link(tmpl, n30_, LINK_READONLY);
  // The sending node is linked read-only by the template; the expected list shows that link turned
  // into the feed in place, not a second one added.
  add_link(tmpl, n10_, LINK_READONLY);
  n20_->autolink_groups[0] = 'A';
  n30_->autolink_groups[0] = 'A';  // linked by the template already
  // Auto-links other groups than 'A', so it must get neither a link nor a packet.
  NodeEntry& other_group = add_node(addr(2, 5020, 40));
  copy_bounded(other_group.autolink_groups, "BC");

  MailMessagePtr m = echo_from(addr(2, 5020, 10), "Foo/Bar", {});
  ASSERT_EQ(1, HandleMessage(*m));
  close_all_packets();

  // Looked up in lower case although the message said "Foo/Bar", since tags are matched without
  // regard to case.
  AreaEntry* area = config_find_area(g_cfg, "foo/bar");
  ASSERT_NE(nullptr, area);
  EXPECT_EQ(area, g_cfg.areas.last());
  EXPECT_EQ(AREA_ECHOMAIL, area->kind);
  EXPECT_EQ(path("Foo_Bar"), area->path);
  EXPECT_EQ(mb_find_format("MSG"), area->format);
  EXPECT_STREQ("New echo", area->description);
  EXPECT_EQ(AREA_MANDATORY | AREA_IGNOREDUPES, area->flags);
  EXPECT_EQ(500, area->keep_num);
  EXPECT_EQ(30, area->keep_days);
  EXPECT_EQ('A', area->group);
  // The order follows from the steps: the template's two links first, then the node auto-linked
  // through group 'A'.
  const std::vector<std::pair<std::string, std::int16_t>> want = {
      {"2:5020/30", LINK_READONLY}, {"2:5020/10", LINK_FEED}, {"2:5020/20", LINK_FULL}};
  EXPECT_EQ(want, links_of(*area));
  EXPECT_EQ(1, area->dirty);
  EXPECT_EQ(1, g_cfg.changed);
  EXPECT_TRUE(logged("Unknown area Foo/Bar -- auto-adding"));

  EXPECT_EQ(1u, stored_headers("Foo_Bar").size());
  EXPECT_EQ(1u, packets_for(addr(2, 5020, 20)).size());
  EXPECT_EQ(1u, packets_for(addr(2, 5020, 30)).size());
  EXPECT_TRUE(packets_for(addr(2, 5020, 40)).empty());
}

// The plain DEFAULT is added first, yet 'B' and 'D' must get the group templates: those are
// searched before DEFAULT is considered. Each group letter is the second one in its tag, so a
// match on the first letter alone would fail.
TEST_F(AutoAddTest, DefaultGroupPicksTheTemplate) {
  add_template("DEFAULT", "plain/%a");
  add_template("DEFAULT_XB", "b/%l");
  // The capital "%A" checks that placeholders ignore case; the tag itself keeps its capitals,
  // unlike with "%l".
  add_template("DEFAULT_CD", "cd/%A");
  const struct {
    char group;
    const char* tag;
    std::string want;
  } cases[] = {
      {'B', "ECHO.B", "b/echo_b"},
      {'D', "ECHO.D", "cd/ECHO_D"},
      {'E', "ECHO.E", "plain/ECHO_E"},  // no DEFAULT_ names the group
      {0, "ECHO.NONE", "plain/ECHO_NONE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    n10_->default_group = c.group;
    AreaEntry* area = auto_add_area(c.tag, n10_->address, addr(2, 5020, 1), 1, 0);
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(path(c.want), area->path);
    EXPECT_EQ(c.group, area->group);
  }
}

// The format stays null because the new entry starts out zeroed and the template's format is
// skipped; the path is still taken from the template.
TEST_F(AutoAddTest, KeepFormatLeavesTheFormatToTheCaller) {
  add_template("DEFAULT", "%l");
  AreaEntry* area = auto_add_area("ECHO", n10_->address, addr(2, 5020, 1), 1, 1);
  ASSERT_NE(nullptr, area);
  EXPECT_EQ(nullptr, area->format);
  EXPECT_EQ(path("echo"), area->path);
}

// With no template the path stays empty and the feed link is the only one made.
TEST_F(AutoAddTest, NoTemplateMakesAPassThroughArea) {
  AreaEntry* area = auto_add_area("ECHO", n10_->address, addr(2, 5020, 1), 1, 0);
  ASSERT_NE(nullptr, area);
  EXPECT_EQ(nullptr, area->format);
  EXPECT_STREQ("", area->path);
  const std::vector<std::pair<std::string, std::int16_t>> want = {{"2:5020/10", LINK_FEED}};
  EXPECT_EQ(want, links_of(*area));
}

// The first round adds the area and the second finds it already there, so "Unknown area" is logged
// only once while both messages end up as bad.
TEST_F(AutoAddTest, UnconfirmedAreaSendsEveryMessageToBad) {
  add_template("DEFAULT", "%a");
  n10_->flags = 0;
  for (int copy = 0; copy < 2; ++copy) {
    log_.clear();
    MailMessagePtr m = echo_from(addr(2, 5020, 10), "NEW.ECHO", {}, std::to_string(copy));
    ASSERT_EQ(1, HandleMessage(*m));
    EXPECT_NE(std::string::npos, last_bad_text().find("ERROR:Unknown area (auto-added but not confirmed)\r"));
    EXPECT_EQ(copy == 0, logged("Unknown area NEW.ECHO"));
    EXPECT_FALSE(logged("Unknown area NEW.ECHO -- auto-adding"));
  }
  AreaEntry* area = config_find_area(g_cfg, "NEW.ECHO");
  ASSERT_NE(nullptr, area);
  // The exact value is compared: an unconfirmed area carries no other flag.
  EXPECT_EQ(AREA_UNCONFIRMED, area->flags);
  EXPECT_EQ(2u, g_run.bad);
  EXPECT_EQ(0u, g_run.imported);
  // No message reached the area, so its messagebase was never created.
  EXPECT_FALSE(std::filesystem::exists(path("NEW_ECHO")));
}

// All three tags become "Foo_Bar", which clashes with "foo_bar" when case is ignored. The first
// gets "_1"; each later one finds the lower numbers taken as well and goes one further.
TEST_F(AutoAddTest, NewAreasNeverShareAPath) {
  add_template("DEFAULT", "%a");
  add_area("TAKEN", {});
  copy_bounded(g_cfg.areas.last()->path, path("foo_bar"));  // the same path but for the case
  const char* const tags[] = {"Foo/Bar", "Foo.Bar", "Foo:Bar"};
  const std::string want[] = {"Foo_Bar_1", "Foo_Bar_2", "Foo_Bar_3"};
  for (int i = 0; i < 3; ++i) {
    AreaEntry* area = auto_add_area(tags[i], n10_->address, addr(2, 5020, 1), 1, 0);
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(path(want[i]), area->path);
  }
}

TEST_F(AutoAddTest, LongPathKeepsItsNumberInsideTheField) {
  // Directory and filler make up 71 characters, leaving 8 of the 79 for the tag. "ECHO_ALPHA" and
  // "ECHO_ALPHB" both shrink to "ECHO_ALP".
  const std::string pattern = std::string(79 - path("").size() - 8, 'p') + "%a";
  add_template("DEFAULT", pattern);
  // Makes sure the pattern itself was not cut when stored, which would make the lengths below
  // meaningless.
  ASSERT_EQ(path(pattern), g_cfg.areas.last()->path);
  // Both tags are cut to the same 79 characters.
  const std::string first = auto_add_area("ECHO.ALPHA", n10_->address, addr(2, 5020, 1), 1, 0)->path;
  const std::string second = auto_add_area("ECHO.ALPHB", n10_->address, addr(2, 5020, 1), 1, 0)->path;
  EXPECT_EQ(79u, first.size());
  EXPECT_EQ(79u, second.size());
  // The second path gives up its last two characters for "_1" and so keeps to 79.
  EXPECT_EQ(first.substr(0, 77) + "_1", second);
}

// The path must end in eight hexadecimal digits; they are read back as numbers to show that the
// second area's is exactly one higher.
TEST_F(AutoAddTest, NumberPlaceholderDiffersWithinOneRun) {
  add_template("DEFAULT", "x/%8");
  FakePlatform fake;
  ScopedPlatform use(fake);
  const std::string a = auto_add_area("A", n10_->address, addr(2, 5020, 1), 1, 0)->path;
  const std::string b = auto_add_area("B", n10_->address, addr(2, 5020, 1), 1, 0)->path;
  ASSERT_EQ(path("x/").size() + 8, a.size());
  const unsigned long na = std::strtoul(a.substr(a.size() - 8).c_str(), nullptr, 16);
  const unsigned long nb = std::strtoul(b.substr(b.size() - 8).c_str(), nullptr, 16);
  EXPECT_EQ(na + 1, nb);
  EXPECT_GE(na, static_cast<unsigned long>(fake.clock));
}

TEST_F(AutoAddTest, DescriptionComesFromTheNodesAreaList) {
  write("list1.txt", "ECHO.X  Not this one\n");
  write("list2.txt", "OTHER   Nope\nfoo.bar \t The Foo echo, with " + std::string(80, 'x') + "\nFOO.BAR Second\n");
  // Five lists in search order: one that cannot be read, one of another node, one without the
  // description flag, one that lacks the tag, and finally the one that counts. Each of the first
  // four must be passed over without ending the search.
  for (const auto& [file, node, flags] :
       {std::tuple{"missing.txt", n10_, AREALIST_DESC}, std::tuple{"list2.txt", n20_, AREALIST_DESC},
        std::tuple{"list2.txt", n10_, AREALIST_FORWARD}, std::tuple{"list1.txt", n10_, AREALIST_DESC},
        std::tuple{"list2.txt", n10_, AREALIST_DESC}}) {
    AreaListEntry& l = g_cfg.area_lists.append();
    l.node = node;
    copy_bounded(l.file, path(file));
    l.flags = flags;
  }
  AreaEntry* area = auto_add_area("FOO.BAR", n10_->address, addr(2, 5020, 1), 1, 0);
  ASSERT_NE(nullptr, area);
  // The first matching line is used, not "Second", and cut to 77 characters.
  EXPECT_EQ(("The Foo echo, with " + std::string(80, 'x')).substr(0, 77), area->description);
  EXPECT_TRUE(logged("Failed to open file \"" + path("missing.txt") + "\""));
}

// The second call names an address that is no AKA of ours, so the first AKA is used instead.
TEST_F(AutoAddTest, AkaIsTheOneThePacketWasAddressedTo) {
  AkaEntry& second = g_cfg.akas.append();
  second.address = addr(21, 1, 100);
  EXPECT_EQ(&second, auto_add_area("A", n10_->address, addr(21, 1, 100), 1, 0)->aka);
  EXPECT_EQ(g_cfg.akas.first(), auto_add_area("B", n10_->address, addr(3, 3, 3), 1, 0)->aka);
}

}  // namespace
}  // namespace tw
