/*
 * Feeds small nodelist and pointlist texts to a compiler object and compares the records, counters
 * and problem messages it yields with values written out by hand. Expected offsets are found by
 * searching the input text, and the encoder's output is compared with bytes put together here, so
 * a mistake in the encoder cannot repeat itself in the expectation. The file-based cases write an
 * index into a temporary directory, point the global nodelist path there and ask the reader, or
 * make one platform call fail and look at what is left on disk. The last cases cover whole-file
 * reading and the path handling that gives a group its name.
 */
#include "nodelist/nodelist_compiler.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/temp_dir_fixture.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/fake_platform.h"
#include "platform/platform.h"

namespace tw {
namespace {

// Address, region, hub and offset of a record: prints readably when a case fails.
using Row = std::array<unsigned long, 7>;
Row row(const NlIndexRecord& r) {
  return {r.address.zone, r.address.net, r.address.node, r.address.point, r.region, r.hub, r.offset};
}
// Keeps the order of the records, so comparing two tables checks line order as well as content.
std::vector<Row> rows(const NodelistGroup& g) {
  std::vector<Row> out;
  for (const NlIndexRecord& r : g.records) out.push_back(row(r));
  return out;
}

// The offset of the line that starts with head in text.
unsigned long at(const std::string& text, const std::string& head) {
  // The newline in front lets head match only at the start of a line, and pos + 1 steps over it.
  // The first line has no newline before it, so it is tried separately at position 0. Only the
  // first match counts, so head must be long enough to be unique: ",1" alone would find the wrong
  // one of two nodes numbered 1. A head that is not found gives ~0UL, which no expected record
  // carries.
  const std::size_t pos = text.find("\n" + head);
  return pos == std::string::npos ? (text.rfind(head, 0) == 0 ? 0 : ~0UL) : pos + 1;
}

// Joins the problems in the order they were reported, so one string comparison covers file, line,
// wording and order; an empty result means that nothing was reported.
std::string problems_text(const NodelistCompiler& c) {
  std::string out;
  for (const NodelistProblem& p : c.problems()) out += p.file + ":" + std::to_string(p.line) + ": " + p.text + "\n";
  return out;
}

TEST(NodelistCompiler, RegionAndHubComeFromTheLinesAbove) {
  // The comment line at the top moves the first Zone line away from offset 0, so skipped bytes
  // must be counted too. Node number 1 appears under both net 24 and net 280, which are different
  // addresses and no duplicates.
  const std::string text =
      ";A Tarnwick test nodelist for Friday, January 3, 2025 -- Day number 003 : 00000\n"
      "Zone,2,Europe,Somewhere,Zone_Coordinator,-Unpublished-,300,CM\n"
      ",20,Zone_Independent,Elsewhere,Ann_Sysop,-Unpublished-,300,CM\n"
      "Region,24,Germany,Bonn,Region_Coord,49-228-000000,9600,CM\n"
      ",1,Region_Independent,Koeln,Bob_Sysop,49-221-000000,9600,CM\n"
      "Host,280,Net_280,Hamburg,Carl_Host,49-40-000000,9600,CM\n"
      ",1,Net_Service,Hamburg,Dora_Sysop,49-40-000001,9600,CM\n"
      "Hub,100,Hub_North,Hamburg,Emil_Hub,49-40-000002,9600,CM\n"
      ",101,Node_A,Hamburg,Fritz,49-40-000003,9600,CM\n"
      "Pvt,102,Node_B,Hamburg,Gerd,-Unpublished-,300\n"
      "Hub,200,Hub_South,Hamburg,Hans_Hub,49-40-000004,9600,CM\n"
      "hold,201,Node_C,Hamburg,Ida,49-40-000005,9600\n"
      "Host,281,Net_281,Kiel,Jan_Host,49-431-000000,9600,CM\n"
      "Down,5,Node_D,Kiel,Karl,49-431-000001,300\n"
      "Zone,1,North_America,Somewhere,ZC1,-Unpublished-,300,CM\n"
      "Host,123,Net_123,Town,Lou_Host,1-555-0000,9600,CM\n"
      ",4,Node_E,Town,Max,1-555-0001,9600,CM\n";
  NodelistCompiler c;
  ASSERT_EQ(1, c.add_file("nodelist.003", text));
  EXPECT_EQ("", problems_text(c));
  ASSERT_EQ(1u, c.groups().size());
  EXPECT_EQ("nodelist.003", c.groups()[0].name);
  // Node 102 shows how the state builds up: Zone gives 2, Region gives 24, Host gives net 280 and
  // clears the hub, Hub sets 100, so the row is 2, 280, 102, 0, 24, 100.
  const std::vector<Row> want = {
      {2, 2, 0, 0, 0, 0, at(text, "Zone,2")},           // zone coordinator, region 0
      {2, 2, 20, 0, 0, 0, at(text, ",20")},             // in net 2 under the Zone line
      {2, 24, 0, 0, 24, 0, at(text, "Region,24")},      // region coordinator
      {2, 24, 1, 0, 24, 0, at(text, ",1,Region")},      // in net 24 under the Region line
      {2, 280, 0, 0, 24, 0, at(text, "Host,280")},      //
      {2, 280, 1, 0, 24, 0, at(text, ",1,Net_")},       // above every hub: hub 0
      {2, 280, 100, 0, 24, 100, at(text, "Hub,100")},   // a hub is its own hub
      {2, 280, 101, 0, 24, 100, at(text, ",101")},      //
      {2, 280, 102, 0, 24, 100, at(text, "Pvt,102")},   //
      {2, 280, 200, 0, 24, 200, at(text, "Hub,200")},   //
      {2, 280, 201, 0, 24, 200, at(text, "hold,201")},  // keywords ignore case
      {2, 281, 0, 0, 24, 0, at(text, "Host,281")},      // a new net starts without a hub
      {2, 281, 5, 0, 24, 0, at(text, "Down,5")},        //
      {1, 1, 0, 0, 0, 0, at(text, "Zone,1")},           // a new zone leaves the region
      {1, 123, 0, 0, 0, 0, at(text, "Host,123")},       //
      {1, 123, 4, 0, 0, 0, at(text, ",4")},
  };
  EXPECT_EQ(want, rows(c.groups()[0]));
  // Coordinators, hosts and hubs count as nodes too: each of the 16 lines below the comment gives
  // one.
  EXPECT_EQ(16u, c.node_count());
  EXPECT_EQ(0u, c.point_count());
}

// Skipped lines still move the offset on: 10 bytes of Zone, 12 of comment, 2 and 5 of blank lines
// put Host at 29, and its own 12 bytes put the node at 41. Counting a line end as one byte would
// give smaller numbers from the second line on.
TEST(NodelistCompiler, OffsetsCountRawBytesOfCrLfLinesAndIgnoreCommentsAndEndOfFile) {
  const std::string text =
      "Zone,2,Z\r\n"    // 0-9
      ";comment,1\r\n"  // 10-21
      "\r\n"            // 22-23
      "   \r\n"         // 24-28
      "Host,280,N\r\n"  // 29-40
      ",5,X\r\n"        // 41-46
      "\x1A";
  NodelistCompiler c;
  ASSERT_EQ(1, c.add_file("nl", text));
  EXPECT_EQ("", problems_text(c));
  EXPECT_EQ((std::vector<Row>{{2, 2, 0, 0, 0, 0, 0}, {2, 280, 0, 0, 0, 0, 29}, {2, 280, 5, 0, 0, 0, 41}}),
            rows(c.groups()[0]));
}

TEST(NodelistCompiler, BadLinesAreReportedWithFileAndLineAndSkipped) {
  // The numbers at the right are the line numbers the messages must name. 0 and 65536 lie just
  // outside the accepted range on either side.
  const std::string text =
      ",1,Before_Any_Zone\n"    // 1
      "Host,280,No_Zone_Yet\n"  // 2
      "Zone,2,Z\n"              // 3
      "Gateway,5,Strange\n"     // 4
      "Host\n"                  // 5
      "Host,abc,N\n"            // 6
      "Host,0,N\n"              // 7
      "Host,65536,N\n"          // 8
      "Host,280,N\n"            // 9
      ",5,Ok\n"                 // 10
      ",5,Twice\n"              // 11
      ",,Empty_Number\n"        // 12
      "Boss,2:280\n"            // 13
      ",6,Not_Taken\n";         // 14
  NodelistCompiler c;
  ASSERT_EQ(1, c.add_file("net280.txt", text));
  EXPECT_EQ(
      "net280.txt:1: no Zone line above\n"
      "net280.txt:2: no Zone line above\n"
      "net280.txt:4: unknown keyword \"Gateway\"\n"
      "net280.txt:5: no number after the keyword\n"
      "net280.txt:6: bad number \"abc\"\n"
      "net280.txt:7: bad number \"0\"\n"
      "net280.txt:8: bad number \"65536\"\n"
      "net280.txt:11: 2:280/5 is listed already (net280.txt line 10)\n"
      "net280.txt:12: bad number \"\"\n"
      "net280.txt:13: bad boss address \"2:280\"\n"
      "net280.txt:14: point under a bad Boss line\n",
      problems_text(c));
  EXPECT_EQ((std::vector<Row>{{2, 2, 0, 0, 0, 0, at(text, "Zone")},
                              {2, 280, 0, 0, 0, 0, at(text, "Host,280,N\n")},
                              {2, 280, 5, 0, 0, 0, at(text, ",5,Ok")}}),
            rows(c.groups()[0]));
}

// The escape byte comes out as a question mark, and of the fifty nines forty are shown, followed
// by three dots. The hex escape in the literal ends at the bracket, which is no hex digit.
TEST(NodelistCompiler, ReportedFieldsShowNoControlBytesAndAreCut) {
  NodelistCompiler c;
  ASSERT_EQ(1, c.add_file("nl", "\x1B[2J,1\nZone," + std::string(50, '9') + "\n"));
  EXPECT_EQ("nl:1: unknown keyword \"?[2J\"\nnl:2: bad number \"" + std::string(40, '9') + "...\"\n", problems_text(c));
}

TEST(NodelistCompiler, PointsTakeRegionAndHubOfTheirBoss) {
  const std::string nodelist =
      "Zone,2,Z\n"
      "Region,24,R\n"
      "Host,280,N\n"
      "Hub,100,H\n"
      ",5,Node\n"
      "Point,1,Point_In_The_Nodelist\n";
  const std::string pointlist =
      ";points of net 280\n"
      "Boss,2:280/5\n"
      ",2,P\n"
      "Pvt,3,P\n"
      "Point,4,P\n"
      "Boss,1:123/4\n"  // not in the nodelist
      ",1,P\n"
      "Boss,280/100\n"  // no Zone line in this file and no default zone
      ",1,P\n"          // not taken for a point of 1:123/4
      "Boss,2:280/5\n"
      ",1,Listed_Twice\n";
  // The order of the two calls matters: a point copies region and hub from a boss record that is
  // already there, so the nodelist has to come first.
  NodelistCompiler c;
  ASSERT_EQ(1, c.add_file("nodelist.003", nodelist));
  ASSERT_EQ(1, c.add_file("points/points24.003", pointlist));
  EXPECT_EQ(
      "points/points24.003:8: bad boss address \"280/100\"\n"
      "points/points24.003:9: point under a bad Boss line\n"
      "points/points24.003:11: 2:280/5.1 is listed already (nodelist.003 line 6)\n",
      problems_text(c));
  ASSERT_EQ(2u, c.groups().size());
  EXPECT_EQ((Row{2, 280, 5, 1, 24, 100, at(nodelist, "Point")}), rows(c.groups()[0]).back());
  // Points 2 to 4 inherit region 24 and hub 100 from node 5 in the other group. The boss 1:123/4
  // has no record, so its point gets 0 and 0 but is still kept.
  EXPECT_EQ((std::vector<Row>{{2, 280, 5, 2, 24, 100, at(pointlist, ",2")},
                              {2, 280, 5, 3, 24, 100, at(pointlist, "Pvt")},
                              {2, 280, 5, 4, 24, 100, at(pointlist, "Point,4")},
                              {1, 123, 4, 1, 0, 0, at(pointlist, ",1,P")}}),
            rows(c.groups()[1]));
  // A Boss line adds no record, so 1:123/4 is not counted as a node. The points are one from the
  // nodelist and four from the pointlist; refused lines count in neither total.
  EXPECT_EQ(5u, c.node_count());  // Zone, Region, Host, Hub and node 5
  EXPECT_EQ(5u, c.point_count());
}

// The default zone 2 completes both the Host line and "Boss,280/5". The Hub line ends the boss's
// points but keeps net 280 from the Host line, so ",7" is node 2:280/7 and not point 7 of node 5.
TEST(NodelistCompiler, BossModeEndsAtANodelistLineAndSegmentsTakeTheDefaultZone) {
  const std::string segment =
      "Host,280,N\n"
      "Boss,280/5\n"
      ",1,Point\n"
      "Hub,100,H\n"
      ",7,Node_Again\n"
      "Point,2,Of_Node_7\n";
  NodelistCompiler c(2);
  ASSERT_EQ(1, c.add_file("net280.seg", segment));
  EXPECT_EQ("", problems_text(c));
  EXPECT_EQ((std::vector<Row>{{2, 280, 0, 0, 0, 0, 0},
                              {2, 280, 5, 1, 0, 0, at(segment, ",1")},
                              {2, 280, 100, 0, 0, 100, at(segment, "Hub")},
                              {2, 280, 7, 0, 0, 100, at(segment, ",7")},
                              {2, 280, 7, 2, 0, 100, at(segment, "Point,2")}}),
            rows(c.groups()[0]));
  // Every file starts afresh: no zone or net carries over from the one before.
  NodelistCompiler d;
  ASSERT_EQ(1, d.add_file("a", "Zone,2\nHost,280\n"));
  ASSERT_EQ(1, d.add_file("b", ",5\nPoint,1\n"));
  // The refused first line leaves no node behind, so the Point line has no boss, even though file
  // a ended with a valid host.
  EXPECT_EQ("b:1: no Zone line above\nb:2: point without a node or Boss line above\n", problems_text(d));
}

// 99 characters and the terminating zero just fill the 100-byte name field; one more is refused
// before a group is made.
TEST(NodelistCompiler, NameLongerThanTheIndexFieldIsRefused) {
  NodelistCompiler c;
  EXPECT_EQ(1, c.add_file(std::string(99, 'n'), "Zone,2\n"));
  EXPECT_EQ(0, c.add_file(std::string(100, 'n'), "Zone,3\n"));
  EXPECT_EQ(1u, c.groups().size());
}

// Index bytes spelt out by hand, independent of the encoder.
std::string u16(unsigned v) { return {char(v & 0xFF), char(v >> 8 & 0xFF)}; }
// Six 16-bit fields and four offset bytes make the 16 bytes of a record. The offset comes as ready
// bytes, so a test can pass END or spell out the byte order itself.
std::string rec(unsigned z, unsigned n, unsigned f, unsigned p, unsigned region, unsigned hub, std::string off) {
  return u16(z) + u16(n) + u16(f) + u16(p) + u16(region) + u16(hub) + off;
}
// The name may have at most 100 characters, or the unsigned subtraction would wrap around.
std::string pad(const std::string& name) { return name + std::string(100 - name.size(), '\0'); }
const std::string END("\xFF\xFF\xFF\xFF", 4);

TEST(NlindexEncode, GroupsEndWithACopyOfTheLastRecordWritten) {
  std::vector<NodelistGroup> groups(3);
  groups[0].name = "empty.first";
  groups[1].name = "nodelist.003";
  groups[1].records = {{{2, 280, 0, 0}, 24, 0, 0x10}, {{2, 280, 5, 0}, 24, 100, 0x0201}};
  groups[2].name = "empty.last";
  // The explicit length 4 keeps the zero bytes, which would otherwise end the string early. Offset
  // 0x0201 is stored low byte first, as 01 02 00 00. The empty last group repeats 2:280/5, because
  // the last record is carried over from the group before.
  const std::string want = "TNL1" +                                                           //
                           pad("empty.first") + rec(65535, 65535, 65535, 65535, 0, 0, END) +  // nothing written yet
                           pad("nodelist.003") +                                              //
                           rec(2, 280, 0, 0, 24, 0, std::string("\x10\0\0\0", 4)) +           //
                           rec(2, 280, 5, 0, 24, 100, std::string("\x01\x02\0\0", 4)) +       //
                           rec(2, 280, 5, 0, 24, 100, END) +                                  //
                           pad("empty.last") + rec(2, 280, 5, 0, 24, 100, END);
  EXPECT_EQ(want, nlindex_encode(groups));
  // End records belong to groups, so with no groups only the magic is left.
  EXPECT_EQ("TNL1", nlindex_encode({}));
}

struct NodelistFiles : TempDirTest {
  // The loaded index and the configured path are global and would outlive the test, so both are
  // reset for the next one.
  void TearDown() override {
    twnl_close();
    copy_bounded(g_cfg.nodelist_path, "");
    TempDirTest::TearDown();
  }
  // Reads in binary so that no byte is translated; a file that cannot be opened gives an empty
  // string.
  std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
};

TEST_F(NodelistFiles, CompiledIndexAnswersThroughTheReader) {
  NodelistCompiler c;
  ASSERT_EQ(1, c.add_file("nodelist.003", "Zone,2\nRegion,24\nHost,280\nHub,100\n,5\n"));
  ASSERT_EQ(1, c.add_file("points24.003", "Boss,2:280/5\n,1\n"));
  // The reader looks for this fixed file name in the configured directory, so the name and the
  // path set below must agree with it.
  ASSERT_EQ(1, nlindex_write(dir_ + "/twnodelist.index", c.groups()));
  copy_bounded(g_cfg.nodelist_path, dir_);
  char error[256];
  ASSERT_EQ(1, twnl_open(error, sizeof error));
  EXPECT_EQ(24, twnl_region_of({2, 280, 5, 0}));
  EXPECT_EQ(100, twnl_hub_of({2, 280, 5, 0}));
  EXPECT_EQ(1, twnl_node_exists({2, 280, 5, 1}));
  EXPECT_EQ(1, twnl_node_exists({2, 24, 0, 0}));
  EXPECT_EQ(0, twnl_node_exists({2, 280, 6, 0}));
  // The code belongs to the lookup just made, and the next lookup overwrites it.
  EXPECT_EQ(NLINDEX_ERR_NOT_FOUND, nlindex_error_code());
  // The end records copy 2:280/5 and 2:280/5.1, so even the highest possible address finds
  // nothing.
  EXPECT_EQ(0, twnl_node_exists({65535, 65535, 65535, 65535}));
}

TEST_F(NodelistFiles, FailedWriteKeepsTheOldIndex) {
  const std::string path = dir_ + "/twnodelist.index";
  std::ofstream(path, std::ios::binary) << "old index";
  std::vector<NodelistGroup> groups(1);
  groups[0].name = "nodelist.003";
  FakePlatform fake;
  ScopedPlatform use(fake);
  // Each round lets the first write, sync or rename fail with a full disk. The old bytes must
  // survive, the directory must hold the index alone, and cleaning up must not lose the error
  // code.
  for (FakePlatform::Fault* f : {&fake.fail_write, &fake.fail_sync, &fake.fail_rename}) {
    fake.fail_nth(*f, 1, ENOSPC);
    EXPECT_EQ(0, nlindex_write(path, groups));
    EXPECT_EQ(ENOSPC, last_os_error());
    EXPECT_EQ("old index", slurp(path));
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir_), {}));  // no temporary file left
  }
  // With the faults used up, the same call succeeds and replaces the old file.
  ASSERT_EQ(1, nlindex_write(path, groups));
  EXPECT_EQ("TNL1" + pad("nodelist.003") + rec(65535, 65535, 65535, 65535, 0, 0, END), slurp(path));
}

