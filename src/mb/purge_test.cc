#include "mb/purge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

// "x" for a message KEEPDAYS expired, "." for a young one, oldest first; the result marks with "-" what goes.
std::string due(std::int32_t keep_num, std::int32_t keep_days, const std::string& ages) {
  std::vector<bool> expired;
  for (const char c : ages) expired.push_back(c == 'x');
  const std::vector<bool> d = purge_due(PurgeRules{keep_num, keep_days, 0}, expired);
  std::string out;
  for (const bool b : d) out += b ? '-' : '+';
  return out;
}

TEST(PurgeDue, KeepNumKeepsTheNewestOfWhatKeepDaysLeft) {
  const struct {
    std::int32_t keep_num, keep_days;
    const char* ages;
    const char* want;
  } cases[] = {
      {3, 0, "......", "---+++"},  // only KEEPNUM: the three newest stay
      {0, 5, "xx.x..", "--+-++"},  // only KEEPDAYS: whatever it expired goes, even between young ones
      {2, 5, "x.x...", "----++"},  // both: the two newest of those KEEPDAYS left
      {2, 5, "....xx", "--++--"},  // expired newest ones do not count against KEEPNUM
      {9, 0, "....", "++++"},      // more than the area holds
      {1, 0, "", ""},
      {1, 0, ".", "+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.keep_num) + " " + c.ages);
    EXPECT_EQ(c.want, due(c.keep_num, c.keep_days, c.ages));
  }
}

TEST(PurgeCutoff, CountsWholeDaysBackFromTheRun) {
  EXPECT_EQ(0, purge_cutoff(PurgeRules{10, 0, 1767225600}));
  EXPECT_EQ(1767225600 - 3 * 86400, purge_cutoff(PurgeRules{0, 3, 1767225600}));
}

TEST(PurgeSparesUnsent, OnlyInAreasThatAreExported) {
  const struct {
    std::uint8_t kind;
    bool spares;
  } cases[] = {{AREA_ECHOMAIL, true}, {AREA_NETMAIL, true}, {AREA_LOCAL, false}, {AREA_BAD, false}};
  for (const auto& c : cases) {
    AreaEntry area;
    area.kind = c.kind;
    EXPECT_EQ(c.spares, purge_spares_unsent(area)) << int{c.kind};
  }
}

}  // namespace
}  // namespace tw
