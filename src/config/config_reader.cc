/*
 * Turns the configuration text into a Config, one statement per line. config_read loads the file
 * and notes its size and fingerprint, then config_read_text splits it and passes the first word of
 * each line to statement, which finds a handler, a path field or a switch. Handlers pull their
 * arguments through the shared Reader and return 1, or 0 with a message, and the first failure
 * ends the reading. Statements such as EXPORT or DOMAIN act on the latest AREA or AKA line, and
 * nodes, AKAs and packers must stand before the lines that name them.
 */
#include "config/config_reader.h"

#include <cstdarg>
#include <cstring>
#include <limits>
#include <new>

#include "base/text.h"
#include "config/formats.h"
#include "config/tokens.h"
#include "platform/platform.h"

namespace tw {
namespace {

// The same bound that config_check keeps for its messages; an argument quoted in an error can be
// as long as a whole line.
constexpr std::size_t MESSAGE_MAX = 511;
// The longest word in the tables below, IMPORTEMPTYNETMAIL, has 18 characters, so a longer table
// entry must still fit here.
constexpr std::size_t KEYWORD_SIZE = 30;  // 29 characters
// Must equal the size of the group fields in NodeEntry, because kw_areafixinfo copies into them
// with this size.
constexpr std::size_t GROUPS_SIZE = 30;   // 29 letters
// A JAM base keeps four files open; half the descriptors stay for packets, the log and the rest.
constexpr long JAM_FILES_PER_BASE = 4;

// The state of one reading. line and pos move on with every line, while aka, node and area stay
// until the next statement that creates one, which is how later lines find what they belong to.
// These three point into the lists of cfg and are kept while the lists grow, so appending must not
// move elements.
struct Reader {
  explicit Reader(Config& c) : cfg(c) {}
  Config& cfg;
  std::string_view line;
  std::size_t pos = 0;
  // Counted from 1 and stored as config_line in nodes, areas and packers, where 0 stands for no
  // line.
  long line_no = 0;
  std::string message;
  AkaEntry* aka = nullptr;
  NodeEntry* node = nullptr;
  AreaEntry* area = nullptr;
  // The current argument, whole: a line holds at most CONFIG_LINE_MAX characters, so nothing is cut before
  // it is parsed or measured.
  char arg[CONFIG_LINE_MAX + 1];

  // Leaves the argument in arg, replacing the one before; a handler that still needs the earlier
  // text has to copy it first.
  bool next() { return next_token(arg, line, sizeof arg, pos) == 1; }

