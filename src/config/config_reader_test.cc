/*
 * Feeds configuration statements to the reader and checks the return value, error code, line and
 * message, or the model that comes out. Most tests go through a small helper that sets up a model,
 * reads a text into it and frees it again, so each case starts from the defaults. Statements build
 * on earlier ones: a node needs its packer, an area its AKA, and lines such as EXPORT or
 * AREAFIXINFO change the entry declared last, so the order of lines in the texts matters. Reading
 * from disk has its own fixture with a temporary directory, and a fake platform stands in where a
 * read error or a descriptor limit is needed.
 */
#include "config/config_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "base/temp_dir_fixture.h"
#include "config/formats.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

// Puts the four numbers into one array, so that a single EXPECT_EQ compares a whole address:
// 2:280/1.7 becomes {2, 280, 1, 7}.
std::array<unsigned, 4> parts(const NodeAddr& a) { return {a.zone, a.net, a.node, a.point}; }

// One read from start to end: the constructor prepares the model and reads the text, and the
// results stay in the fields for the checks. Pointers taken from cfg, such as a node or an area
// entry, must not be used after the Read is gone, since its destructor frees the model.
struct Read {
  Config cfg;
  int ok = 0;
  int code = 0;
  // No line has this number, so a failure that forgot to report its line would show up as -1.
  long line = -1;
  std::string message;
  explicit Read(const std::string& text) {
    // The defaults must be in place before the read, because the reader changes just what the
    // statements name. Swapping the two calls would wipe out what was read.
    config_init(cfg);
    ok = config_read_text(text, cfg, code, line, message);
  }
  // Runs after a failed read as well, since the model then still holds the entries from the lines
  // before the error.
  ~Read() { config_free(cfg); }
};

// Lines 1 to 6 of most cases: a packer, two AKAs, two nodes, an echomail and a netmail area.
const std::string BASE =
    "PACKER ZIP \"zip -j %a %f\" \"unzip -o %a\" PK$03$04\n"
    "AKA 2:280/1\n"
    "AKA 2:280/1.7\n"
    "NODE 2:280/5 ZIP secret\n"
    "AREA ECHO1 2:280/1\n"
    "NETMAIL NETMAIL 2:280/1 MSG net\n";