TEST_F(NodelistFiles, ReadFileReportsWhatWentWrong) {
  std::string text, error;
  EXPECT_EQ(0, nodelist_read_file(dir_ + "/nodelist.999", text, error));
  EXPECT_EQ("Failed to open " + dir_ + "/nodelist.999: " + platform().error_text(ENOENT), error);
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is read. CR and 0x1A must come back unchanged, since offsets count raw bytes.
  std::ofstream(dir_ + "/nodelist.003", std::ios::binary) << "Zone,2\r\n\x1A";
  ASSERT_EQ(1, nodelist_read_file(dir_ + "/nodelist.003", text, error));
  EXPECT_EQ("Zone,2\r\n\x1A", text);
}

TEST(NodelistGroupName, NamesAreRelativeToTheNodelistDirectory) {
  const std::string cwd = platform().current_dir();
  // The name with the extra x shows that a matching text prefix is not enough: the match must end
  // at a path separator. The directory itself is not inside itself either.
  const struct {
    const char* dir;
    const char* path;
    const char* want;  // null: not inside
  } cases[] = {
      {"/fido/nodelist", "/fido/nodelist/nodelist.003", "nodelist.003"},
      {"/fido/nodelist/", "/fido/nodelist//points/./points24.003", "points/points24.003"},
      {"/fido/nodelist", "/fido/nodelist/../nodelist/nodelist.003", "nodelist.003"},
      {"/fido/nodelist", "/fido/nodelist/../other/nodelist.003", nullptr},
      {"/fido/nodelist", "/fido/nodelistx/nodelist.003", nullptr},
      {"/fido/nodelist", "/fido/nodelist", nullptr},
      {"/fido/nodelist", "nodelist.003", nullptr},  // relative to the current directory
      {".", "nodelist.003", "nodelist.003"},
      {"./", "./sub/nodelist.003", "sub/nodelist.003"},
      {"sub", "sub/nodelist.003", "nodelist.003"},
      {"sub", "nodelist.003", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " " + c.path);
    // The starting text makes a call that reports success without setting the name fail.
    std::string name = "unchanged";
    EXPECT_EQ(c.want ? 1 : 0, nodelist_group_name(c.dir, c.path, name));
    // For refused paths want is null, and a string must not be compared with a null pointer.
    if (c.want) {
      EXPECT_EQ(c.want, name);
    }
  }
  std::string name;
  // A relative directory and an absolute path must meet once both are taken from the current
  // directory.
  ASSERT_EQ(1, nodelist_group_name(".", cwd + "/nodelist.003", name));
  EXPECT_EQ("nodelist.003", name);
}

}  // namespace
}  // namespace tw
