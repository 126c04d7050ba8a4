/*
 * Runs config_write on files in a temporary directory and compares what it leaves there with exact
 * texts. A test writes a configuration, reads it into the fixture's model, alters that model and
 * calls the writer; the outcome is judged by the file's content, the marks left in the model and,
 * for round trips, a dump of the model against a dump of a fresh read. The load has to come before
 * the alteration, since the writer refuses a file whose size or fingerprint differs from the one
 * read. Failures are provoked by a fake platform that stands in for a single call.
 */
#include "config/config_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/temp_dir_fixture.h"
#include "base/text.h"
#include "config/config_reader.h"
#include "config/formats.h"
#include "platform/fake_platform.h"

namespace tw {
namespace {

// Prints the point even when it is 0, so an address read from 2:280/5 and one read from the
// rewritten 2:280/5.0 give the same text.
std::string addr(const NodeAddr& a) { return str_printf("%u:%u/%u.%u", a.zone, a.net, a.node, a.point); }

// Everything of the model that the file holds, one item to a line, so two models compare readably.
std::string dump(const Config& c) {
  // Line positions and the dirty and changed marks are left out: a rewrite moves lines and clears
  // marks, so with them a dump taken before config_write could not equal one of the file read
  // again. A new model field that the file holds has to be added here, or its loss in a rewrite
  // goes unnoticed.
  std::ostringstream s;
  s << "sysop " << c.sysop << "\ndirs " << c.inbound << '|' << c.outbound << '|' << c.temp_dir << '|'
    << c.create_pkt_dir << '|' << c.packet_dir << "\nfiles " << c.log_file << '|' << c.stats_file << '|' << c.dupe_file
    << '|' << c.areafix_help << '|' << c.nodelist_path << "\nnumbers " << c.log_level << ' ' << c.dupe_buffer_size
    << ' ' << c.max_pkt_size << ' ' << c.max_bundle_size << ' ' << c.areafix_max_lines << ' ' << c.dupe_mode << ' '
    << c.loop_mode << ' ' << c.default_zone << ' ' << c.jam_max_open << "\nswitches " << c.switches << ' '
    << c.msg_switches << ' ' << c.jam_switches << '\n';
  // Index 0 is group A and index 25 is group Z; groups without a name print nothing.
  for (int i = 0; i < 26; ++i) {
    if (c.group_names[i][0]) s << "groupname " << char('A' + i) << ' ' << c.group_names[i] << '\n';
  }
  for (const PackerEntry& p : c.packers)
    s << "packer " << p.name << '|' << p.pack_command << '|' << p.unpack_command << '|' << p.recognition << '\n';
  for (const AkaEntry& a : c.akas) {
    s << "aka " << addr(a.address) << ' ' << a.domain << '\n';
    for (const AddrEntry& e : a.added_nodes) s << "  addnode " << addr(e.address) << '\n';
    for (const NetPatternEntry& e : a.removed_nodes)
      s << "  remnode " << e.pattern.net << '/' << e.pattern.node << '\n';
  }
  // A node may have no packer and no default group; both print as '-', so a missing value shows up
  // in a comparison.
  for (const NodeEntry& n : c.nodes) {
    s << "node " << addr(n.address) << " packer=" << (n.packer ? n.packer->name : "-") << " pw=" << n.packet_password
      << " af=" << n.areafix_password << '|' << n.access_groups << '|' << n.readonly_groups << '|' << n.autolink_groups
      << " dg=" << (n.default_group ? n.default_group : '-') << " flags=" << n.flags << " flavour=" << int(n.flavour)
      << " rsysop=" << n.remote_sysop << " raf=" << n.remote_areafix_name << '|' << n.remote_areafix_password << '\n';
  }
  // Areas come out in list order, so an area that changes its place among the others makes two
  // dumps differ even when its fields are equal.
  for (const AreaEntry& a : c.areas) {
    s << "area " << int(a.kind) << " [" << a.tag << "] " << (a.aka ? addr(a.aka->address) : "-") << ' '
      << (a.format ? messagebase_format_name(*a.format) : "-") << " [" << a.path << "] [" << a.description
      << "] g=" << (a.group ? a.group : '-') << " flags=" << int(a.flags) << " keep=" << a.keep_num << '/'
      << a.keep_days << '\n';
    // A netmail link carries its own address, while the other kinds point to a node entry, which
    // therefore must be set before the dump.
    for (const AreaLink& l : a.links)
      s << "  link " << l.mode << ' ' << (a.kind == AREA_NETMAIL ? addr(l.address) : addr(l.node->address)) << '\n';
    for (const BannedLink& b : a.banned) s << "  banned " << addr(b.node->address) << '\n';
  }
  for (const RouteEntry& r : c.routes)
    s << "route " << pattern_format(r.pattern) << '|' << pattern_format_dest(r.via) << '|' << addr(r.aka->address)
      << '\n';
  for (const PatternEntry& p : c.file_attach_patterns) s << "fileattach " << pattern_format(p.pattern) << '\n';
  for (const PatternEntry& p : c.bounce_patterns) s << "bounce " << pattern_format(p.pattern) << '\n';
  for (const ChangeEntry& ch : c.changes)
    s << "change " << ch.normal << ch.crash << ch.direct << ch.hold << ' ' << pattern_format(ch.pattern) << ' '
      << int(ch.flavour) << '\n';
  for (const RemapEntry& r : c.remaps)
    s << "remap " << r.name_pattern << '|' << r.new_name << '|' << pattern_format_dest(r.dest) << '\n';
  for (const RemapNodeEntry& r : c.remap_nodes)
    s << "remapnode " << pattern_format(r.pattern) << '|' << pattern_format_dest(r.dest) << '\n';
  for (const RobotNameEntry& r : c.robot_names) s << "robot " << r.name_pattern << '|' << r.command << '\n';
  for (const AreafixNameEntry& n : c.areafix_names) s << "afname " << n.name << '\n';
  for (const AreaListEntry& l : c.area_lists)
    s << "arealist " << addr(l.node->address) << ' ' << l.file << ' ' << l.flags << ' ' << (l.group ? l.group : '-')
      << '\n';
  return s.str();
}

std::string read_file(const std::string& path) {
  // Binary mode keeps carriage returns and line feeds as they are on disk, which the byte for byte
  // comparisons need.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary, so it is closed by the end of the statement and the whole text can be
// read back as soon as the function returns. An existing file is cut to nothing first.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Finds an area by tag without regard to case. A missing tag is recorded as a test failure, and
// the first area is returned just to have something to refer to.
AreaEntry& area(Config& c, const char* tag) {
  for (AreaEntry& a : c.areas) {
    if (str_ieq(a.tag, tag)) return a;
  }
  ADD_FAILURE() << "no area " << tag;
  return *c.areas.first();
}

// Goes through the parser and the model's own lookup, so the text may leave out the point. An
// unknown node fails the test and yields the first node instead.
NodeEntry& node(Config& c, const char* text) {
  NodeAddr address;
  EXPECT_EQ(1, node_parse_plain(text, address));
  NodeEntry* n = config_find_node(c, address);
  if (!n) ADD_FAILURE() << "no node " << text;
  return n ? *n : *c.nodes.first();
}

// Adds a link the way a run would: the dirty mark makes rewrite regenerate the area's block, and
// without it the old lines would be copied and the new link lost. config_write does not look at
// the changed mark; it is set so that the tests can see it cleared on success and kept on failure.
void link(Config& c, const char* tag, const char* node_text, std::int16_t mode) {
  AreaEntry& a = area(c, tag);
  AreaLink& l = a.links.append();
  l.node = &node(c, node_text);
  l.mode = mode;
  a.dirty = 1;
  c.changed = 1;
}

// No dirty mark is needed: once the entry is gone, rewrite finds an area line at a position no
// entry claims and drops that block.
void remove_area(Config& c, const char* tag) {
  c.areas.remove(&area(c, tag));
  c.changed = 1;
}

// The entry was not read from a line, so rewrite appends it after all the copied text. It takes
// the first AKA, so the configuration has to define one. With a null format the writer puts
// neither format nor path on the area's line. The reference lets a caller set more fields before
// the write.
AreaEntry& add_area(Config& c, const char* tag, const char* format, const char* path) {
  AreaEntry& a = c.areas.append();
  copy_bounded(a.tag, tag);
  a.kind = AREA_ECHOMAIL;
  a.aka = c.akas.first();
  a.format = format ? find_messagebase_format(format) : nullptr;
  copy_bounded(a.path, path);
  a.dirty = 1;
  c.changed = 1;
  return a;
}

struct ConfigWrite : TempDirTest {
  void SetUp() override {
    // The base goes first because path_ is built from its directory.
    TempDirTest::SetUp();
    path_ = dir_ + "/tarnwick.cfg";
    config_init(cfg_);
  }
  void TearDown() override {
    config_free(cfg_);
    TempDirTest::TearDown();
  }
  // Writes text as the configuration file and reads it into cfg_.
  void load(const std::string& text) {
    // The model is freed and initialised anew on each call, so a test can load several texts in
    // turn. A failed ASSERT in here ends only this function, not the test that called it.
    write_file(path_, text);
    config_free(cfg_);
    config_init(cfg_);
    int code = 0;
    long line = 0;
    std::string message;
    ASSERT_EQ(1, config_read(path_, cfg_, code, line, message)) << line << ": " << message;
  }
  // The file as the next run reads it.
  std::string reread_dump() {
    // Reads into a model of its own, so cfg_ keeps the state that config_write left and can still
    // be examined afterwards.
    Config again;
    config_init(again);
    int code = 0;
    long line = 0;
    std::string message;
    EXPECT_EQ(1, config_read(path_, again, code, line, message)) << line << ": " << message;
    const std::string text = dump(again);
    config_free(again);
    return text;
  }
  // The argument is a suffix to the configuration's path: ".tmp" asks for tarnwick.cfg.tmp.
  bool exists(const std::string& name) { return std::filesystem::exists(path_ + name); }

  std::string path_;
  Config cfg_;
  std::string message_;
};

// Shared by most cases, and its layout matters: ECHO1 has a comment between its statements, a node
// and a global setting follow the last area's statements, and 2:280/7 is defined below every area.
// Changing a line here changes the expected texts cut out of it by lines_of.
const std::string NODE_FILE =
    "; Tarnwick test node\n"
    "SYSOP \"Joe Bloggs\"\n"
    "INBOUND in\n"
    "OUTBOUND out\n"
    "LOGFILE tarnwick.log\n"
    "PACKER ZIP \"zip -j %a %f\" \"unzip -o %a\" PK$03$04\n"
    "PACKER ARJ \"arj a %a %f\" \"arj e %a\" $60$EA\n"
    "AKA 2:280/1\n"
    "\n"
    "; Links\n"
    "NODE 2:280/5 ZIP pw5 PASSIVE\n"
    "AREAFIXINFO af5 AB \"\" \"\"\n"
    "NODE 2:280/6 \"\" \"\" HOLD\n"
    "\n"
    "; Areas\n"
    "NETMAIL NETMAIL 2:280/1 MSG mail\\\\net\n"
    "IMPORT 2:280/1\n"
    "AREA BAD 2:280/1 MSG mail\\\\bad\n"
    "\n"
    "; An echo with a comment inside its block\n"
    "AREA ECHO1 2:280/1 MSG echo1\n"
    "; keep me\n"
    "EXPORT 2:280/5\n"
    "DESCRIPTION \"First \\\"echo\\\"\"\n"
    "\n"
    "AREA \"My Echo\" 2:280/1\n"
    "EXPORT !2:280/6\n"
    "GROUP A\n"
    "NODE 2:280/7 ARJ pw7\n"
    "LOGLEVEL 4\n"
    "; trailing comment\n";

// The lines of NODE_FILE from one text to another (both included; to nullptr: to the end).
std::string lines_of(const std::string& text, const char* from, const char* to = nullptr) {
  // Both searches take the first match, the second one starting at the first, and the end is moved
  // past the line feed of the line holding the second text. From "; Tarnwick" to "DESCRIPTION"
  // thus gives the top of the file through ECHO1's description line.
  const std::size_t begin = text.find(from);
  EXPECT_NE(std::string::npos, begin) << from;
  if (!to) return text.substr(begin);
  const std::size_t end = text.find('\n', text.find(to, begin)) + 1;
  return text.substr(begin, end - begin);
}

// Each case states the complete file expected after one change to the model, so a stray or missing
// empty line fails it as surely as a wrong statement.
TEST_F(ConfigWrite, RoundTripsTheFixtures) {
  std::string many_nodes = "AKA 2:280/1\n";
  // Defines 25 nodes, 2:280/101 to 2:280/125, above the area, since the reader wants a node
  // defined before the EXPORT line that names it.
  for (int i = 1; i <= 25; ++i) many_nodes += str_printf("NODE 2:280/%d \"\" \"\"\n", 100 + i);
  const std::string many_file = many_nodes + "AREA BIG 2:280/1\nEXPORT 2:280/101\n";
  std::string many_block = "AREA \"BIG\" 2:280/1.0\n";
  // Builds the expected lines at ten addresses each: 101 to 110, 111 to 120, and 121 to 125 on the
  // last, where the limit of 25 stops the count early.
  for (int line = 0; line < 3; ++line) {
    many_block += "EXPORT";
    for (int i = line * 10 + 1; i <= 25 && i <= line * 10 + 10; ++i) many_block += str_printf(" 2:280/%d.0", 100 + i);
    many_block += "\n";
  }

  const struct {
    const char* name;
    std::string original;
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {"nothing dirty: the file comes back byte for byte", NODE_FILE, [](Config& c) { c.changed = 1; }, NODE_FILE},
      {"a link added by AreaFix is written where the old block stood", NODE_FILE,
       [](Config& c) { link(c, "ECHO1", "2:280/6", LINK_READONLY); },
       lines_of(NODE_FILE, "; Tarnwick", "; An echo") +
           "AREA \"ECHO1\" 2:280/1.0 MSG \"echo1\"\n"
           "EXPORT 2:280/5.0 !2:280/6.0\n"
           "DESCRIPTION \"First \\\"echo\\\"\"\n"
           "\n"
           "; keep me\n"
           "\n" +  // kept: a comment stood between it and the dropped block
           lines_of(NODE_FILE, "AREA \"My Echo\"")},
      {"25 links take three EXPORT lines", many_file,
       [](Config& c) {
         // Starts at 2 because the file already links 2:280/101; the 24 added here make 25.
         for (int i = 2; i <= 25; ++i) link(c, "BIG", str_printf("2:280/%d", 100 + i).c_str(), LINK_FULL);
       },
       many_nodes + many_block + "\n"},
      {"a removed area loses its block up to the next area line, nodes and globals stay", NODE_FILE,
       [](Config& c) { remove_area(c, "My Echo"); },
       lines_of(NODE_FILE, "; Tarnwick", "DESCRIPTION") + "\n" + lines_of(NODE_FILE, "NODE 2:280/7")},
      {"an auto-added area is appended after an empty line", NODE_FILE,
       [](Config& c) {
         // 2:280/7 is defined below all the areas of the file, yet it can be linked here because
         // an appended area comes after every copied NODE line.
         AreaEntry& a = add_area(c, "NEW.ECHO", "MSG", "echo\\new");
         a.flags = AREA_UNCONFIRMED;
         AreaLink& l = a.links.append();
         l.node = &node(c, "2:280/7");
         l.mode = LINK_FEED;
       },
       NODE_FILE + "\nAREA \"NEW.ECHO\" 2:280/1.0 MSG \"echo\\\\new\"\nEXPORT %2:280/7.0\nUNCONFIRMED\n"},
      {"removed and added areas together", NODE_FILE,
       [](Config& c) {
         // Inside the dropped block only the statements go. The comment is kept and ends the
         // stretch in which empty lines are dropped too, so the empty line after DESCRIPTION also
         // survives and the text reads "; keep me" and then an empty line.
         remove_area(c, "ECHO1");
         // Quotes and backslashes in a tag each get a backslash in front when written, and the
         // dump comparison shows that the reader takes them off again.
         add_area(c, "Tag \"with\" \\quotes", nullptr, "");
       },
       lines_of(NODE_FILE, "; Tarnwick", "; An echo") + "; keep me\n\n" + lines_of(NODE_FILE, "AREA \"My Echo\"") +
           "\nAREA \"Tag \\\"with\\\" \\\\quotes\" 2:280/1.0\n"},
      {"a dirty node is regenerated, the other node lines are copied", NODE_FILE,
       [](Config& c) {
         // The node keeps the HOLD it was read with, and the writer puts flavour after the flags.
         // The old empty line below the node is dropped with the block and the writer adds its
         // own, so there is still one before "; Areas".
         NodeEntry& n = node(c, "2:280/6");
         n.packer = config_find_packer(c, "ZIP");
         n.flags |= NODE_NOTIFY | NODE_AUTOADD;
         copy_bounded(n.areafix_password, "new\\pw");
         copy_bounded(n.remote_sysop, "Jane Doe");
         copy_bounded(n.remote_areafix_name, "AreaFix");
         copy_bounded(n.remote_areafix_password, "up\"pw");
         n.default_group = 'B';
         n.dirty = 1;
         c.changed = 1;
       },
       lines_of(NODE_FILE, "; Tarnwick", "AREAFIXINFO af5") +
           "NODE 2:280/6.0 \"ZIP\" \"\" NOTIFY AUTOADD HOLD\n"
           "AREAFIXINFO \"new\\\\pw\" \"\" \"\" \"\" \n"
           "REMOTEAF \"AreaFix\" \"up\\\"pw\"\n"
           "REMOTESYSOP \"Jane Doe\"\n"
           "DEFAULTGROUP B\n"
           "\n" +
           lines_of(NODE_FILE, "; Areas")},
      {"a dirty node drops its old statements", NODE_FILE,
       [](Config& c) {
         // PASSIVE must vanish and the old AREAFIXINFO line must be replaced, not doubled. The
         // expected text has an empty line before the next node that the original lacks, because
         // every block regenerated in place is followed by one.
         NodeEntry& n = node(c, "2:280/5");
         n.flags = 0;
         n.dirty = 1;
         c.changed = 1;
       },
       lines_of(NODE_FILE, "; Tarnwick", "; Links") +
           "NODE 2:280/5.0 \"ZIP\" \"pw5\"\nAREAFIXINFO \"af5\" \"AB\" \"\" \"\" \n\n" +
           lines_of(NODE_FILE, "NODE 2:280/6")},
      {"statements of a dirty area behind unrelated lines go too",
       "AKA 2:280/1\nNODE 2:280/5 \"\" \"\"\nAREA ECHO1 2:280/1\nSYSOP Me\nEXPORT 2:280/5\nLOGLEVEL 4\n",
       [](Config& c) {
         // The area's statements are dropped until the next area line, not just until the first
         // foreign one: SYSOP is copied, and the EXPORT after it still goes because the new block
         // already holds it.
         area(c, "ECHO1").flags |= AREA_MANDATORY;
         area(c, "ECHO1").dirty = 1;
         c.changed = 1;
       },
       "AKA 2:280/1\nNODE 2:280/5 \"\" \"\"\nAREA \"ECHO1\" 2:280/1.0\nEXPORT 2:280/5.0\nMANDATORY\n\nSYSOP "
       "Me\nLOGLEVEL 4\n"},
      {"an area linked to a node defined further down moves to the end",
       "AKA 2:280/1\nAREA ECHO1 2:280/1\nDESCRIPTION x\nNODE 2:280/5 \"\" \"\"\n",
       [](Config& c) { link(c, "ECHO1", "2:280/5", LINK_FULL); },
       "AKA 2:280/1\nNODE 2:280/5 \"\" \"\"\n\nAREA \"ECHO1\" 2:280/1.0\nEXPORT 2:280/5.0\nDESCRIPTION \"x\"\n"},
      {"an area whose links are defined inside its block keeps its place among the areas",
       "AKA 2:280/1\nNODE 2:280/5 \"\" \"\"\nAREA ECHO1 2:280/1\nNODE 2:280/6 \"\" \"\"\nEXPORT 2:280/5 2:280/6\n\n"
       "AREA ECHO2 2:280/1\nEXPORT 2:280/5\n",
       [](Config& c) {
         area(c, "ECHO1").flags |= AREA_MANDATORY;
         area(c, "ECHO1").dirty = 1;
         c.changed = 1;
       },
       "AKA 2:280/1\nNODE 2:280/5 \"\" \"\"\nNODE 2:280/6 \"\" \"\"\n\n"
       "AREA \"ECHO1\" 2:280/1.0\nEXPORT 2:280/5.0 2:280/6.0\nMANDATORY\n\n"
       "AREA ECHO2 2:280/1\nEXPORT 2:280/5\n"},
      {"every area field and kind", "AKA 2:280/1\nAKA 2:280/1.7\nNODE 2:280/5 \"\" \"\"\nNODE 2:280/6 \"\" \"\"\n",
       [](Config& c) {
         AreaEntry& net = add_area(c, "NET", "MSG", "net");
         net.kind = AREA_NETMAIL;
         // An IMPORT address is taken from the link itself, so no node entry is needed for
         // 2:280/1.7.
         net.links.append().address = NodeAddr{2, 280, 1, 7};
         AreaEntry& local = add_area(c, "LOCAL", "JAM", "jam/local");
         local.kind = AREA_LOCAL;
         // The second AKA is used to show that the area's own address is written and not simply
         // the first one.
         local.aka = c.akas.last();
         AreaEntry& def = add_area(c, "DEFAULT_A", "JAM", "jam/%a");
         def.kind = AREA_DEFAULT;
         def.links.append().node = &node(c, "2:280/5");
         def.banned.append().node = &node(c, "2:280/6");
         copy_bounded(def.description, "Template");
         def.group = 'A';
         def.keep_num = 500;
         def.keep_days = 30;
         // All five flags are set at once; their words come out in the order of the writer's
         // table, after the group and keep values.
         def.flags = AREA_UNCONFIRMED | AREA_MANDATORY | AREA_DEFREADONLY | AREA_IGNOREDUPES | AREA_IGNORESEENBY;
         AreaEntry& modes = add_area(c, "MODES", nullptr, "");
         // One link for each mode shows the three prefixes: '!' for read-only, '@' for write-only
         // and '%' for feed.
         for (std::int16_t mode : {LINK_READONLY, LINK_WRITEONLY, LINK_FEED}) {
           AreaLink& l = modes.links.append();
           l.node = &node(c, mode == LINK_WRITEONLY ? "2:280/6" : "2:280/5");
           l.mode = mode;
         }
       },
       "AKA 2:280/1\nAKA 2:280/1.7\nNODE 2:280/5 \"\" \"\"\nNODE 2:280/6 \"\" \"\"\n"
       "\nNETMAIL \"NET\" 2:280/1.0 MSG \"net\"\nIMPORT 2:280/1.7\n"
       "\nLOCALAREA \"LOCAL\" 2:280/1.7 JAM \"jam/local\"\n"
       "\nAREA \"DEFAULT_A\" 2:280/1.0 JAM \"jam/%a\"\nEXPORT 2:280/5.0\nBANNED 2:280/6.0\nDESCRIPTION "
       "\"Template\"\nGROUP A\nKEEPNUM 500\nKEEPDAYS 30\nUNCONFIRMED\nMANDATORY\nDEFREADONLY\nIGNOREDUPES\n"
       "IGNORESEENBY\n"
       "\nAREA \"MODES\" 2:280/1.0\nEXPORT !2:280/5.0 @2:280/6.0 %2:280/5.0\n"},
      {"a line the reader skips for its empty quoted keyword is not a blank line and stays",
       "AKA 2:280/1\nNODE 2:280/5 \"\" \"\"\nAREA ECHO1 2:280/1\nEXPORT 2:280/5\n\"\" old links: 2:280/9\n",
       [](Config& c) {
         // The last line yields a keyword, though an empty one, so it counts neither as blank nor
         // as an area statement and is copied even inside a dropped block.
         area(c, "ECHO1").flags |= AREA_MANDATORY;
         area(c, "ECHO1").dirty = 1;
         c.changed = 1;
       },
       "AKA 2:280/1\nNODE 2:280/5 \"\" \"\"\nAREA \"ECHO1\" 2:280/1.0\nEXPORT 2:280/5.0\nMANDATORY\n\n\"\" old links: "
       "2:280/9\n"},
      {"carriage returns of untouched lines stay",
       "AKA 2:280/1\r\nNODE 2:280/5 \"\" \"\"\r\nAREA ECHO1 2:280/1\r\n\r\nSYSOP Me\r\n",
       [](Config& c) { link(c, "ECHO1", "2:280/5", LINK_FULL); },
       "AKA 2:280/1\r\nNODE 2:280/5 \"\" \"\"\r\nAREA \"ECHO1\" 2:280/1.0\nEXPORT 2:280/5.0\n\nSYSOP Me\r\n"},
      {"a last line without line feed is ended before an appended area", "AKA 2:280/1",
       [](Config& c) { add_area(c, "NEW", nullptr, ""); }, "AKA 2:280/1\n\nAREA \"NEW\" 2:280/1.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.original);
    c.change(cfg_);
    // Taken after the change and before the write, so it describes what the file ought to hold and
    // not what the writer made of the model.
    const std::string want_model = dump(cfg_);
    ASSERT_EQ(1, config_write(cfg_, message_)) << message_;
    EXPECT_EQ(c.want, read_file(path_));
    // Equal bytes alone would not prove that the reader understands them; this shows that nothing
    // of the changed model is lost or altered on the way through the file.
    EXPECT_EQ(want_model, reread_dump());
    EXPECT_EQ(c.original, read_file(path_ + ".bak"));
    EXPECT_FALSE(exists(".tmp"));
    EXPECT_EQ(0, cfg_.changed);
    for (const AreaEntry& a : cfg_.areas) EXPECT_EQ(0, a.dirty) << a.tag;
    for (const NodeEntry& n : cfg_.nodes) EXPECT_EQ(0, n.dirty);
  }
}

TEST_F(ConfigWrite, AreaRemovedButStillListedIsDroppedToo) {
  load(NODE_FILE);
  // Here the entry stays in the list with its line number, and rewrite treats it like a missing
  // one. The comment inside the block is no area statement and stays.
  area(cfg_, "ECHO1").kind = AREA_REMOVED;
  cfg_.changed = 1;
  ASSERT_EQ(1, config_write(cfg_, message_)) << message_;
  EXPECT_EQ(std::string::npos, read_file(path_).find("ECHO1"));
  EXPECT_NE(std::string::npos, read_file(path_).find("; keep me"));
}

// A tag longer than the reader keeps must not cost the area its lines (it would if blocks were found by tag).
TEST_F(ConfigWrite, ACutTagKeepsItsBlock) {
  // The first area is not dirty and is matched by its line number 3, so its line is copied from
  // the original text with all 90 characters, whatever the model holds of the tag.
  const std::string tag(90, 'T');
  const std::string text =
      "AKA 2:280/1\nNODE 2:280/5 \"\" \"\"\nAREA " + tag + " 2:280/1\nEXPORT 2:280/5\n" + "AREA OTHER 2:280/1\n";
  load(text);
  link(cfg_, "OTHER", "2:280/5", LINK_FULL);
  ASSERT_EQ(1, config_write(cfg_, message_)) << message_;
  EXPECT_EQ("AKA 2:280/1\nNODE 2:280/5 \"\" \"\"\nAREA " + tag + " 2:280/1\nEXPORT 2:280/5\n" +
                "AREA \"OTHER\" 2:280/1.0\nEXPORT 2:280/5.0\n\n",
            read_file(path_));
}

// TOSS and SCAN end two jobs in one run; the second rewrite must find the blocks where the first put them.
TEST_F(ConfigWrite, WritesAgainAfterItsOwnRewrite) {
  load(NODE_FILE);
  // After the first write this area has a line number, worked out from its offset in the new text,
  // and the stored size and fingerprint are those of the new file. Without the first the second
  // write would append the area again; without the others it would refuse the file as changed.
  add_area(cfg_, "FIRST", nullptr, "");
  link(cfg_, "ECHO1", "2:280/6", LINK_FULL);
  ASSERT_EQ(1, config_write(cfg_, message_)) << message_;
  remove_area(cfg_, "BAD");
  link(cfg_, "FIRST", "2:280/5", LINK_FEED);
  const std::string want_model = dump(cfg_);
  ASSERT_EQ(1, config_write(cfg_, message_)) << message_;
  EXPECT_EQ(want_model, reread_dump());
  const std::string text = read_file(path_);
  EXPECT_EQ(std::string::npos, text.find("AREA BAD"));
  const std::size_t first = text.find("AREA \"FIRST\" 2:280/1.0\nEXPORT %2:280/5.0\n");
  ASSERT_NE(std::string::npos, first);
  EXPECT_EQ(std::string::npos, text.find("AREA \"FIRST\"", first + 1)) << text;  // written once
}

TEST_F(ConfigWrite, KeepsTheModeOfTheFile) {
  namespace fs = std::filesystem;
  load(NODE_FILE);
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;  // 0640
  fs::permissions(path_, mode);
  // Any real change will do. Both new files are created private and only then given the mode read
  // from the old configuration, so the backup is compared as well.
  link(cfg_, "ECHO1", "2:280/6", LINK_FULL);
  ASSERT_EQ(1, config_write(cfg_, message_)) << message_;
  EXPECT_EQ(mode, fs::status(path_).permissions());
  EXPECT_EQ(mode, fs::status(path_ + ".bak").permissions());
}

TEST_F(ConfigWrite, NeverWritesThroughAStaleTemporaryLink) {
  load(NODE_FILE);
  const std::string victim = dir_ + "/victim";
  write_file(victim, "precious");
  // The writer removes whatever has the temporary name before creating its own file; opening the
  // name as it stands would overwrite the link's target.
  std::filesystem::create_symlink(victim, path_ + ".tmp");
  link(cfg_, "ECHO1", "2:280/6", LINK_FULL);
  ASSERT_EQ(1, config_write(cfg_, message_)) << message_;
  EXPECT_EQ("precious", read_file(victim));
  // exists follows a link to its target, so the name itself is asked about separately.
  EXPECT_FALSE(std::filesystem::is_symlink(path_ + ".tmp"));
  EXPECT_FALSE(exists(".tmp"));
}

// Every failure leaves the file, the flags and the dirty marks as they were, and no temporary file.
TEST_F(ConfigWrite, AFailureLeavesTheConfigurationIntact) {
  const struct {
    const char* name;
    // A pointer to member lets each row choose which kind of operation fails.
    FakePlatform::Fault FakePlatform::*fault;
    // Which call of that kind fails, so the numbers depend on the writer's order of work: the
    // first open and close belong to reading the configuration, the second to the temporary file,
    // while the first write is the temporary file's and the second the backup's.
    int nth;
    const char* names;  // the file the message names
  } cases[] = {
      {"the configuration cannot be read", &FakePlatform::fail_open, 1, "Unable to read file"},
      {"the temporary file cannot be created", &FakePlatform::fail_open, 2, ".tmp (error: "},
      {"the disk is full", &FakePlatform::fail_write, 1, ".tmp (error: "},
      {"the flush to disk fails", &FakePlatform::fail_sync, 1, ".tmp (error: "},
      {"the close fails", &FakePlatform::fail_close, 2, ".tmp (error: "},
      {"the backup cannot be written", &FakePlatform::fail_write, 2, ".bak (error: "},
      {"the rename fails", &FakePlatform::fail_rename, 1, "Unable to replace config file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(NODE_FILE);
    link(cfg_, "ECHO1", "2:280/6", LINK_FULL);
    {
      FakePlatform fake;
      // The fake serves only the one call in this block; the retry below runs on the real platform
      // again.
      ScopedPlatform use(fake);
      fake.fail_nth(fake.*c.fault, c.nth, ENOSPC);
      EXPECT_EQ(0, config_write(cfg_, message_));
    }
    EXPECT_NE(std::string::npos, message_.find(c.names)) << message_;
    EXPECT_EQ(NODE_FILE, read_file(path_));
    // The backup is not checked, since a failed rename comes after it has been written and leaves
    // it in place.
    EXPECT_FALSE(exists(".tmp"));
    EXPECT_EQ(1, cfg_.changed);
    EXPECT_EQ(1, area(cfg_, "ECHO1").dirty);
    // The next job tries again and succeeds.
    ASSERT_EQ(1, config_write(cfg_, message_)) << message_;
    EXPECT_NE(std::string::npos, read_file(path_).find("EXPORT 2:280/5.0 2:280/6.0"));
  }
}

TEST_F(ConfigWrite, RefusesWhatTheNextRunCouldNotRead) {
  // A node given a packer that is defined below its NODE line would fail the next read.
  load("PACKER ZIP z u PK\nAKA 2:280/1\nNODE 2:280/5 ZIP pw\nPACKER ARJ a e $60\n");
  const std::string before = read_file(path_);
  NodeEntry& n = node(cfg_, "2:280/5");
  n.packer = config_find_packer(cfg_, "ARJ");
  n.dirty = 1;
  cfg_.changed = 1;
  EXPECT_EQ(0, config_write(cfg_, message_));
  EXPECT_NE(std::string::npos, message_.find("Unknown packer \"ARJ\"")) << message_;
  EXPECT_EQ(before, read_file(path_));
  EXPECT_FALSE(exists(".tmp"));
  EXPECT_EQ(1, cfg_.changed);

  // Two areas given one messagebase at run time would stop the next start.
  load("AKA 2:280/1\nAREA ONE 2:280/1 MSG echo/one\n");
  // The two paths differ only in case and still count as the same messagebase.
  add_area(cfg_, "TWO", "MSG", "ECHO/ONE");
  EXPECT_EQ(0, config_write(cfg_, message_));
  EXPECT_NE(std::string::npos, message_.find("The areas ONE and TWO both have the same path")) << message_;

  // A line break in a text would split a line.
  load("AKA 2:280/1\n");
  // A quoted text can't hold a line break, so the block fails while it is being built and the
  // message names the element, here "area NEW".
  copy_bounded(add_area(cfg_, "NEW", nullptr, "").description, "two\nlines");
  EXPECT_EQ(0, config_write(cfg_, message_));
  EXPECT_NE(std::string::npos, message_.find("area NEW")) << message_;
  EXPECT_EQ("AKA 2:280/1\n", read_file(path_));
}

TEST_F(ConfigWrite, RefusesAFileChangedSinceItWasRead) {
  load(NODE_FILE);
  link(cfg_, "ECHO1", "2:280/6", LINK_FULL);
  // One line added at the top moves every block down by one, so the line numbers in the model
  // would all point at the wrong lines.
  const std::string edited = "; edited by hand\n" + NODE_FILE;
  write_file(path_, edited);
  EXPECT_EQ(0, config_write(cfg_, message_));
  EXPECT_NE(std::string::npos, message_.find("changed during the run")) << message_;
  EXPECT_EQ(edited, read_file(path_));
  EXPECT_EQ(1, cfg_.changed);
}

}  // namespace
}  // namespace tw
