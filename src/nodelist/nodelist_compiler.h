// The nodelist compiler behind twnlcomp: reads nodelist and pointlist files in the network's text form and
// writes "twnodelist.index" (layout in nodelist/twnl_index.h), one group per file.
//
// Lines are comma-separated fields; only the keyword and the number (the second field) are read. A line that
// starts with ';' is a comment; blank lines and the end-of-file byte 0x1A are ignored. Lines end in LF or
// CR LF. Each record carries the byte offset of the first byte of its line. Keywords ignore case:
//
//   Zone,Z      the zone coordinator Z:Z/0, region 0, hub 0. Nodes that follow are in net Z, region 0.
//   Region,R    the region coordinator Z:R/0, region R, hub 0. Nodes that follow are in net R, region R.
//   Host,N      the net's host Z:N/0, the current region, hub 0. Nodes that follow are in net N.
//   Hub,F       the node Z:N/F, the current region; its hub is itself. Nodes that follow belong to hub F.
//   (empty), Pvt, Hold, Down
//               an ordinary node Z:N/F with the current region and the last hub above it in its net (Zone,
//               Region and Host lines reset the hub to 0).
//   Point,P     point P of the last node above it in the same file, or of the boss after a Boss line.
//   Boss,Z:N/F  the following lines (empty keyword, Point, Pvt, Hold, Down) are points of Z:N/F, until a
//               Zone, Region, Host, Hub or further Boss line. "Boss,N/F" takes the current zone. The
//               points under a Boss line that cannot be read are reported and skipped.
//
// Points take the region and hub of their boss: from the boss's own record when it was listed earlier in
// this file or an earlier one, else region 0 and hub 0. Every file starts with no zone known (or the default
// zone given to the compiler) and no net known; a line whose zone or net is not known, an unknown keyword, a
// bad number (each part must be 1 to 65535; a Boss address may have net or node 0) or an address listed
// already is reported with the file name and line number and skipped. When an address is listed twice, the
// first listing is the one kept, as a lookup would answer.
//
// Each group ends with a copy of the last record written before it (offset 0xFFFFFFFF), so that the end
// record, which lookups compare like any other, can never answer for an address no real record holds. Only
// when nothing was written yet does an end record carry 65535:65535/65535.65535.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nodelist/twnl_index.h"

namespace tw {

struct NodelistGroup {
  std::string name;                    // relative to the nodelist directory; at most 99 characters
  std::vector<NlIndexRecord> records;  // in line order, without the end record
};

struct NodelistProblem {
  std::string file;  // the group name
  unsigned long line = 0;
  std::string text;
};

class NodelistCompiler {
 public:
  // default_zone (0: none) is the zone of a file that has no Zone line above its Region or Host lines.
  explicit NodelistCompiler(std::uint16_t default_zone = 0) : default_zone_(default_zone) {}

  // Parses one file's text into a new group named name. Bad lines go to problems() and are skipped. 0 (and no
  // group) when the name does not fit the index's 99 characters.
  int add_file(std::string_view name, std::string_view text);

  const std::vector<NodelistGroup>& groups() const { return groups_; }
  const std::vector<NodelistProblem>& problems() const { return problems_; }
  std::size_t node_count() const { return nodes_; }
  std::size_t point_count() const { return points_; }

 private:
  struct Listed {
    std::size_t group;
    unsigned long line;
    std::uint16_t region;
    std::uint16_t hub;
  };
  struct FileState;

  void parse_line(FileState& st, std::string_view line, std::uint64_t offset, unsigned long number);
  void add_record(FileState& st, const NodeAddr& address, std::uint16_t region, std::uint16_t hub, std::uint64_t offset,
                  unsigned long number);
  void problem(unsigned long line, std::string text);

  std::uint16_t default_zone_;
  std::vector<NodelistGroup> groups_;
  std::vector<NodelistProblem> problems_;
  std::unordered_map<std::uint64_t, Listed> listed_;  // every address kept so far
  std::size_t nodes_ = 0;
  std::size_t points_ = 0;
};

// The whole index file for these groups.
std::string nlindex_encode(const std::vector<NodelistGroup>& groups);
// Writes the index to path through a temporary file, fsync and a rename, so an interrupted run leaves the old
// index. 1 or 0 (the OS code in last_os_error()).
[[nodiscard]] int nlindex_write(const std::string& path, const std::vector<NodelistGroup>& groups);

// The name under which the file at path is stored: its path relative to the nodelist directory dir. Both are
// taken from the current directory when relative, and "." and ".." are resolved by their text alone. 0 when
// the file does not lie inside dir.
[[nodiscard]] int nodelist_group_name(std::string_view dir, std::string_view path, std::string& name);

// Reads the whole file at path into text. 0 when it cannot be opened or read, or is too big for the index's
// 32-bit offsets; error then holds the reason.
[[nodiscard]] int nodelist_read_file(const std::string& path, std::string& text, std::string& error);

}  // namespace tw
