// The configuration model: one Config for the whole run, filled by the reader, completed by the checks, read by
// every module, and changed at run time only by auto-add, AreaFix and area removal (written back at run end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/flavour.h"
#include "base/list.h"
#include "base/node_addr.h"
#include "base/patterns.h"

namespace tw {

struct MessagebaseFormat;
struct NodelistFormat;

// Global switches.
constexpr std::uint32_t CFG_CHECKSEENBY = 0x1;
constexpr std::uint32_t CFG_CHECKPKTDEST = 0x2;
constexpr std::uint32_t CFG_STRIPRE = 0x4;
constexpr std::uint32_t CFG_FORCEINTL = 0x8;
constexpr std::uint32_t CFG_NOROUTE = 0x10;
constexpr std::uint32_t CFG_PATH3D = 0x20;
constexpr std::uint32_t CFG_IMPORTSEENBY = 0x40;
constexpr std::uint32_t CFG_IMPORTEMPTYNETMAIL = 0x80;
constexpr std::uint32_t CFG_BOUNCEPOINTS = 0x100;
constexpr std::uint32_t CFG_ANSWERRECEIPT = 0x200;
constexpr std::uint32_t CFG_ANSWERAUDIT = 0x400;
constexpr std::uint32_t CFG_NODIRECTATTACH = 0x800;
constexpr std::uint32_t CFG_IMPORTAREAFIX = 0x1000;
constexpr std::uint32_t CFG_AREAFIXREMOVE = 0x2000;
constexpr std::uint32_t CFG_WEEKDAYNAMING = 0x4000;
constexpr std::uint32_t CFG_ADDTID = 0x10000;
constexpr std::uint32_t CFG_ALLOWRESCAN = 0x40000;
constexpr std::uint32_t CFG_FORWARDPASSTHRU = 0x80000;
constexpr std::uint32_t CFG_BOUNCEHEADERONLY = 0x200000;
constexpr std::uint32_t CFG_REMOVEWHENFEED = 0x400000;
constexpr std::uint32_t CFG_INCLUDEFORWARD = 0x800000;
constexpr std::uint32_t CFG_NOMAXOUTBOUNDZONE = 0x1000000;
constexpr std::uint32_t CFG_ALLOWKILLSENT = 0x2000000;

// Options of the *.msg and JAM messagebases.
constexpr std::uint32_t CFG_MSG_HIGHWATER = 2;
constexpr std::uint32_t CFG_MSG_WRITEBACK = 4;
constexpr std::uint32_t CFG_JAM_HIGHWATER = 1;
constexpr std::uint32_t CFG_JAM_LINK = 2;
constexpr std::uint32_t CFG_JAM_QUICKLINK = 4;

// Duplicate and loop modes.
constexpr int DUPE_IGNORE = 0;
constexpr int DUPE_BAD = 1;
constexpr int DUPE_KILL = 2;
constexpr int LOOP_IGNORE = 0;
constexpr int LOOP_LOG = 1;
constexpr int LOOP_LOG_BAD = 2;

struct AddrEntry {
  NodeAddr address;
};
struct NetPatternEntry {
  NetPattern pattern;
};

struct AkaEntry {
  NodeAddr address;
  char domain[20];
  List<AddrEntry> added_nodes;          // ADDNODE
  List<NetPatternEntry> removed_nodes;  // REMNODE
};

struct PackerEntry {
  char name[10];
  char pack_command[80];
  char unpack_command[80];
  char recognition[80];
  long config_line = 0;  // line of its PACKER statement in the file as read; 0: none
};

// Node flags.
constexpr std::uint32_t NODE_AUTOADD = 0x1;
constexpr std::uint32_t NODE_PASSIVE = 0x2;
constexpr std::uint32_t NODE_TINYSEENBY = 0x4;
constexpr std::uint32_t NODE_NOSEENBY = 0x8;
constexpr std::uint32_t NODE_FORWARDREQ = 0x10;
constexpr std::uint32_t NODE_NOTIFY = 0x20;
constexpr std::uint32_t NODE_PACKNETMAIL = 0x40;
constexpr std::uint32_t NODE_SENDAREAFIX = 0x80;
constexpr std::uint32_t NODE_SENDTEXT = 0x100;

struct ReplyLine {
  char text[71];
};

struct NodeEntry {
  int dirty = 0;
  long config_line = 0;  // line of its NODE statement in the file as last read or written; 0: none
  NodeAddr address;
  char packet_password[9];
  bool packet_password_cut = false;  // the NODE line gave more than a packet holds
  PackerEntry* packer = nullptr;     // none: mail to this node is not packed
  char areafix_password[40];
  char access_groups[30];
  char readonly_groups[30];
  char autolink_groups[30];
  char default_group = 0;
  std::uint32_t flags = 0;
  char remote_sysop[36];
  std::uint8_t flavour = FLAVOUR_NORMAL;
  char remote_areafix_name[36];
  char remote_areafix_password[72];
  List<ReplyLine> reply_lines;
  // Traffic statistics, kept in the statistics file; sizes are text sizes.
  std::uint32_t netmail_in = 0, netmail_in_bytes = 0;
  std::uint32_t netmail_out = 0, netmail_out_bytes = 0;
  std::uint32_t echomail_in = 0, echomail_in_bytes = 0;
  std::uint32_t echomail_out = 0, echomail_out_bytes = 0;
  std::uint32_t dupes_in = 0;
  std::time_t first_time = 0;  // end of the first run with traffic; 0 = never
  // The bundle that mail for the node is packed into ("%08lx.%s%ld"); empty when none. Kept across runs in
  // the outbound's bundle-name index, not in the configuration file.
  char bundle_name[13] = {};
};

// Area kinds.
constexpr std::uint8_t AREA_NETMAIL = 1;
constexpr std::uint8_t AREA_ECHOMAIL = 2;
constexpr std::uint8_t AREA_DEFAULT = 3;
constexpr std::uint8_t AREA_BAD = 4;
constexpr std::uint8_t AREA_LOCAL = 5;
constexpr std::uint8_t AREA_REMOVED = 6;

// Area flags.
constexpr std::uint8_t AREA_UNCONFIRMED = 0x1;
constexpr std::uint8_t AREA_MANDATORY = 0x2;
constexpr std::uint8_t AREA_DEFREADONLY = 0x4;
constexpr std::uint8_t AREA_IGNOREDUPES = 0x8;
constexpr std::uint8_t AREA_IGNORESEENBY = 0x10;

// Access modes of a link.
constexpr std::int16_t LINK_FULL = 0;
constexpr std::int16_t LINK_READONLY = 1;   // "!": may not send into the area
constexpr std::int16_t LINK_WRITEONLY = 2;  // "@": is sent nothing
constexpr std::int16_t LINK_FEED = 4;       // "%": the area's uplink

// In echomail and default areas a link names a node; in netmail areas it holds an address to import.
struct AreaLink {
  NodeEntry* node = nullptr;
  std::int16_t mode = LINK_FULL;
  NodeAddr address;  // netmail areas (IMPORT)
};
struct BannedLink {
  NodeEntry* node = nullptr;
};

constexpr int AREA_DAY_COUNT = 8;

struct AreaEntry {
  int dirty = 0;
  long config_line = 0;  // line of its AREA, NETMAIL or LOCALAREA statement in the file; 0: added during the run
  AkaEntry* aka = nullptr;
  std::uint8_t flags = 0;
  std::uint8_t kind = 0;
  char tag[80];
  char description[80];
  const MessagebaseFormat* format = nullptr;  // none: pass-through
  char path[80];
  char group = 0;
  List<AreaLink> links;
  List<BannedLink> banned;
  std::int32_t keep_num = 0;
  std::int32_t keep_days = 0;
  std::uint32_t total_messages = 0;
  std::uint32_t run_messages = 0;
  std::uint32_t total_dupes = 0;
  std::uint32_t run_dupes = 0;
  std::uint16_t day_messages[AREA_DAY_COUNT] = {};  // today first
  std::time_t first_time = 0;                       // first message counted; 0 = never
  std::time_t last_time = 0;
};

struct RouteEntry {
  NodelistPattern pattern;
  NodelistPattern via;  // destination form
  AkaEntry* aka = nullptr;
};

struct ChangeEntry {
  std::int32_t normal = 0, crash = 0, direct = 0, hold = 0;  // which flavours it applies to
  NodelistPattern pattern;
  std::uint8_t flavour = FLAVOUR_NORMAL;
};

struct RemapEntry {
  char name_pattern[200];
  char new_name[36];
  NodelistPattern dest;  // destination form
};

struct RemapNodeEntry {
  NodelistPattern pattern;
  NodelistPattern dest;  // destination form
};

struct RobotNameEntry {
  char name_pattern[200];
  char command[200];
};

struct AreafixNameEntry {
  char name[36];
};

constexpr std::uint16_t AREALIST_DESC = 0x1;
constexpr std::uint16_t AREALIST_FORWARD = 0x2;

struct AreaListEntry {
  NodeEntry* node = nullptr;
  char file[80];
  std::uint16_t flags = 0;
  char group = 0;
};

struct PatternEntry {
  NodelistPattern pattern;
};

// Tags compare ignoring case, so they hash ignoring case too; a lookup by a view of the tag copies nothing.
struct TagHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view tag) const;
};
struct TagEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// The indexes behind config_find_area and config_find_node, so that a lookup per message costs the same with
// ten areas and with ten thousand, whether it finds something or not. Each one notes how much of its list it
// has seen and the list's generation then: elements appended since are added at the next lookup, and any other
// change of the list (an element removed, the list freed) or of a key (config_set_area_tag,
// config_set_node_address) builds it again, so it never names an element that is gone or under a key it lost.
// A copy starts empty, since its pointers would name the original's elements.
struct ConfigIndex {
  struct Part {
    std::size_t seen = 0;
    std::uint64_t generation = 0;
    std::uint64_t keys = 0;  // the key changes seen
  };
  std::unordered_map<std::string, std::vector<AreaEntry*>, TagHash, TagEqual> areas;  // by tag, in list order
  Part areas_part;
  std::unordered_map<std::uint64_t, std::vector<NodeEntry*>> nodes;  // by net, node and point, in list order
  Part nodes_part;
  std::vector<AreaEntry*> netmail_areas;  // the areas of kind NETMAIL, in list order
  Part netmail_part;
  std::uint64_t tag_changes = 0;
  std::uint64_t address_changes = 0;

