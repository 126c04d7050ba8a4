#include "netmail/routing.h"

#include <gtest/gtest.h>

#include "netmail/netmail_fixture.h"

namespace tw {
namespace {

struct ChangeFlavour : NetmailFixture {
  void add_change(const char* pattern, bool normal, bool crash, std::uint8_t to) {
    ChangeEntry& c = g_cfg.changes.append();
    ASSERT_EQ(1, pattern_parse(pattern, c.pattern));
    c.normal = normal;
    c.crash = crash;
    c.flavour = to;
  }
};

TEST_F(ChangeFlavour, SelectionUsesTheFlavourBeforeAnyChange) {
  add_change("2:280/2", true, false, FLAVOUR_CRASH);   // Normal -> Crash
  add_change("2:280/*", false, true, FLAVOUR_HOLD);    // Crash -> Hold: not chained onto the line above
  add_change("2:280/3", true, false, FLAVOUR_NORMAL);  // Normal -> Normal
  const struct {
    NodeAddr hop;
    unsigned from, want;
  } cases[] = {
      {{2, 280, 2, 0}, FLAVOUR_NORMAL, FLAVOUR_CRASH},      {{2, 280, 2, 0}, FLAVOUR_CRASH, FLAVOUR_HOLD},
      {{2, 280, 2, 0}, FLAVOUR_DIRECT, FLAVOUR_DIRECT},      // no line selects Direct
      {{2, 280, 2, 0}, FLAVOUR_ECHOMAIL, FLAVOUR_CRASH},     // echomail counts as Normal
      {{2, 280, 3, 0}, FLAVOUR_ECHOMAIL, FLAVOUR_ECHOMAIL},  // and a result of Normal keeps it echomail
      {{2, 281, 2, 0}, FLAVOUR_NORMAL, FLAVOUR_NORMAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(node_to_string(c.hop) + " " + std::to_string(c.from));
    EXPECT_EQ(c.want, change_flavour(c.hop, c.from));
  }
}

}  // namespace
}  // namespace tw
