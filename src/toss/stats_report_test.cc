/*
 * Checks the order of records in both report forms, the escaping and the empty shape of the JSON,
 * and the day-to-date conversion. The helpers build records with just the fields the sort looks
 * at, and the tests search the rendered strings, so changes to spacing or key names in the reports
 * show up here.
 */
#include "toss/stats_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace tw {
namespace {

StatsAreaRecord area(const char* tag, std::uint32_t messages, std::uint32_t dupes) {
  StatsAreaRecord a;
  copy_bounded(a.tag, tag);
  a.total_messages = messages;
  a.total_dupes = dupes;
  return a;
}

StatsNodeRecord node(std::uint16_t net, std::uint16_t n, std::uint32_t in, std::uint32_t out) {
  StatsNodeRecord r;
  r.address = NodeAddr{2, net, n, 0};
  r.echomail_in = in;
  r.netmail_out = out;
  return r;
}

TEST(StatsReport, BusiestFirstThenByDupesAndName) {
  StatsFile file;
  file.areas = {area("QUIET", 1, 0), area("B.ECHO", 9, 0), area("A.ECHO", 9, 0), area("DUPED", 9, 4)};
  // Traffic is 1, 5, 5 and 1: the two nodes with 5 come first, and the address settles each tie.
  file.nodes = {node(280, 9, 1, 0), node(280, 3, 0, 5), node(280, 2, 3, 2), node(281, 1, 0, 1)};
  const std::string json = stats_report_json(file);
  const std::vector<std::string> order = {"\"DUPED\"",   "\"A.ECHO\"",  "\"B.ECHO\"",  "\"QUIET\"",
                                          "\"2:280/2\"", "\"2:280/3\"", "\"2:280/9\"", "\"2:281/1\""};
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(json.find(order[i - 1]), json.find(order[i])) << order[i];
  const std::string text = stats_report_text(file);
  EXPECT_LT(text.find("\nDUPED "), text.find("\nA.ECHO "));
  EXPECT_LT(text.find("\n2:280/9 "), text.find("\n2:281/1 "));  // equal traffic: by address
}

TEST(StatsReport, JsonStaysValidForAnyTag) {
  StatsFile file;
  // One tag covers each escape: a quote, a backslash, a control byte and a byte above 0x7F.
  file.areas = {area("SAY\"HI\\\x01\x84", 0, 0)};
  const std::string json = stats_report_json(file);
  EXPECT_THAT(json, ::testing::HasSubstr("\"tag\": \"SAY\\\"HI\\\\\\u0001\\u0084\""));
  EXPECT_THAT(json, ::testing::HasSubstr("\"day\": null,\n  \"date\": null,"));
  EXPECT_THAT(json, ::testing::EndsWith("],\n  \"nodes\": []\n}\n"));
  EXPECT_EQ("{\n  \"day\": null,\n  \"date\": null,\n  \"areas\": [],\n  \"nodes\": []\n}\n",
            stats_report_json(StatsFile{}));
}

TEST(StatsReport, DayNumbersAreCalendarDates) {
  // The cases step across the leap day of 2000, a century year that does have one.
  const struct {
    std::int32_t day;
    const char* date;
  } cases[] = {{0, "1970-01-01"},     {59, "1970-03-01"},    {11016, "2000-02-29"},
               {11017, "2000-03-01"}, {20454, "2026-01-01"}, {24472, "2037-01-01"}};
  for (const auto& c : cases) EXPECT_EQ(c.date, stats_day_date(c.day)) << c.day;
}

}  // namespace
}  // namespace tw