  ConfigIndex() = default;
  ConfigIndex(const ConfigIndex&) {}
  ConfigIndex& operator=(const ConfigIndex&) {
    clear();
    return *this;
  }
  void clear() {
    areas.clear();
    areas_part = Part{};
    nodes.clear();
    nodes_part = Part{};
    netmail_areas.clear();
    netmail_part = Part{};
    // Start every part again even where the counts happen to match those of the parts just dropped.
    ++tag_changes;
    ++address_changes;
  }
};

struct Config {
  int changed = 0;
  char config_path[100];
  char sysop[35];
  char inbound[100];
  char outbound[100];
  char temp_dir[100];
  char create_pkt_dir[100];
  char packet_dir[100];
  char log_file[100];
  char stats_file[100];
  char dupe_file[100];
  std::int32_t log_level = 3;
  std::int64_t dupe_buffer_size = 200 * 1024;  // bytes
  std::int64_t max_pkt_size = 0;               // bytes; 0 no limit
  std::int64_t max_bundle_size = 0;            // bytes
  char areafix_help[100];
  char nodelist_path[100];
  const NodelistFormat* nodelist_format = nullptr;
  std::int32_t areafix_max_lines = 0;
  char group_names[26][80];
  std::uint32_t switches = 0;
  std::int16_t dupe_mode = DUPE_IGNORE;
  std::int16_t loop_mode = LOOP_IGNORE;
  std::int32_t default_zone = 2;
  List<AkaEntry> akas;
  List<AreaEntry> areas;
  List<NodeEntry> nodes;
  List<PackerEntry> packers;
  List<RouteEntry> routes;
  List<PatternEntry> file_attach_patterns;
  List<PatternEntry> bounce_patterns;
  List<ChangeEntry> changes;
  List<RemapEntry> remaps;
  List<RemapNodeEntry> remap_nodes;
  List<RobotNameEntry> robot_names;
  List<AreafixNameEntry> areafix_names;
  List<AreaListEntry> area_lists;
  std::uint32_t msg_switches = 0;
  std::int32_t jam_max_open = 0;
  std::uint32_t jam_switches = 0;
  // The file as it was last read or written, so the writer can tell that nobody changed it in between.
  std::int64_t file_size = -1;
  std::uint64_t file_fingerprint = 0;
  ConfigIndex index;
};

// The one configuration of the run.
extern Config g_cfg;

// Every field 0 or empty, then the defaults, and every list empty.
void config_init(Config& config);
// Frees every list with its elements.
void config_free(Config& config);

// The first element in list order that matches. Areas and nodes are found through the index.
AreaEntry* config_find_area(Config& config, const char* tag);          // tag ignoring case; skips removed areas
NodeEntry* config_find_node(Config& config, const NodeAddr& address);  // node_compare: zone 0 matches any
// The first node whose address has the same four parts, zone 0 matching only zone 0 (the packet writer's
// idea of a node: the one mail to exactly this address is counted for).
NodeEntry* config_find_node_exact(Config& config, const NodeAddr& address);
// The one way to change the key of an area or node that is already in its list, so the index follows.
void config_set_area_tag(Config& config, AreaEntry& area, std::string_view tag);
void config_set_node_address(Config& config, NodeEntry& node, const NodeAddr& address);
AkaEntry* config_find_aka(Config& config, const NodeAddr& address);
// The areas of kind NETMAIL in list order, so that routing does not walk every echomail area per message.
const std::vector<AreaEntry*>& config_netmail_areas(Config& config);
PackerEntry* config_find_packer(Config& config, const char* name);

}  // namespace tw
