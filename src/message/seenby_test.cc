/*
 * Checks the SEEN-BY set and the PATH lines by filling them through adding or parsing and then
 * looking at both the stored blocks and the written text. The helper entries() walks the blocks
 * directly, so removed entries stay visible to a test, while the formatter leaves them out. Text
 * is split back into lines on its carriage returns, which lets a test measure line lengths and
 * feed the lines to the parser again. Each test builds its own set or path, so nothing carries
 * over between them.
 */
#include "message/seenby.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/process_state.h"

namespace tw {
namespace {

using Pairs = std::vector<std::pair<unsigned, unsigned>>;

// Every stored entry, removed ones (0/0) included, in stored order.
Pairs entries(const SeenBySet& set) {
  Pairs out;
  for (const SeenByBlock& b : set.blocks) {
    for (int i = 0; i < b.count; ++i) out.emplace_back(b.nets[i], b.nodes[i]);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // start moves just past each carriage return, so it equals the text's size afterwards only if no
  // unfinished line is left over. Empty text gives no lines and passes.
  for (std::size_t cr; (cr = text.find('\r', start)) != std::string::npos; start = cr + 1)
    lines.push_back(text.substr(start, cr - start));
  EXPECT_EQ(text.size(), start) << "text does not end with a carriage return";
  return lines;
}

TEST(SeenBy, EntriesAreUniqueInBlocksOfFifty) {
  SeenBySet set;
  ASSERT_EQ(1, seenby_add(set, 1, 2));
  ASSERT_EQ(1, seenby_add(set, 1, 2));
  EXPECT_EQ((Pairs{{1, 2}}), entries(set));
  // These are 50 new nodes, 51 entries with 1/2: the first block fills up and 1/52 opens the
  // second. Had the repeated 1/2 been stored, the last block would count 2.
  for (unsigned n = 3; n <= 52; ++n) ASSERT_EQ(1, seenby_add(set, 1, n));
  ASSERT_EQ(2u, set.blocks.size());
  EXPECT_EQ(50, set.blocks.first()->count);
  EXPECT_EQ(1, set.blocks.last()->count);
  EXPECT_EQ(1, seenby_contains(set, NodeAddr{2, 1, 52, 0}));
  EXPECT_EQ(1, seenby_contains(set, NodeAddr{0, 1, 2, 7}));  // net and node only
  EXPECT_EQ(0, seenby_contains(set, NodeAddr{2, 1, 53, 0}));
}

TEST(SeenByParse, WordsWithoutNetTakeTheNetBefore) {
  const struct {
    const char* text;
    Pairs want;
  } cases[] = {
      {" 5020/1 2 3 5030/4\r", {{5020, 1}, {5020, 2}, {5020, 3}, {5030, 4}}},
      {" 5020/1  2\r 3", {{5020, 1}, {5020, 2}}},                          // stops at the carriage return
      {" 5020/1 2\n", {{5020, 1}, {5020, 2}}},                             // or at a line feed
      {" 7 5020/1", {{0, 7}, {5020, 1}}},                                  // every line starts in net 0
      {" 5020/1 5030/1.5 5030/x 50a /3 5030/ 2", {{5020, 1}, {5020, 2}}},  // skipped words change nothing
      {" 5020/1 65537", {{5020, 1}}},                                      // taken modulo 65536: the same entry
      {"", {}},
  };
  // The text is the trace, so a failing row can be told apart. In the row of skipped words the
  // final 2 lands in net 5020, which shows that a rejected 5030/x does not leave its net behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SeenBySet set;
    ASSERT_EQ(1, seenby_parse(set, c.text));
    EXPECT_EQ(c.want, entries(set));
  }
}

TEST(SeenByParse, LongWordsAreSplitAtFiftyNineCharacters) {
  SeenBySet set;
  // 59 digits make one word; the 60th character starts the next word.
  const std::string text = " 5020/1 " + std::string(58, '0') + "7" + "12";
  // The 58 zeros and the 7 read as node 7, and the 12 left over takes net 5020 like any bare
  // number. Unsplit, the digits would have read as 712.
  ASSERT_EQ(1, seenby_parse(set, text));
  EXPECT_EQ((Pairs{{5020, 1}, {5020, 7}, {5020, 12}}), entries(set));
}

TEST(SeenByFormat, OneNetFillsLinesOfSeventySevenCharacters) {
  SeenBySet set;
  for (unsigned n = 1; n <= 20; ++n) ASSERT_EQ(1, seenby_add(set, 5020, n));
  EXPECT_EQ("SEEN-BY: 5020/1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\r", seenby_format(set));

  // The first line is 15 characters up to 5020/1, 16 more for nodes 2 to 9 and 45 for 10 to 24, 76
  // in total; " 25" would make it 79. The second line has to name net 5020 again.
  for (unsigned n = 21; n <= 40; ++n) ASSERT_EQ(1, seenby_add(set, 5020, n));
  ASSERT_EQ(1, seenby_add(set, 5030, 1));
  const std::vector<std::string> lines = lines_of(seenby_format(set));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("SEEN-BY: 5020/1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24", lines[0]);
  EXPECT_EQ("SEEN-BY: 5020/25 26 27 28 29 30 31 32 33 34 35 36 37 38 39 40 5030/1", lines[1]);
  EXPECT_LE(lines[0].size(), 77u);
  EXPECT_GT(lines[0].size() + 3, 77u);  // the next item would not have fitted

  // A line that comes to exactly 77 characters is kept whole.
  SeenBySet exact;
  ASSERT_EQ(1, seenby_add(exact, 5020, 1));
  // 15 characters for the start, 18 times 3 for these nodes and 4 each for 100 and 101 make
  // exactly 77, so 102 is the first to wrap.
  for (unsigned n = 10; n <= 27; ++n) ASSERT_EQ(1, seenby_add(exact, 5020, n));
  for (unsigned n = 100; n <= 102; ++n) ASSERT_EQ(1, seenby_add(exact, 5020, n));
  const std::vector<std::string> exact_lines = lines_of(seenby_format(exact));
  ASSERT_EQ(2u, exact_lines.size());
  EXPECT_EQ(77u, exact_lines[0].size());
  EXPECT_EQ("SEEN-BY: 5020/102", exact_lines[1]);
}

TEST(SeenByFormat, ManyNetsKeepEveryLineWithinTheLimitAndReadBack) {
  SeenBySet set;
  // Three nodes share each net, from 100/60000 to 199/60299, so lines may break inside a net as
  // well as between nets.
  for (unsigned i = 0; i < 300; ++i) ASSERT_EQ(1, seenby_add(set, 100 + i / 3, 60000 + i));
  const std::string text = seenby_format(set);
  SeenBySet back;
  for (const std::string& line : lines_of(text)) {
    EXPECT_LE(line.size(), 77u);
    ASSERT_EQ(0u, line.rfind("SEEN-BY: ", 0));
    EXPECT_NE(std::string::npos, line.find('/', 9)) << "first entry of a line carries its net";
    // Dropping the 8 characters of "SEEN-BY:" leaves what the parser expects. It starts every call
    // in net 0, so a line that opened with a bare node would come back under the wrong net.
    ASSERT_EQ(1, seenby_parse(back, line.substr(8)));
  }
  EXPECT_EQ(entries(set), entries(back));
}

TEST(SeenBy, RemovedEntriesAreNeverWrittenAndSortFirst) {
  SeenBySet set;
  ASSERT_EQ(1, seenby_parse(set, " 5030/4 5020/2 1 5030/1"));
  NetPattern net_5030{};
  ASSERT_EQ(1, net_pattern_parse("5030/*", net_5030));
  ASSERT_EQ(1, seenby_remove_matching(set, net_5030));
  EXPECT_EQ(0, seenby_contains(set, NodeAddr{2, 5030, 4, 0}));
  // Removal overwrites entries in place, so four are still stored here, and 0/0 sorts below any
  // live pair.
  ASSERT_EQ(1, seenby_sort(set));
  EXPECT_EQ((Pairs{{0, 0}, {0, 0}, {5020, 1}, {5020, 2}}), entries(set));
  EXPECT_EQ("SEEN-BY: 5020/1 2\r", seenby_format(set));
  ASSERT_EQ(1, seenby_add(set, 5030, 4));  // removed, so it may come back
  EXPECT_EQ(3u, seenby_count(set));

  NetPattern all{};
  ASSERT_EQ(1, net_pattern_parse("*", all));
  ASSERT_EQ(1, seenby_remove_matching(set, all));
  EXPECT_EQ("", seenby_format(set));
}

TEST(SeenBySort, SortsAcrossBlocksKeepingTheirCounts) {
  SeenBySet set;
  // Even nodes go to net 1 and odd ones to net 2, in falling order. 1/2 starts in the second block
  // and must end up first in the first one, so sorting each block by itself would fail.
  for (unsigned n = 60; n >= 1; --n) ASSERT_EQ(1, seenby_add(set, n % 2 ? 2 : 1, n));
  ASSERT_EQ(1, seenby_sort(set));
  const Pairs got = entries(set);
  ASSERT_EQ(60u, got.size());
  EXPECT_EQ((std::pair<unsigned, unsigned>{1, 2}), got.front());
  EXPECT_EQ((std::pair<unsigned, unsigned>{1, 60}), got[29]);
  EXPECT_EQ((std::pair<unsigned, unsigned>{2, 1}), got[30]);
  EXPECT_EQ((std::pair<unsigned, unsigned>{2, 59}), got.back());
  EXPECT_EQ(50, set.blocks.first()->count);
  EXPECT_EQ(10, set.blocks.last()->count);
}

TEST(PathLines, StoredWithoutTrailingBlanksAndWrittenBack) {
  List<PathBlock> path;
  ASSERT_EQ(1, path_add_line(path, "5020/1 2  \t "));
  ASSERT_EQ(1, path_add_line(path, ""));
  ASSERT_EQ(1, path_add_line(path, "   "));  // nothing left: not stored
  ASSERT_EQ(1, path_add_line(path, std::string(120, '9')));
  EXPECT_EQ("\1PATH: 5020/1 2\r\1PATH: " + std::string(99, '9') + "\r", path_format(path));
  // Two lines are stored so far, the blank texts having added nothing; nine more make eleven, one
  // beyond a full block.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(1, path_add_line(path, "1/1"));
  ASSERT_EQ(2u, path.size());
  EXPECT_EQ(10, path.first()->count);
  EXPECT_EQ(1, path.last()->count);
}

}  // namespace
}  // namespace tw