  // Returns 0 so a handler can report and give up in one return statement. The attribute counts
  // the hidden object as argument 1, which makes the format number 2.
  int fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    message = str_vprintf(format, args);
    va_end(args);
    if (message.size() > MESSAGE_MAX) message.resize(MESSAGE_MAX);
    return 0;
  }
  // For arguments that may not be left out; optional ones use next directly.
  int need() { return next() ? 1 : fail("Missing argument"); }
  // A name or description: longer text is cut to the field.
  int need_text(char* field, std::size_t size) {
    // arg keeps the uncut text after the copy, so a caller can still compare its length with the
    // field, as kw_node does for the packet password.
    if (!need()) return 0;
    copy_bounded(field, arg, size);
    return 1;
  }
  // A directory or file: a cut path would name another file, so it is refused.
  int need_path(char* field, std::size_t size) {
    if (!need()) return 0;
    // One byte of the field is for the terminator: with a field of 100 bytes, 99 characters pass
    // and 100 are refused.
    if (std::strlen(arg) > size - 1) return fail("Path too long \"%s\"", arg);
    copy_bounded(field, arg, size);
    return 1;
  }
  // A command line for the shell: cut, it would run something else.
  int need_command(char* field, std::size_t size) {
    if (!need()) return 0;
    // The 80-byte packer commands take 79 characters, the 200-byte robot command 199.
    if (std::strlen(arg) > size - 1) return fail("Command too long \"%s\"", arg);
    copy_bounded(field, arg, size);
    return 1;
  }
  // Group letters: the argument is cut to 29 and upper-cased in place, as the rest of the program compares
  // them, so an error line shows them the same way.
  void read_groups(char (&groups)[GROUPS_SIZE]) {
    // For a shorter argument this writes behind its terminator and changes nothing.
    arg[GROUPS_SIZE - 1] = '\0';
    for (char* c = arg; *c; ++c) *c = static_cast<char>(ascii_upper(static_cast<unsigned char>(*c)));
    copy_bounded(groups, arg);
  }
  // One group: letters only, the first one counts; 0 on a bad argument.
  char read_group() {
    // Gives 'A' for "abc". The result 0 can serve as the error because no group letter has that
    // value; callers turn it into their own message.
    char groups[GROUPS_SIZE];
    read_groups(groups);
    if (groups[0] == '\0' || !is_group_letters(groups)) return 0;
    return groups[0];
  }
  // These three guard the statements that need a current element; the pointers are null until the
  // first AKA, NODE or area line has been read.
  int need_aka_line() { return aka ? 1 : fail("No previous AKA line"); }
  int need_node_line() { return node ? 1 : fail("No previous NODE line"); }
  int need_area_line() { return area ? 1 : fail("No previous AREA line"); }
};

// A decimal number the C way: blanks, a sign and leading digits count, anything else gives 0. Wide and clamped,
// so no text can overflow it.
long long c_number(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  // For "-12x" this notes the sign, the digits give 12 and the result is -12.
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  unsigned long long value = 0;
  // Starting from 0 covers text without digits. The upper bound is the largest long long, so the
  // conversion and the negation below cannot overflow.
  parse_decimal(text, static_cast<unsigned long long>(std::numeric_limits<long long>::max()), value);
  return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

long long clamp(long long value, long long low, long long high) {
  return value < low ? low : value > high ? high : value;
}

// Out-of-range numbers are pulled to the nearest bound instead of being refused: with bounds 0 and
// 2147483647, -5 becomes 0 and 3000000000 becomes 2147483647. Clamping comes before the cast, so
// the narrowing cannot change the value.
int read_number(Reader& r, std::int32_t& field, long long low, long long high) {
  if (!r.need()) return 0;
  field = static_cast<std::int32_t>(clamp(c_number(r.arg), low, high));
  return 1;
}

// Kilobytes in the file, bytes in the model.
int read_size(Reader& r, std::int64_t& field) {
  // Works on the argument already in arg, so the caller must have fetched it; this lets
  // kw_dupefile treat the size as optional.
  const long long kb = c_number(r.arg);
  if (kb < 0) return r.fail("Negative size \"%s\"", r.arg);
  // The clamp comes before the multiplication, which could otherwise overflow. 200 in the file
  // becomes 204800 bytes.
  field = static_cast<std::int64_t>(clamp(kb, 0, std::numeric_limits<std::int64_t>::max() / 1024)) * 1024;
  return 1;
}

// On success the text stays in arg, so a caller whose lookup of the address fails can still quote
// it.
int read_address(Reader& r, NodeAddr& address) {
  if (!r.need()) return 0;
  return node_parse_plain(r.arg, address) ? 1 : r.fail("Invalid node number \"%s\"", r.arg);
}

int read_pattern(Reader& r, NodelistPattern& pattern) {
  if (!r.need()) return 0;
  return pattern_parse(r.arg, pattern) ? 1 : r.fail("Invalid node pattern \"%s\"", r.arg);
}

// Finds nodes already read, so the NODE line must come earlier in the file. The match follows
// node_compare, where zone 0 fits any zone.
int read_configured_node(Reader& r, NodeEntry*& node) {
  NodeAddr address;
  if (!read_address(r, address)) return 0;
  node = config_find_node(r.cfg, address);
  return node ? 1 : r.fail("Unconfigured node \"%s\"", r.arg);
}

// Pairs a word of the file with its value. The switch tables hold masks to be combined by OR,
// while FLAVOURS uses the same type for plain values that are compared.
struct Bit {
  const char* word;
  std::uint32_t bit;
};

// Each word is a statement of its own, looked up in statement after the keywords and paths.
constexpr Bit GLOBAL_SWITCHES[] = {
    {"CHECKSEENBY", CFG_CHECKSEENBY},
    {"CHECKPKTDEST", CFG_CHECKPKTDEST},
    {"STRIPRE", CFG_STRIPRE},
    {"FORCEINTL", CFG_FORCEINTL},
    {"NOROUTE", CFG_NOROUTE},
    {"PATH3D", CFG_PATH3D},
    {"IMPORTSEENBY", CFG_IMPORTSEENBY},
    {"IMPORTEMPTYNETMAIL", CFG_IMPORTEMPTYNETMAIL},
    {"BOUNCEPOINTS", CFG_BOUNCEPOINTS},
    {"ANSWERRECEIPT", CFG_ANSWERRECEIPT},
    {"ANSWERAUDIT", CFG_ANSWERAUDIT},
    {"NODIRECTATTACH", CFG_NODIRECTATTACH},
    {"IMPORTAREAFIX", CFG_IMPORTAREAFIX},
    {"AREAFIXREMOVE", CFG_AREAFIXREMOVE},
    {"WEEKDAYNAMING", CFG_WEEKDAYNAMING},
    {"ADDTID", CFG_ADDTID},
    {"ALLOWRESCAN", CFG_ALLOWRESCAN},
    {"FORWARDPASSTHRU", CFG_FORWARDPASSTHRU},
    {"BOUNCEHEADERONLY", CFG_BOUNCEHEADERONLY},
    {"REMOVEWHENFEED", CFG_REMOVEWHENFEED},
    {"INCLUDEFORWARD", CFG_INCLUDEFORWARD},
    {"NOMAXOUTBOUNDZONE", CFG_NOMAXOUTBOUNDZONE},
    {"ALLOWKILLSENT", CFG_ALLOWKILLSENT},
};
// These share one name space with the global switches but set bits in msg_switches and
// jam_switches, where the same numbers mean other things; hence the separate tables.
constexpr Bit MSG_SWITCHES[] = {{"MSG_HIGHWATER", CFG_MSG_HIGHWATER}, {"MSG_WRITEBACK", CFG_MSG_WRITEBACK}};
constexpr Bit JAM_SWITCHES[] = {
    {"JAM_HIGHWATER", CFG_JAM_HIGHWATER}, {"JAM_LINK", CFG_JAM_LINK}, {"JAM_QUICKLINK", CFG_JAM_QUICKLINK}};
// Also whole statements, but they set a flag of the current area rather than of the configuration.
constexpr Bit AREA_FLAGS[] = {{"UNCONFIRMED", AREA_UNCONFIRMED},
                              {"MANDATORY", AREA_MANDATORY},
                              {"DEFREADONLY", AREA_DEFREADONLY},
                              {"IGNOREDUPES", AREA_IGNOREDUPES},
                              {"IGNORESEENBY", AREA_IGNORESEENBY}};
// Words that may follow the password on a NODE line; they are not statements.
constexpr Bit NODE_SWITCHES[] = {
    {"NOTIFY", NODE_NOTIFY},           {"PASSIVE", NODE_PASSIVE},       {"NOSEENBY", NODE_NOSEENBY},
    {"TINYSEENBY", NODE_TINYSEENBY},   {"FORWARDREQ", NODE_FORWARDREQ}, {"PACKNETMAIL", NODE_PACKNETMAIL},
    {"SENDAREAFIX", NODE_SENDAREAFIX}, {"SENDTEXT", NODE_SENDTEXT},     {"AUTOADD", NODE_AUTOADD},
};
// Used by CHANGE for both the flavours it selects and the one it sets. The second field is a
// flavour value, not a mask.
constexpr Bit FLAVOURS[] = {
    {"HOLD", FLAVOUR_HOLD}, {"NORMAL", FLAVOUR_NORMAL}, {"DIRECT", FLAVOUR_DIRECT}, {"CRASH", FLAVOUR_CRASH}};

template <std::size_t N>
const Bit* find_bit(const Bit (&table)[N], std::string_view word) {
  // Returns null for an unknown word, which lets statement try one table after another.
  for (const Bit& b : table) {
    if (str_ieq(b.word, word)) return &b;
  }
  return nullptr;
}

// ---- Keywords of the current AKA.

int kw_aka(Reader& r) {
  NodeAddr address;
  if (!read_address(r, address)) return 0;
  // Becomes the current AKA, to which the following ADDNODE, REMNODE and DOMAIN lines add.
  r.aka = &r.cfg.akas.append();
  r.aka->address = address;
  return 1;
}

int kw_addnode(Reader& r) {
  if (!r.need_aka_line()) return 0;
  // Several lines for one AKA add up, since each address is appended.
  while (r.next()) {
    NodeAddr address;
    if (!node_parse_plain(r.arg, address)) return r.fail("Invalid node number \"%s\"", r.arg);
    r.aka->added_nodes.append().address = address;
  }
  return 1;
}

int kw_remnode(Reader& r) {
  if (!r.need_aka_line()) return 0;
  while (r.next()) {
    NetPattern pattern{};
    if (!net_pattern_parse(r.arg, pattern)) return r.fail("Invalid node pattern \"%s\"", r.arg);
    r.aka->removed_nodes.append().pattern = pattern;
  }
  return 1;
}

// The field holds 19 characters; a longer domain is cut.
int kw_domain(Reader& r) { return r.need_aka_line() && r.need_text(r.aka->domain, sizeof r.aka->domain); }

// ---- Keywords of the current node.

int kw_node(Reader& r) {
  NodeAddr address;
  if (!read_address(r, address)) return 0;
  NodeEntry& node = r.cfg.nodes.append();
  r.node = &node;
  // Set through this function rather than directly so the node index follows. While the node is
  // the last in the list and not yet indexed, this causes no rebuild, which keeps reading many
  // nodes cheap.
  config_set_node_address(r.cfg, node, address);
  node.flavour = FLAVOUR_NORMAL;
  node.config_line = r.line_no;
  if (!r.need()) return 0;
  // The same size as PackerEntry::name, so a name of 10 or more characters is cut the same way on
  // both lines and still matches.
  char packer[10];
  copy_bounded(packer, r.arg);
  // An empty quoted argument keeps the place of the packer on the line and leaves the pointer
  // null, which means no packing.
  if (packer[0] != '\0') {
    node.packer = config_find_packer(r.cfg, packer);
    if (!node.packer) return r.fail("Unknown packer \"%s\"", packer);
  }
  if (!r.need_text(node.packet_password, sizeof node.packet_password)) return 0;
  // arg still holds the whole password; the field keeps 8 characters, so 9 or more set the mark.
  node.packet_password_cut = std::strlen(r.arg) > sizeof node.packet_password - 1;
  while (r.next()) {
    // Flags add up, while a later flavour replaces an earlier one: HOLD CRASH ends as CRASH.
    // NORMAL is not accepted here, as it is the default.
    if (const Bit* b = find_bit(NODE_SWITCHES, r.arg))
      node.flags |= b->bit;
    else if (str_ieq(r.arg, "HOLD"))
      node.flavour = FLAVOUR_HOLD;
    else if (str_ieq(r.arg, "DIRECT"))
      node.flavour = FLAVOUR_DIRECT;
    else if (str_ieq(r.arg, "CRASH"))
      node.flavour = FLAVOUR_CRASH;
    else
      return r.fail("Unknown switch \"%s\"", r.arg);
  }
  return 1;
}

int kw_areafixinfo(Reader& r) {
  if (!r.need_node_line()) return 0;
  if (!r.need_text(r.node->areafix_password, sizeof r.node->areafix_password)) return 0;
  // The order of the arguments on the line: access, read-only, then autolink groups.
  char* const lists[] = {r.node->access_groups, r.node->readonly_groups, r.node->autolink_groups};
  for (char* list : lists) {
    // The lists may be left out from the end; those not given keep their contents.
    if (!r.next()) break;
    char groups[GROUPS_SIZE];
    r.read_groups(groups);
    if (!is_group_letters(groups)) return r.fail("Invalid groups \"%s\"", groups);
    // list is a plain pointer, so the size must be passed.
    copy_bounded(list, groups, GROUPS_SIZE);
  }
  return 1;
}

int kw_defaultgroup(Reader& r) {
  if (!r.need_node_line() || !r.need()) return 0;
  const char group = r.read_group();
  // By now read_group has cut and upper-cased arg, and the message shows it that way.
  if (!group) return r.fail("Invalid group \"%s\"", r.arg);
  r.node->default_group = group;
  return 1;
}

int kw_remoteaf(Reader& r) {
  if (!r.need_node_line()) return 0;
  // Name and password are both required; the left side must run first, as each call consumes one
  // argument.
  return r.need_text(r.node->remote_areafix_name, sizeof r.node->remote_areafix_name) &&
         r.need_text(r.node->remote_areafix_password, sizeof r.node->remote_areafix_password);
}

int kw_remotesysop(Reader& r) {
  return r.need_node_line() && r.need_text(r.node->remote_sysop, sizeof r.node->remote_sysop);
}

// ---- Keywords that create an area, and those of the current area.

int read_area(Reader& r, std::uint8_t kind) {
  // Shared by AREA, NETMAIL and LOCALAREA, which differ in the kind they pass. The line gives the
  // tag, one of our AKAs, and optionally a messagebase format with its path.
  if (!r.need()) return 0;
  char tag[80];
  // Copied out now because reading the address overwrites arg.
  copy_bounded(tag, r.arg);
  NodeAddr address;
  if (!read_address(r, address)) return 0;
  AkaEntry* aka = config_find_aka(r.cfg, address);
  if (!aka) return r.fail("Unknown AKA \"%s\"", r.arg);
  // Special tags count on AREA lines alone. DEFAULT and DEFAULT_A become default areas, DEFAULTS
  // stays echomail, and a NETMAIL line tagged BAD stays netmail.
  if (kind == AREA_ECHOMAIL) {
    if (str_ieq(tag, "BAD"))
      kind = AREA_BAD;
    else if (str_ieq(tag, "DEFAULT") || str_istarts_with(tag, "DEFAULT_"))
      kind = AREA_DEFAULT;
  }
  AreaEntry& area = r.cfg.areas.append();
  r.area = &area;
  // As with nodes, naming the freshly appended area this way keeps the index from starting again
  // for every AREA line.
  config_set_area_tag(r.cfg, area, tag);
  area.aka = aka;
  area.kind = kind;
  area.config_line = r.line_no;
  // Without a format the area is pass-through: format stays null, and config_check_paths leaves
  // such an area out.
  if (r.next()) {
    area.format = find_messagebase_format(r.arg);
    if (!area.format) return r.fail("Unknown messagebase format \"%s\"", r.arg);
    return r.need_path(area.path, sizeof area.path);
  }
  if (kind == AREA_NETMAIL || kind == AREA_LOCAL) return r.fail("Netmail area cannot be pass-through");
  if (kind == AREA_BAD) return r.fail("BAD area cannot be pass-through");
  return 1;
}

int kw_area(Reader& r) { return read_area(r, AREA_ECHOMAIL); }
int kw_netmail(Reader& r) { return read_area(r, AREA_NETMAIL); }
int kw_localarea(Reader& r) { return read_area(r, AREA_LOCAL); }

int kw_export(Reader& r) {
  if (!r.need_area_line()) return 0;
  // In a netmail area links hold addresses to import and have no node, so node links must not get
  // into its list.
  if (r.area->kind != AREA_ECHOMAIL && r.area->kind != AREA_DEFAULT) return r.fail("Not an echomail or default area");
  // Handed to node_parse as the base for the first address; from then on it is the address before,
  // so each address on the line can build on its predecessor.
  NodeAddr tmpl{};
  while (r.next()) {
    const char* text = r.arg;
    std::int16_t mode = LINK_FULL;
    // Tested in this order; a later prefix replaces the mode of an earlier one.
    const struct {
      char prefix;
      std::int16_t mode;
    } prefixes[] = {{'!', LINK_READONLY}, {'@', LINK_WRITEONLY}, {'%', LINK_FEED}};
    // With !%2:280/1 the first prefix sets read-only, then the second replaces it by feed, and
    // both are skipped. In the other order, %! skips just the percent sign, and the exclamation
    // mark stays in the text that is parsed as an address.
    for (const auto& p : prefixes) {
      if (*text == p.prefix) {
        mode = p.mode;
        ++text;
      }
    }
    NodeAddr address;
    if (!node_parse(text, address, tmpl)) return r.fail("Invalid node number \"%s\"", r.arg);
    // The link keeps a pointer into the node list, which is why config_free clears the areas
    // before the nodes.
    NodeEntry* node = config_find_node(r.cfg, address);
    if (!node) return r.fail("Unconfigured node \"%s\"", r.arg);
    AreaLink& link = r.area->links.append();
    link.node = node;
    link.mode = mode;
    tmpl = address;
    // Otherwise the point of 2:280/5.1 would become part of the base for the next address.
    tmpl.point = 0;
  }
  return 1;
}

int kw_import(Reader& r) {
  if (!r.need_area_line()) return 0;
  if (r.area->kind != AREA_NETMAIL) return r.fail("Not a netmail area");
  while (r.next()) {
    NodeAddr address;
    if (!node_parse_plain(r.arg, address)) return r.fail("Invalid node number \"%s\"", r.arg);
    // Just the address is filled; node stays null, so code that walks links must look at the kind
    // of the area first.
    r.area->links.append().address = address;
  }
  return 1;
}

int kw_banned(Reader& r) {
  if (!r.need_area_line()) return 0;
  while (r.next()) {
    NodeAddr address;
    if (!node_parse_plain(r.arg, address)) return r.fail("Invalid node number \"%s\"", r.arg);
    // Like EXPORT, this needs the NODE line to come earlier.
    NodeEntry* node = config_find_node(r.cfg, address);
    if (!node) return r.fail("Unconfigured node \"%s\"", r.arg);
    r.area->banned.append().node = node;
  }
  return 1;
}

int kw_description(Reader& r) {
  return r.need_area_line() && r.need_text(r.area->description, sizeof r.area->description);
}

int kw_group(Reader& r) {
  if (!r.need_area_line() || !r.need()) return 0;
  const char group = r.read_group();
  if (!group) return r.fail("Invalid group \"%s\"", r.arg);
  // An area without a GROUP line keeps 0, meaning no group.
  r.area->group = group;
  return 1;
}

// Counts of messages or days; a negative count means nothing and would not survive a rewrite.
int kw_keepnum(Reader& r) {
  return r.need_area_line() && read_number(r, r.area->keep_num, 0, std::numeric_limits<std::int32_t>::max());
}
int kw_keepdays(Reader& r) {
  return r.need_area_line() && read_number(r, r.area->keep_days, 0, std::numeric_limits<std::int32_t>::max());
}

// ---- Routing and netmail.

int kw_route(Reader& r) {
  // Built in a local and appended at the end, so the list never holds a route without its AKA. The
  // arguments are the pattern, the destination and the AKA.
  RouteEntry route{};
  if (!read_pattern(r, route.pattern) || !r.need()) return 0;
  if (!pattern_parse_dest(r.arg, route.via)) return r.fail("Invalid node pattern \"%s\"", r.arg);
  NodeAddr address;
  if (!read_address(r, address)) return 0;
  // Points into the AKA list, so the AKA line must come first.
  route.aka = config_find_aka(r.cfg, address);
  if (!route.aka) return r.fail("Unconfigured AKA \"%s\"", r.arg);
  r.cfg.routes.append(route);
  return 1;
}

int kw_change(Reader& r) {
  if (!r.need()) return 0;
  ChangeEntry change{};
  // Any first argument that begins with an asterisk selects all four flavours.
  if (r.arg[0] == '*') {
    change.normal = change.crash = change.direct = change.hold = 1;
  } else {
    const std::string list = r.arg;
    std::size_t start = 0;
    // Runs while start is at most the length, and the last word moves start one past it. For
    // "CRASH,,HOLD", 11 characters long, start goes 0, 6, 7, 12; the empty word at 6 is skipped.
    while (start <= list.size()) {
      std::size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      const std::string word = list.substr(start, comma - start);
      start = comma + 1;
      if (word.empty()) continue;
      const Bit* b = find_bit(FLAVOURS, word);
      if (!b) return r.fail("Unknown mail flavour \"%s\"", word.c_str());
      // The table holds four flavours, so what is none of the first three is HOLD. A fifth entry
      // in FLAVOURS would need a branch of its own here.
      std::int32_t& selects = b->bit == FLAVOUR_NORMAL   ? change.normal
                              : b->bit == FLAVOUR_CRASH  ? change.crash
                              : b->bit == FLAVOUR_DIRECT ? change.direct
                                                         : change.hold;
      selects = 1;
    }
  }
  if (!read_pattern(r, change.pattern) || !r.need()) return 0;
  // The last argument is the flavour that selected mail gets, a single word rather than a list.
  const Bit* b = find_bit(FLAVOURS, r.arg);
  if (!b) return r.fail("Unknown mail flavour \"%s\"", r.arg);
  change.flavour = static_cast<std::uint8_t>(b->bit);
  r.cfg.changes.append(change);
  return 1;
}

int kw_remap(Reader& r) {
  RemapEntry remap{};
  // Pattern and new name are cut to 199 and 35 characters; the third argument is a destination and
  // is parsed as such.
  if (!r.need_text(remap.name_pattern, sizeof remap.name_pattern) ||
      !r.need_text(remap.new_name, sizeof remap.new_name) || !r.need())
    return 0;
  if (!pattern_parse_dest(r.arg, remap.dest)) return r.fail("Invalid destination pattern \"%s\"", r.arg);
  r.cfg.remaps.append(remap);
  return 1;
}

int kw_remapnode(Reader& r) {
  RemapNodeEntry remap{};
  if (!read_pattern(r, remap.pattern) || !r.need()) return 0;
  if (!pattern_parse_dest(r.arg, remap.dest)) return r.fail("Invalid destination pattern \"%s\"", r.arg);
  r.cfg.remap_nodes.append(remap);
  return 1;
}

int read_patterns(Reader& r, List<PatternEntry>& list) {
  // Every argument is one pattern, so a pattern with a blank, such as "HUB 2:280/100", has to be
  // quoted. Repeated lines extend the same list.
  while (r.next()) {
    PatternEntry entry{};
    if (!pattern_parse(r.arg, entry.pattern)) return r.fail("Invalid node pattern \"%s\"", r.arg);
    list.append(entry);
  }
  return 1;
}
int kw_fileattach(Reader& r) { return read_patterns(r, r.cfg.file_attach_patterns); }
int kw_bounce(Reader& r) { return read_patterns(r, r.cfg.bounce_patterns); }

int kw_robotname(Reader& r) {
  RobotNameEntry robot{};
  if (!r.need_text(robot.name_pattern, sizeof robot.name_pattern) ||
      !r.need_command(robot.command, sizeof robot.command))
    return 0;
  r.cfg.robot_names.append(robot);
  return 1;
}

int kw_areafixname(Reader& r) {
  AreafixNameEntry name{};
  if (!r.need_text(name.name, sizeof name.name)) return 0;
  r.cfg.areafix_names.append(name);
  return 1;
}

int kw_arealist(Reader& r) {
  NodeEntry* node = nullptr;
  if (!read_configured_node(r, node)) return 0;
  // Appended before the rest of the line is read; a later error leaves the entry in place, but it
  // also ends the reading.
  AreaListEntry& list = r.cfg.area_lists.append();
  list.node = node;
  if (!r.need_path(list.file, sizeof list.file)) return 0;
  while (r.next()) {
    if (str_ieq(r.arg, "FORWARD")) {
      list.flags |= AREALIST_FORWARD;
    } else if (str_ieq(r.arg, "DESC")) {
      list.flags |= AREALIST_DESC;
    } else if (str_ieq(r.arg, "GROUP")) {
      // GROUP is the one switch here with a value, taken from the next argument; the loop then
      // goes on after it.
      if (!r.need()) return 0;
      list.group = r.read_group();
      if (!list.group) return r.fail("Invalid group \"%s\"", r.arg);
    } else {
      return r.fail("Unknown switch \"%s\"", r.arg);
    }
  }
  return 1;
}

// ---- Global settings.

int kw_sysop(Reader& r) { return r.need_text(r.cfg.sysop, sizeof r.cfg.sysop); }

int kw_nodelist(Reader& r) {
  if (!r.need_path(r.cfg.nodelist_path, sizeof r.cfg.nodelist_path) || !r.need()) return 0;
  // Besides naming the format, a non-null value here makes config_check accept patterns that need
  // a nodelist, such as HUB or REGION.
  r.cfg.nodelist_format = find_nodelist_format(r.arg);
  return r.cfg.nodelist_format ? 1 : r.fail("Unsupported nodelist type \"%s\"", r.arg);
}

int kw_loglevel(Reader& r) {
  if (!r.need()) return 0;
  const long long level = c_number(r.arg);
  // Refused rather than clamped. Text without digits reads as 0 and so ends here as well.
  if (level < 1 || level > 6) return r.fail("Loglevel out of range");
  r.cfg.log_level = static_cast<std::int32_t>(level);
  return 1;
}

// The size may be left out: the buffer then keeps its default.
int kw_dupefile(Reader& r) {
  if (!r.need_path(r.cfg.dupe_file, sizeof r.cfg.dupe_file)) return 0;
  return r.next() ? read_size(r, r.cfg.dupe_buffer_size) : 1;
}

int kw_dupemode(Reader& r) {
  if (!r.need()) return 0;
  // The position is stored as the mode, so the order must match DUPE_IGNORE 0, DUPE_BAD 1 and
  // DUPE_KILL 2.
  static const char* const modes[] = {"IGNORE", "BAD", "KILL"};
  for (int i = 0; i < 3; ++i) {
    if (str_ieq(r.arg, modes[i])) {
      r.cfg.dupe_mode = static_cast<std::int16_t>(i);
      return 1;
    }
  }
  return r.fail("Unknown dupemode \"%s\"", r.arg);
}

int kw_loopmode(Reader& r) {
  if (!r.need()) return 0;
  // Also stored by position: LOOP_IGNORE 0, LOOP_LOG 1, LOOP_LOG_BAD 2.
  static const char* const modes[] = {"IGNORE", "LOG", "LOG+BAD"};
  for (int i = 0; i < 3; ++i) {
    if (str_ieq(r.arg, modes[i])) {
      r.cfg.loop_mode = static_cast<std::int16_t>(i);
      return 1;
    }
  }
  return r.fail("Unknown loopmode \"%s\"", r.arg);
}

int kw_packer(Reader& r) {
  // All four arguments are required, and the packer can be found by name once it is appended, so
  // PACKER lines go before the NODE lines that use them.
  PackerEntry packer{};
  if (!r.need_text(packer.name, sizeof packer.name) ||
      !r.need_command(packer.pack_command, sizeof packer.pack_command) ||
      !r.need_command(packer.unpack_command, sizeof packer.unpack_command) ||
      !r.need_text(packer.recognition, sizeof packer.recognition))
    return 0;
  packer.config_line = r.line_no;
  r.cfg.packers.append(packer);
  return 1;
}

int kw_groupname(Reader& r) {
  if (!r.need()) return 0;
  // Only the first character counts, and it is taken before need_text replaces arg. An empty
  // argument gives the terminator and is refused below.
  const char letter = static_cast<char>(ascii_upper(static_cast<unsigned char>(r.arg[0])));
  if (letter < 'A' || letter > 'Z') return r.fail("Invalid group \"%s\"", r.arg);
  // A reference to the array itself, so sizeof gives the 80 bytes of one name. 'C' selects entry
  // 2.
  auto& name = r.cfg.group_names[letter - 'A'];
  return r.need_text(name, sizeof name);
}

// need must come first, since read_size expects the argument in arg.
int kw_maxpktsize(Reader& r) { return r.need() && read_size(r, r.cfg.max_pkt_size); }
int kw_maxbundlesize(Reader& r) { return r.need() && read_size(r, r.cfg.max_bundle_size); }

int kw_defaultzone(Reader& r) {
  if (!r.need()) return 0;
  const long long zone = c_number(r.arg);
  if (zone < 1 || zone > 65535) return r.fail("Default zone out of range");
  r.cfg.default_zone = static_cast<std::int32_t>(zone);
  return 1;
}

int kw_areafixmaxlines(Reader& r) {
  return read_number(r, r.cfg.areafix_max_lines, 0, std::numeric_limits<std::int32_t>::max());
}

int kw_jam_maxopen(Reader& r) {
  if (!read_number(r, r.cfg.jam_max_open, 0, std::numeric_limits<std::int32_t>::max())) return 0;
  // With a limit of 1024 descriptors, 1024 / 2 / 4 allows 128 bases. A limit of 4 would give 0 and
  // is raised to 1. Without a positive limit the number stays as configured, and a configured 0 is
  // not changed either.
  const long limit = platform().raise_fd_limit();
  if (limit > 0) {
    long most = limit / 2 / JAM_FILES_PER_BASE;
    if (most < 1) most = 1;
    if (r.cfg.jam_max_open > most) r.cfg.jam_max_open = static_cast<std::int32_t>(most);
  }
  return 1;
}

using Handler = int (*)(Reader&);
// A statement word and the function that reads the rest of its line.
struct Keyword {
  const char* word;
  Handler handler;
};

// Whole words are compared, ignoring case, so NODE and NODELIST do not get in each other's way and
// the order of the entries does not matter.
constexpr Keyword KEYWORDS[] = {
    {"AKA", kw_aka},
    {"ADDNODE", kw_addnode},
    {"REMNODE", kw_remnode},
    {"DOMAIN", kw_domain},
    {"NODE", kw_node},
    {"AREAFIXINFO", kw_areafixinfo},
    {"DEFAULTGROUP", kw_defaultgroup},
    {"REMOTEAF", kw_remoteaf},
    {"REMOTESYSOP", kw_remotesysop},
    {"AREA", kw_area},
    {"NETMAIL", kw_netmail},
    {"LOCALAREA", kw_localarea},
    {"EXPORT", kw_export},
    {"IMPORT", kw_import},
    {"BANNED", kw_banned},
    {"DESCRIPTION", kw_description},
    {"GROUP", kw_group},
    {"KEEPNUM", kw_keepnum},
    {"KEEPDAYS", kw_keepdays},
    {"ROUTE", kw_route},
    {"CHANGE", kw_change},
    {"REMAP", kw_remap},
    {"REMAPNODE", kw_remapnode},
    {"FILEATTACH", kw_fileattach},
    {"BOUNCE", kw_bounce},
    {"ROBOTNAME", kw_robotname},
    {"AREAFIXNAME", kw_areafixname},
    {"AREALIST", kw_arealist},
    {"SYSOP", kw_sysop},
    {"NODELIST", kw_nodelist},
    {"LOGLEVEL", kw_loglevel},
    {"DUPEFILE", kw_dupefile},
    {"DUPEMODE", kw_dupemode},
    {"LOOPMODE", kw_loopmode},
    {"PACKER", kw_packer},
    {"GROUPNAME", kw_groupname},
    {"MAXPKTSIZE", kw_maxpktsize},
    {"MAXBUNDLESIZE", kw_maxbundlesize},
    {"DEFAULTZONE", kw_defaultzone},
    {"AREAFIXMAXLINES", kw_areafixmaxlines},
    {"JAM_MAXOPEN", kw_jam_maxopen},
};

// Names a directory or file field through a member pointer. The type includes the size, so only
// arrays of exactly 100 characters can be listed.
struct PathSetting {
  const char* word;
  char (Config::*field)[100];
};
// Settings whose line is a single path. The dupe file and the nodelist are not among them because
// their lines take a further argument.
constexpr PathSetting PATH_SETTINGS[] = {
    {"INBOUND", &Config::inbound},      {"OUTBOUND", &Config::outbound},
    {"TEMPDIR", &Config::temp_dir},     {"CREATEPKTDIR", &Config::create_pkt_dir},
    {"PACKETDIR", &Config::packet_dir}, {"LOGFILE", &Config::log_file},
    {"STATSFILE", &Config::stats_file}, {"AREAFIXHELP", &Config::areafix_help},
};

int statement(Reader& r, const char* keyword) {
  for (const Keyword& k : KEYWORDS) {
    if (str_ieq(keyword, k.word)) return k.handler(r);
  }
  for (const PathSetting& p : PATH_SETTINGS) {
    // The size comes from the member's type, the full 100 bytes, not that of a pointer.
    if (str_ieq(keyword, p.word)) return r.need_path(r.cfg.*p.field, sizeof(r.cfg.*p.field));
  }
  // Switches stand alone; anything after them is ignored.
  const struct {
    const Bit* found;
    std::uint32_t& field;
  } switches[] = {{find_bit(GLOBAL_SWITCHES, keyword), r.cfg.switches},
                  {find_bit(MSG_SWITCHES, keyword), r.cfg.msg_switches},
                  {find_bit(JAM_SWITCHES, keyword), r.cfg.jam_switches}};
  // At most one lookup has found the word, since the three tables share none. Repeating a switch
  // changes nothing, and no statement here clears one.
  for (const auto& s : switches) {
    if (s.found) {
      s.field |= s.found->bit;
      return 1;
    }
  }
  // Comes after the global switches because these words need an area line before them.
  if (const Bit* b = find_bit(AREA_FLAGS, keyword)) {
    if (!r.need_area_line()) return 0;
    r.area->flags |= static_cast<std::uint8_t>(b->bit);
    return 1;
  }
  return r.fail("Unknown keyword \"%s\"", keyword);
}

}  // namespace

// Adds to config as it stands and does not reset it, so the caller runs config_init first. After
// an error the statements before the bad line remain in config.
int config_read_text(std::string_view text, Config& config, int& code, long& line, std::string& message) {
  Reader r(config);
  line = 0;
  try {
    const std::vector<ConfigLine> lines = split_config_lines(text);
    for (const ConfigLine& l : lines) {
      // Counts in the caller's variable, so line names the current line even when an exception
      // ends the loop. Blank and comment lines count too.
      r.line_no = ++line;
      r.line = l.text;
      r.pos = 0;
      char keyword[KEYWORD_SIZE];
      if (!next_token(keyword, r.line, r.pos) || keyword[0] == '\0' || keyword[0] == ';') continue;
      int ok;
      // Arguments are handled as C strings, which would end at the NUL and hide the rest. Comment
      // lines have been skipped by then and may hold one.
      if (l.text.find('\0') != std::string::npos)
        ok = r.fail("Line holds a NUL character");
      else
        ok = statement(r, keyword);
      if (!ok) {
        code = CONFIG_ERR_SYNTAX;
        message = r.message;
        return 0;
      }
    }
  } catch (const std::bad_alloc&) {
    // Memory can run out in the splitting as well as in any handler. The message is left empty, so
    // the caller has to go by the code.
    code = CONFIG_ERR_MEMORY;
    message.clear();
    return 0;
  }
  return 1;
}

int config_read(const std::string& path, Config& config, int& code, long& line, std::string& message) {
  // A configuration just read has nothing to write back.
  config.changed = 0;
  line = 0;
  message.clear();
  // The field holds 99 characters; the check comes before the copy, which would cut the path.
  if (path.size() > sizeof config.config_path - 1) {
    // The writer would rewrite another file.
    code = CONFIG_ERR_SYNTAX;
    message = str_printf("Path too long \"%s\"", path.c_str());
    if (message.size() > MESSAGE_MAX) message.resize(MESSAGE_MAX);
    return 0;
  }
  copy_bounded(config.config_path, path);
  std::string content;
  try {
    if (!config_load_file(path, content)) {
      code = CONFIG_ERR_OPEN;
      return 0;
    }
  } catch (const std::bad_alloc&) {
    code = CONFIG_ERR_MEMORY;
    return 0;
  }
  // Both are taken from the very bytes that are parsed next, so they describe what config was
  // built from.
  config.file_size = static_cast<std::int64_t>(content.size());
  config.file_fingerprint = config_fingerprint(content);
  return config_read_text(content, config, code, line, message);
}

}  // namespace tw