// Each text holds one wrong statement, and its message is compared in full, so rewording a message
// in the reader means changing this table too. Cases without BASE begin with an empty model, which
// is how the "No previous ..." messages are reached.
TEST(ConfigRead, EveryErrorStopsWithItsTextAndLine) {
  // INBOUND gets all 100 characters, one more than it accepts. The area case drops 20 of them,
  // because an area path is already refused at 80.
  const std::string long_path(100, 'p');
  const std::string long_command(80, 'c');
  const struct {
    // A std::string and not a C string, because one text has a NUL inside. It is built with an
    // explicit length of 17, otherwise the text would end after "Joe".
    std::string text;
    long line;
    // A quoted word appears as the reader stored it. A group is upper-cased and cut to 29
    // characters, so "1" with 30 times "a" is shown as "1" with 28 times "A", while a path or
    // command that is too long is shown in full.
    std::string message;
  } cases[] = {
      {BASE + "FROBNICATE 1\n", 7, "Unknown keyword \"FROBNICATE\""},
      {BASE + "AKA\n", 7, "Missing argument"},
      {BASE + "AKA 2:280:1\n", 7, "Invalid node number \"2:280:1\""},
      {"ADDNODE 2:280/2\n", 1, "No previous AKA line"},
      {BASE + "ADDNODE 2:280/2 x\n", 7, "Invalid node number \"x\""},
      {BASE + "REMNODE 280/5/1\n", 7, "Invalid node pattern \"280/5/1\""},
      {"DOMAIN fidonet\n", 1, "No previous AKA line"},
      {BASE + "NODE 2:280/6 RAR pw\n", 7, "Unknown packer \"RAR\""},
      {BASE + "NODE 2:280/6\n", 7, "Missing argument"},
      {BASE + "NODE 2:280/6 ZIP\n", 7, "Missing argument"},
      {BASE + "NODE 2:280/6 ZIP pw HOLD LOUD\n", 7, "Unknown switch \"LOUD\""},
      {BASE + "NODE 2:280/x \"\" pw\n", 7, "Invalid node number \"2:280/x\""},
      {"AREAFIXINFO pw\n", 1, "No previous NODE line"},
      {BASE + "AREAFIXINFO afpw AB A1\n", 7, "Invalid groups \"A1\""},
      {BASE + "DEFAULTGROUP 1\n", 7, "Invalid group \"1\""},
      {BASE + "DEFAULTGROUP b7\n", 7, "Invalid group \"B7\""},  // shown upper-cased, as read
      {"REMOTEAF Areafix pw\n", 1, "No previous NODE line"},
      {BASE + "REMOTEAF Areafix\n", 7, "Missing argument"},
      {"REMOTESYSOP Joe\n", 1, "No previous NODE line"},
      {BASE + "AREA ECHO2 2:999/1\n", 7, "Unknown AKA \"2:999/1\""},
      {BASE + "AREA ECHO2 2:280/1@fidonet\n", 7, "Invalid node number \"2:280/1@fidonet\""},
      {BASE + "AREA ECHO2 2:280/1 SQUISH echo2\n", 7, "Unknown messagebase format \"SQUISH\""},
      {BASE + "AREA ECHO2 2:280/1 MSG\n", 7, "Missing argument"},
      {BASE + "NETMAIL NET2 2:280/1\n", 7, "Netmail area cannot be pass-through"},
      {BASE + "LOCALAREA LOCAL 2:280/1\n", 7, "Netmail area cannot be pass-through"},
      {BASE + "AREA bad 2:280/1\n", 7, "BAD area cannot be pass-through"},
      {"UNCONFIRMED\n", 1, "No previous AREA line"},
      {"AKA 2:280/1\nEXPORT 2:280/5\n", 2, "No previous AREA line"},
      {BASE + "EXPORT 2:280/5\n", 7, "Not an echomail or default area"},  // the netmail area is current
      {BASE + "AREA ECHO2 2:280/1\nEXPORT 2:280/5 6\n", 8, "Unconfigured node \"6\""},
      {BASE + "AREA ECHO2 2:280/1\nEXPORT !x\n", 8, "Invalid node number \"!x\""},
      {BASE + "AREA ECHO2 2:280/1\nIMPORT 2:280/5\n", 8, "Not a netmail area"},
      {BASE + "IMPORT 2:280/5 2:280/5.1.2\n", 7, "Invalid node number \"2:280/5.1.2\""},
      {BASE + "BANNED 2:280/99\n", 7, "Unconfigured node \"2:280/99\""},
      {BASE + "BANNED 2:x\n", 7, "Invalid node number \"2:x\""},
      {"DESCRIPTION text\n", 1, "No previous AREA line"},
      {BASE + "GROUP A2\n", 7, "Invalid group \"A2\""},
      {BASE + "GROUP 1" + std::string(30, 'a') + "\n", 7, "Invalid group \"1" + std::string(28, 'A') + "\""},
      {"KEEPNUM 10\n", 1, "No previous AREA line"},
      {"KEEPDAYS 10\n", 1, "No previous AREA line"},
      {BASE + "ROUTE 2:*/*.* 2:280/x 2:280/1\n", 7, "Invalid node pattern \"2:280/x\""},
      {BASE + "ROUTE ZON NET 2:280/1\n", 7, "Invalid node pattern \"ZON\""},
      {BASE + "ROUTE * NET 2:280/2\n", 7, "Unconfigured AKA \"2:280/2\""},
      {BASE + "ROUTE * NET 2:280/2x\n", 7, "Invalid node number \"2:280/2x\""},
      {BASE + "CHANGE NORMAL,FAST * CRASH\n", 7, "Unknown mail flavour \"FAST\""},
      {BASE + "CHANGE NORMAL * QUICK\n", 7, "Unknown mail flavour \"QUICK\""},
      {BASE + "CHANGE * \"NET 2:28x\" CRASH\n", 7, "Invalid node pattern \"NET 2:28x\""},
      {BASE + "REMAP \"Joe*\" Joe 2:280/x\n", 7, "Invalid destination pattern \"2:280/x\""},
      {BASE + "REMAPNODE 2:280/q NODE\n", 7, "Invalid node pattern \"2:280/q\""},
      {BASE + "REMAPNODE 2:280/5 \"NET 2:280\"\n", 7, "Invalid destination pattern \"NET 2:280\""},
      {BASE + "FILEATTACH 2:280/* bogus\n", 7, "Invalid node pattern \"bogus\""},
      {BASE + "BOUNCE \"ZONE x\"\n", 7, "Invalid node pattern \"ZONE x\""},
      {BASE + "ROBOTNAME Robot\n", 7, "Missing argument"},
      {BASE + "AREALIST 2:280/6 list.txt\n", 7, "Unconfigured node \"2:280/6\""},
      {BASE + "AREALIST 2:280/z list.txt\n", 7, "Invalid node number \"2:280/z\""},
      {BASE + "AREALIST 2:280/5 list.txt FORWARD SLOW\n", 7, "Unknown switch \"SLOW\""},
      {BASE + "AREALIST 2:280/5 list.txt GROUP 7\n", 7, "Invalid group \"7\""},
      {BASE + "AREALIST 2:280/5 list.txt GROUP x-\n", 7, "Invalid group \"X-\""},
      {BASE + "NODELIST nodelist/index XYZNL\n", 7, "Unsupported nodelist type \"XYZNL\""},
      {BASE + "LOGLEVEL 0\n", 7, "Loglevel out of range"},
      {BASE + "LOGLEVEL seven\n", 7, "Loglevel out of range"},
      {BASE + "LOGLEVEL 7\n", 7, "Loglevel out of range"},
      {BASE + "DUPEMODE DELETE\n", 7, "Unknown dupemode \"DELETE\""},
      {BASE + "LOOPMODE BAD\n", 7, "Unknown loopmode \"BAD\""},
      {BASE + "PACKER ARJ \"arj a %a %f\" \"arj e %a\"\n", 7, "Missing argument"},
      {BASE + "GROUPNAME 1 Numbers\n", 7, "Invalid group \"1\""},
      {BASE + "INBOUND " + long_path + "\n", 7, "Path too long \"" + long_path + "\""},
      {BASE + "AREA LONG 2:280/1 MSG " + long_path.substr(20) + "\n", 7,
       "Path too long \"" + long_path.substr(20) + "\""},
      {BASE + "PACKER ARJ \"" + long_command + "\" x y\n", 7, "Command too long \"" + long_command + "\""},
      {BASE + "MAXPKTSIZE -1\n", 7, "Negative size \"-1\""},
      {BASE + "DUPEFILE dupes.dat -200\n", 7, "Negative size \"-200\""},
      {BASE + "DEFAULTZONE 0\n", 7, "Default zone out of range"},
      {BASE + "DEFAULTZONE 65536\n", 7, "Default zone out of range"},
      {BASE + std::string("SYSOP Joe\0Bloggs\n", 17), 7, "Line holds a NUL character"},
      // A keyword is read as 29 characters at most.
      {BASE + std::string(40, 'K') + "\n", 7, "Unknown keyword \"" + std::string(29, 'K') + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Read r(c.text);
    // EXPECT rather than ASSERT, so a wrong case shows all four results and the rest of the table
    // still runs.
    EXPECT_EQ(0, r.ok);
    EXPECT_EQ(CONFIG_ERR_SYNTAX, r.code);
    EXPECT_EQ(c.line, r.line);
    EXPECT_EQ(c.message, r.message);
  }
}

// Each text puts the password near a different error: before an unknown switch, before a bad group
// list, in the place of the name when an argument is missing, and on the line before the wrong
// one.
TEST(ConfigRead, ErrorMessagesNeverShowPasswords) {
  const char* const lines[] = {
      "NODE 2:280/6 ZIP s3cret BOGUS\n",
      "NODE 2:280/6 ZIP s3cret\nAREAFIXINFO s3cret AB 12\n",
      "NODE 2:280/6 ZIP s3cret\nREMOTEAF s3cret\n",
      "NODE 2:280/6 ZIP s3cret\nREMOTEAF Areafix s3cret\nREMOTESYSOP\n",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    Read r(BASE + line);
    // The check below proves something only if the read failed: after a success there would be no
    // error message to search.
    ASSERT_EQ(0, r.ok);
    EXPECT_EQ(std::string::npos, r.message.find("s3cret")) << r.message;
  }
}

// One text uses nearly all the keywords, in mixed case and with quoted arguments, and the checks
// follow in about the same order. Two of them compare line numbers, 24 and 30, so a line added
// near the top of the text must be matched there.
TEST(ConfigRead, FillsTheModel) {
  Read r(
      "; Node 2:280/1\r\n"
      "sysop \"Joe Bloggs\"\n"
      "INBOUND c:\\\\fido\\\\in\n"
      "OUTBOUND c:\\fido\\out\n"
      "LOGFILE tarnwick.log\n"
      "LOGLEVEL 6\n"
      "DUPEFILE dupes.dat 400\n"
      "DUPEMODE kill\n"
      "LOOPMODE LOG+BAD\n"
      "MAXPKTSIZE 4194304\n"  // 4 GiB: needs 64 bits
      "MAXBUNDLESIZE 512\n"
      "DEFAULTZONE 65535\n"
      "AREAFIXMAXLINES 99999999999999\n"
      "GROUPNAME b \"Local echoes\"\n"
      "CHECKSEENBY\n"
      "allowkillsent ignored words\n"
      "MSG_WRITEBACK\n"
      "JAM_QUICKLINK\n"
      "PACKER ZIP \"zip -j %a %f\" \"unzip -o %a\" PK$03$04\n"
      "AKA 2:280/1\n"
      "DOMAIN fidonet.with.a.long.name\n"  // 25 characters, 19 kept
      "ADDNODE 2:280/2 280/3\n"
      "REMNODE 280/* 5\n"
      "NODE 2:280/5 \"\" \"\" passive Crash Hold\n"
      "NODE 2:280/6 zip pw AUTOADD FORWARDREQ NOTIFY SENDTEXT\n"
      "AREAFIXINFO afpw ab \"\" c\n"
      "DEFAULTGROUP c\n"
      "REMOTEAF \"Area Fix\" rpw\n"
      "REMOTESYSOP \"Jane Doe\"\n"
      "NETMAIL NETMAIL 2:280/1 msg \"c:\\\\mail\\\\net\"\n"
      "IMPORT 2:280/1 2:280/1.7\n"
      "AREA bad 0:280/1 MSG bad\n"
      "AREA DEFAULT_AB 2:280/1 JAM jam/%a\n"
      "AREA ECHO1 2:280/1\n"
      "EXPORT !2:280/5 @6 !%2:280/6\n"
      "BANNED 2:280/5\n"
      "DESCRIPTION \"The first echo\"\n"
      "GROUP ab\n"
      "KEEPNUM 100\n"
      "KEEPDAYS -5\n"
      "MANDATORY\n"
      "IGNORESEENBY\n"
      "LOCALAREA LOCAL 2:280/1 JAM local\n"
      "ROUTE \"NET 2:280\" HUB 2:280/1\n"
      "CHANGE NORMAL,HOLD \"NET 2:280\" CRASH\n"
      "CHANGE * 2:*/*.* DIRECT\n"
      "REMAP \"Joe *\" \"Joe Bloggs\" 2:280/1.7\n"
      "REMAPNODE 2:280/9 NODE\n"
      "FILEATTACH 2:280/* \"ZONE 3\"\n"
      "BOUNCE *\n"
      "ROBOTNAME \"Robot*\" \"robot.sh %f\"\n"
      "AREAFIXNAME Areafix\n"
      "AREALIST 2:280/6 lists/uplink.txt forward DESC group d\n");
  ASSERT_EQ(1, r.ok) << r.line << ": " << r.message;
  const Config& c = r.cfg;
  EXPECT_STREQ("Joe Bloggs", c.sysop);
  // The text holds doubled backslashes here, and each pair is read as one.
  EXPECT_STREQ("c:\\fido\\in", c.inbound);
  // The text holds single backslashes here. A backslash is taken as an escape and dropped, so
  // c:\fido\out loses both of them.
  EXPECT_STREQ("c:fidoout", c.outbound);
  EXPECT_EQ(6, c.log_level);
  EXPECT_STREQ("dupes.dat", c.dupe_file);
  // The size is given in units of 1024 bytes and stored in bytes: 400 becomes 409600.
  EXPECT_EQ(400 * 1024, c.dupe_buffer_size);
  EXPECT_EQ(DUPE_KILL, c.dupe_mode);
  EXPECT_EQ(LOOP_LOG_BAD, c.loop_mode);
  // 4194304 * 1024 is 4294967296, one more than the largest unsigned 32-bit value. The LL keeps
  // this product from overflowing int.
  EXPECT_EQ(4194304LL * 1024, c.max_pkt_size);
  EXPECT_EQ(512 * 1024, c.max_bundle_size);
  EXPECT_EQ(65535, c.default_zone);
  // A number too large for the field is held at its maximum, 2147483647, and is not an error.
  EXPECT_EQ(std::numeric_limits<std::int32_t>::max(), c.areafix_max_lines);
  // Group names are indexed by letter from A, so "b" in the text lands at index 1.
  EXPECT_STREQ("Local echoes", c.group_names[1]);
  // The extra words after allowkillsent are ignored. The MSG_ and JAM_ keywords go into flag words
  // of their own, checked next, and must not show up here.
  EXPECT_EQ(CFG_CHECKSEENBY | CFG_ALLOWKILLSENT, c.switches);
  EXPECT_EQ(CFG_MSG_WRITEBACK, c.msg_switches);
  EXPECT_EQ(CFG_JAM_QUICKLINK, c.jam_switches);

  ASSERT_EQ(1u, c.akas.size());
  const AkaEntry& aka = *c.akas.first();
  EXPECT_STREQ("fidonet.with.a.long", aka.domain);
  ASSERT_EQ(2u, aka.added_nodes.size());
  // The second address, 280/3, was given without a zone. It stays 0 and is not taken over from the
  // 2:280/2 before it.
  EXPECT_EQ((std::array<unsigned, 4>{0, 280, 3, 0}), parts(aka.added_nodes.last()->address));
  ASSERT_EQ(2u, aka.removed_nodes.size());
  // Patterns keep their parts as text, so a wildcard and a number are compared in the same way.
  EXPECT_STREQ("*", aka.removed_nodes.first()->pattern.node);
  EXPECT_STREQ("5", aka.removed_nodes.last()->pattern.node);

  ASSERT_EQ(2u, c.nodes.size());
  const NodeEntry& n5 = *c.nodes.first();
  const NodeEntry& n6 = *c.nodes.last();
  EXPECT_EQ(nullptr, n5.packer);  // a quoted empty packer means none
  // Crash and Hold on the same line are flavours and leave no bit in the flags.
  EXPECT_EQ(NODE_PASSIVE, n5.flags);
  EXPECT_EQ(FLAVOUR_HOLD, n5.flavour);  // the last one wins
  EXPECT_EQ(24, n5.config_line);
  ASSERT_NE(nullptr, n6.packer);
  EXPECT_STREQ("ZIP", n6.packer->name);
  EXPECT_STREQ("pw", n6.packet_password);
  EXPECT_EQ(NODE_AUTOADD | NODE_FORWARDREQ | NODE_NOTIFY | NODE_SENDTEXT, n6.flags);
  EXPECT_EQ(FLAVOUR_NORMAL, n6.flavour);
  EXPECT_STREQ("afpw", n6.areafix_password);
  EXPECT_STREQ("AB", n6.access_groups);
  // The quoted empty argument holds the place of the read-only groups. Without it, "c" would move
  // up one place and not reach the autolink groups.
  EXPECT_STREQ("", n6.readonly_groups);
  EXPECT_STREQ("C", n6.autolink_groups);
  EXPECT_EQ('C', n6.default_group);
  EXPECT_STREQ("Area Fix", n6.remote_areafix_name);
  EXPECT_STREQ("rpw", n6.remote_areafix_password);
  EXPECT_STREQ("Jane Doe", n6.remote_sysop);

  // The entries are taken one after the other below, in the order of their statements. An area
  // added to the text needs its own step there, or the later names would refer to the wrong
  // entries.
  ASSERT_EQ(5u, c.areas.size());
  auto it = c.areas.begin();
  const AreaEntry& net = *it++;
  const AreaEntry& bad = *it++;
  const AreaEntry& def = *it++;
  const AreaEntry& echo = *it++;
  const AreaEntry& local = *it++;
  EXPECT_EQ(AREA_NETMAIL, net.kind);
  // Formats are compared by pointer: the area refers to the same format object that the lookup
  // returns, although the text wrote "msg" in lower case.
  EXPECT_EQ(find_messagebase_format("MSG"), net.format);
  EXPECT_STREQ("c:\\mail\\net", net.path);
  ASSERT_EQ(2u, net.links.size());
  EXPECT_EQ((std::array<unsigned, 4>{2, 280, 1, 7}), parts(net.links.last()->address));
  EXPECT_EQ(30, net.config_line);
  EXPECT_EQ(AREA_BAD, bad.kind);
  EXPECT_EQ(c.akas.first(), bad.aka);  // zone 0 matches the AKA's zone
  // The tag is DEFAULT_AB, so a suffix after DEFAULT still makes a default area.
  EXPECT_EQ(AREA_DEFAULT, def.kind);
  EXPECT_EQ(find_messagebase_format("JAM"), def.format);
  EXPECT_STREQ("jam/%a", def.path);
  EXPECT_EQ(AREA_ECHOMAIL, echo.kind);
  // No format was named, which makes this a pass-through area. The error table shows that netmail,
  // local and BAD areas are refused in this form.
  EXPECT_EQ(nullptr, echo.format);
  // Three arguments give three links, even though the last two name the same node: a repeated node
  // is neither merged nor refused.
  ASSERT_EQ(3u, echo.links.size());
  auto link = echo.links.begin();
  // A link points at the node's entry in the model and is no copy, so the addresses of the entries
  // are compared.
  EXPECT_EQ(&n5, link->node);
  EXPECT_EQ(LINK_READONLY, link->mode);
  ++link;
  EXPECT_EQ(&n6, link->node);  // "6" over the previous address
  EXPECT_EQ(LINK_WRITEONLY, link->mode);
  ++link;
  EXPECT_EQ(&n6, link->node);
  EXPECT_EQ(LINK_FEED, link->mode);  // '%' tested after '!': the feed mode replaces read-only
  ASSERT_EQ(1u, echo.banned.size());
  EXPECT_EQ(&n5, echo.banned.first()->node);
  EXPECT_STREQ("The first echo", echo.description);
  // The text says "ab", but an area has a single group: the first letter is kept, in upper case.
  EXPECT_EQ('A', echo.group);
  EXPECT_EQ(100, echo.keep_num);
  EXPECT_EQ(0, echo.keep_days);  // a negative count is taken as none
  EXPECT_EQ(AREA_MANDATORY | AREA_IGNORESEENBY, echo.flags);
  EXPECT_EQ(AREA_LOCAL, local.kind);

  ASSERT_EQ(1u, c.routes.size());
  EXPECT_EQ(PATTERN_NET, c.routes.first()->pattern.kind);
  // HUB stands where a node pattern could be, and is stored as a kind of its own. The AKA after it
  // has to be configured, as the error table shows.
  EXPECT_EQ(PATTERN_HUB, c.routes.first()->via.kind);
  ASSERT_EQ(2u, c.changes.size());
  const ChangeEntry& ch = *c.changes.first();
  // The order is normal, crash, direct, hold, so NORMAL,HOLD sets the first and the last and
  // leaves the middle two at 0.
  EXPECT_EQ((std::array<int, 4>{1, 0, 0, 1}), (std::array<int, 4>{ch.normal, ch.crash, ch.direct, ch.hold}));
  EXPECT_EQ(PATTERN_NET, ch.pattern.kind);
  EXPECT_STREQ("280", ch.pattern.net);
  EXPECT_EQ(FLAVOUR_CRASH, ch.flavour);
  const ChangeEntry& all = *c.changes.last();
  // A * in place of the list of flavours selects all four.
  EXPECT_EQ((std::array<int, 4>{1, 1, 1, 1}), (std::array<int, 4>{all.normal, all.crash, all.direct, all.hold}));
  ASSERT_EQ(1u, c.remaps.size());
  EXPECT_STREQ("Joe *", c.remaps.first()->name_pattern);
  EXPECT_STREQ("Joe Bloggs", c.remaps.first()->new_name);
  ASSERT_EQ(1u, c.remap_nodes.size());
  EXPECT_EQ(PATTERN_NODE, c.remap_nodes.first()->dest.kind);
  // Both patterns come from one FILEATTACH line: each argument adds an entry.
  EXPECT_EQ(2u, c.file_attach_patterns.size());
  EXPECT_EQ(1u, c.bounce_patterns.size());
  ASSERT_EQ(1u, c.robot_names.size());
  EXPECT_STREQ("robot.sh %f", c.robot_names.first()->command);
  ASSERT_EQ(1u, c.areafix_names.size());
  ASSERT_EQ(1u, c.area_lists.size());
  const AreaListEntry& list = *c.area_lists.first();
  EXPECT_EQ(&n6, list.node);
  EXPECT_STREQ("lists/uplink.txt", list.file);
  EXPECT_EQ(AREALIST_FORWARD | AREALIST_DESC, list.flags);
  // The switch word "group" takes the argument after it as its value, so "d" is not read as a
  // switch.
  EXPECT_EQ('D', list.group);
}

// Comments, empty lines and lines of blanks are no statements. The AKA behind the semicolon must
// leave the list empty.
TEST(ConfigRead, DefaultsStandWithoutTheirKeywords) {
  Read r("; nothing but comments\n\n   \n;AKA 2:280/1\n");
  ASSERT_EQ(1, r.ok);
  EXPECT_STREQ("Sysop", r.cfg.sysop);
  EXPECT_EQ(3, r.cfg.log_level);
  EXPECT_EQ(2, r.cfg.default_zone);
  EXPECT_EQ(200 * 1024, r.cfg.dupe_buffer_size);
  EXPECT_EQ(0, r.cfg.max_pkt_size);
  EXPECT_EQ(0, r.cfg.max_bundle_size);
  EXPECT_TRUE(r.cfg.akas.empty());
  // The size of the duplicate buffer may be left out.
  Read d("DUPEFILE dupes.dat\n");
  ASSERT_EQ(1, d.ok);
  EXPECT_EQ(200 * 1024, d.cfg.dupe_buffer_size);
}

// The values read first all differ from the defaults, and the lists are filled, so a field that
// config_init left alone would be noticed.
TEST(ConfigInit, BringsAUsedModelBackToTheDefaults) {
  Read r(BASE + "SYSOP Joe\nLOGLEVEL 6\nDUPEFILE d 10\nDEFAULTZONE 3\nCHECKSEENBY\n");
  ASSERT_EQ(1, r.ok) << r.message;
  // This is a second call on a model that already has entries. The destructor of the helper frees
  // the same model once more at the end, so it must be left in a state that config_free accepts.
  config_init(r.cfg);
  EXPECT_STREQ("Sysop", r.cfg.sysop);
  EXPECT_EQ(3, r.cfg.log_level);
  EXPECT_EQ(200 * 1024, r.cfg.dupe_buffer_size);
  EXPECT_EQ(2, r.cfg.default_zone);
  EXPECT_EQ(0u, r.cfg.switches);
  EXPECT_STREQ("", r.cfg.dupe_file);
  EXPECT_TRUE(r.cfg.akas.empty());
  EXPECT_TRUE(r.cfg.nodes.empty());
  EXPECT_TRUE(r.cfg.areas.empty());
  EXPECT_TRUE(r.cfg.packers.empty());
  EXPECT_EQ(-1, r.cfg.file_size);
}

// Two rules for text that is too long: a name is cut and the read succeeds, while a path is
// refused, since a shortened path would name another file. The lengths lie on both sides of the
// two limits, 34 and 99.
TEST(ConfigRead, CutsTextsAndRefusesLongPaths) {
  const struct {
    std::size_t length;
    bool sysop_cut;
    bool path_ok;
  } cases[] = {{33, false, true}, {34, false, true}, {35, true, true},
               {98, true, true},  {99, true, true},  {100, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 'x');
    Read sysop("SYSOP " + text + "\n");
    ASSERT_EQ(1, sysop.ok);
    // With 35 characters the name loses its last one, while the same text is still accepted as a
    // path.
    EXPECT_EQ(c.sysop_cut ? text.substr(0, 34) : text, sysop.cfg.sysop);
    Read in("INBOUND " + text + "\n");
    EXPECT_EQ(c.path_ok ? 1 : 0, in.ok);
    // After a refusal there is no path to compare, so the field is checked only for accepted
    // lengths.
    if (c.path_ok) {
      EXPECT_EQ(text, in.cfg.inbound);
    }
  }
}

// Each text field keeps exactly its number of characters: a password or a name cut one character off would
// match something else.
TEST(ConfigRead, TextFieldsKeepTheirCapacity) {
  // The alphabet repeats, so a field that dropped its first characters or mixed up their order
  // would differ, which a row of equal letters would not show. 210 characters cover the longest
  // case, 199 + 5.
  std::string text;
  for (int i = 0; text.size() < 210; ++i) text += static_cast<char>('a' + i % 26);
  // For the statements that change the node declared last: they need a NODE line before them, and
  // that needs no packer.
  const std::string node = "AKA 2:280/1\nNODE 2:280/5 \"\" \"\"\n";
  const struct {
    const char* field;
    std::size_t capacity;
    std::string lines;  // @ stands for the text
    // Picks the tested field out of the model, so one loop serves fields of different entries.
    std::function<const char*(const Config&)> value;
  } cases[] = {
      {"packet password", 8, "AKA 2:280/1\nNODE 2:280/5 \"\" @\n",
       [](const Config& c) { return c.nodes.first()->packet_password; }},
      {"packer name", 9, "PACKER @ zip unzip PK\n", [](const Config& c) { return c.packers.first()->name; }},
      {"archive recognition", 79, "PACKER ZIP zip unzip @\n",
       [](const Config& c) { return c.packers.first()->recognition; }},
      {"AreaFix password", 39, node + "AREAFIXINFO @\n",
       [](const Config& c) { return c.nodes.first()->areafix_password; }},
      {"remote AreaFix name", 35, node + "REMOTEAF @ pw\n",
       [](const Config& c) { return c.nodes.first()->remote_areafix_name; }},
      {"remote AreaFix password", 71, node + "REMOTEAF name @\n",
       [](const Config& c) { return c.nodes.first()->remote_areafix_password; }},
      {"remote sysop", 35, node + "REMOTESYSOP @\n", [](const Config& c) { return c.nodes.first()->remote_sysop; }},
      {"area tag", 79, "AKA 2:280/1\nAREA @ 2:280/1\n", [](const Config& c) { return c.areas.first()->tag; }},
      {"area description", 79, "AKA 2:280/1\nAREA ECHO 2:280/1\nDESCRIPTION @\n",
       [](const Config& c) { return c.areas.first()->description; }},
      {"group name", 79, "GROUPNAME Q @\n", [](const Config& c) { return c.group_names['Q' - 'A']; }},
      {"remap name pattern", 199, "REMAP @ new 2:280/1\n",
       [](const Config& c) { return c.remaps.first()->name_pattern; }},
      {"remap new name", 35, "REMAP old @ 2:280/1\n", [](const Config& c) { return c.remaps.first()->new_name; }},
      {"robot name pattern", 199, "ROBOTNAME @ run.sh\n",
       [](const Config& c) { return c.robot_names.first()->name_pattern; }},
      {"AreaFix name", 35, "AREAFIXNAME @\n", [](const Config& c) { return c.areafix_names.first()->name; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    std::string lines = c.lines;
    // The text is five characters longer than the field: a packet password gets "abcdefghijklm"
    // and must come out as "abcdefgh". Only the first @ is replaced, so a line may hold no other
    // before it.
    lines.replace(lines.find('@'), 1, text.substr(0, c.capacity + 5));
    Read r(lines);
    // A cut is not an error here. The ASSERT also guards the next check, which takes the first
    // entry of a list that a failed read may have left empty.
    ASSERT_EQ(1, r.ok) << r.line << ": " << r.message;
    EXPECT_EQ(text.substr(0, c.capacity), c.value(r.cfg));
  }
}

// Half of the 64 descriptors is 32, and at four files to a base that leaves 8, so 1000 is lowered
// to 8. A value below the limit, such as 3, is kept as given.
TEST(ConfigRead, ClampsJamMaxOpenToTheDescriptors) {
  FakePlatform fake;
  // Must be in force before a Read is declared, because the reading happens in its constructor.
  ScopedPlatform use(fake);
  fake.fd_limit = 64;  // half of it, four files to a base
  Read many("JAM_MAXOPEN 1000\n");
  ASSERT_EQ(1, many.ok);
  EXPECT_EQ(8, many.cfg.jam_max_open);
  Read few("JAM_MAXOPEN 3\n");
  EXPECT_EQ(3, few.cfg.jam_max_open);
}

TEST(ConfigRead, NodelistNeedsAKnownFormat) {
  const NodelistFormat* twnl = find_nodelist_format("TWNL");
  // The lookup returns null for an unknown name. The test is then skipped, as its statement would
  // be refused as an unsupported type.
  if (!twnl) GTEST_SKIP() << "no nodelist format is built in yet";
  Read r("NODELIST nodelist/index TWNL\n");
  ASSERT_EQ(1, r.ok) << r.message;
  EXPECT_EQ(twnl, r.cfg.nodelist_format);
  EXPECT_STREQ("nodelist/index", r.cfg.nodelist_path);
}

// For tests that need a real file. The model lives in the fixture and not in the helper above,
// because config_read takes a path and the tests set fields before the call.
struct ConfigReadFile : TempDirTest {
  void SetUp() override {
    // The base class goes first here and last in TearDown, so the directory exists for as long as
    // the model does.
    TempDirTest::SetUp();
    config_init(cfg_);
  }
  void TearDown() override {
    config_free(cfg_);
    TempDirTest::TearDown();
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // Binary mode keeps "\n" as one byte on platforms that would otherwise write two, which the
    // size check relies on. The stream is a temporary, so it is closed and its data written before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  Config cfg_;
  int code_ = 0;
  long line_ = -1;
  std::string message_;
};

TEST_F(ConfigReadFile, StoresThePathAndClearsTheChangedFlag) {
  const std::string path = write("tarnwick.cfg", "AKA 2:280/1\n");
  // Set by hand first, otherwise the check for 0 would pass without the reader doing anything.
  cfg_.changed = 1;
  ASSERT_EQ(1, config_read(path, cfg_, code_, line_, message_));
  EXPECT_EQ(path, cfg_.config_path);
  EXPECT_EQ(0, cfg_.changed);
  // "AKA 2:280/1" has 11 characters and the newline makes 12.
  EXPECT_EQ(12, cfg_.file_size);
}

TEST_F(ConfigReadFile, AMissingFileIsCodeOne) {
  EXPECT_EQ(0, config_read(dir_ + "/none.cfg", cfg_, code_, line_, message_));
  EXPECT_EQ(CONFIG_ERR_OPEN, code_);
  EXPECT_EQ(0, line_);
}

// The area is the last line of more than 40000 bytes and the second read fails, so the text
// delivered by then is valid but incomplete. Taking the failure for the end of the file would drop
// the rest without a word.
TEST_F(ConfigReadFile, AReadErrorIsNeverTakenForTheEnd) {
  // Long enough for a second read: without the error check the first part alone would be accepted.
  std::string text = "AKA 2:280/1\n";
  while (text.size() < 40000) text += "; filler comment line\n";
  const std::string path = write("tarnwick.cfg", text + "AREA ECHO 2:280/1\n");
  FakePlatform fake;
  ScopedPlatform use(fake);
  fake.fail_nth(fake.fail_read, 2, EIO);
  EXPECT_EQ(0, config_read(path, cfg_, code_, line_, message_));
  EXPECT_EQ(CONFIG_ERR_OPEN, code_);
}

// The file does not exist either, yet the code is not CONFIG_ERR_OPEN: the length is checked
// before the file is opened. The line is 0 because no statement has been read.
TEST_F(ConfigReadFile, RefusesAPathLongerThanItsField) {
  const std::string path = dir_ + "/" + std::string(100, 'c');
  EXPECT_EQ(0, config_read(path, cfg_, code_, line_, message_));
  EXPECT_EQ(CONFIG_ERR_SYNTAX, code_);
  EXPECT_EQ(0, line_);
  // A position of 0 means that the message begins with these words. The rest is left open, since
  // it depends on the temporary directory.
  EXPECT_EQ(0u, message_.find("Path too long"));
}

}  // namespace
}  // namespace tw
