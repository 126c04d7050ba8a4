/*
 * Turns nodelist text into a binary index that maps node and point addresses to the offsets of
 * their lines. add_file opens a group for a file and passes its lines in order to parse_line,
 * whose FileState carries the zone, net, region, hub and boss from the lines above; add_record
 * then stores the result. The table of listed addresses is shared between files, so the order of
 * add_file calls decides which of two duplicates is kept. Bad lines are collected as problems and
 * reading goes on. nlindex_encode lays the finished groups out as bytes, while separate helpers
 * read a source file and derive its group name.
 */
#include "nodelist/nodelist_compiler.h"

#include <cstring>
#include <new>
#include <utility>

#include "base/buf_file.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/platform.h"

namespace tw {
namespace {

enum class Keyword { NODE, ZONE, REGION, HOST, HUB, POINT, BOSS, UNKNOWN };

Keyword keyword_of(std::string_view word) {
  // An empty keyword is a plain node line such as ",5,...". Pvt, Hold and Down are indexed just
  // like it; the distinction is not kept.
  if (word.empty() || str_ieq(word, "Pvt") || str_ieq(word, "Hold") || str_ieq(word, "Down")) return Keyword::NODE;
  if (str_ieq(word, "Zone")) return Keyword::ZONE;
  if (str_ieq(word, "Region")) return Keyword::REGION;
  if (str_ieq(word, "Host")) return Keyword::HOST;
  if (str_ieq(word, "Hub")) return Keyword::HUB;
  if (str_ieq(word, "Point")) return Keyword::POINT;
  if (str_ieq(word, "Boss")) return Keyword::BOSS;
  return Keyword::UNKNOWN;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, 0 to 65535.
bool parse_part(std::string_view s, std::uint16_t& out) {
  // Five digits at most keep v at 99999 or below, so the sum cannot overflow; 65536 to 99999 are
  // then refused by the range check. out is written only on success.
  if (s.empty() || s.size() > 5) return false;
  unsigned long v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > 0xFFFF) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

// "zone:net/node" or "net/node" (the zone then comes from zone, which may be 0 for unknown); an optional ".0".
bool parse_boss(std::string_view s, std::uint16_t zone, NodeAddr& out) {
  out = NodeAddr{};
  out.zone = zone;
  const std::size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    if (!parse_part(s.substr(0, colon), out.zone)) return false;
    s.remove_prefix(colon + 1);
  }
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos || !parse_part(s.substr(0, slash), out.net)) return false;
  s.remove_prefix(slash + 1);
  const std::size_t dot = s.find('.');
  if (dot != std::string_view::npos) {
    std::uint16_t point = 0;
    // "2:280/5.0" is read as 2:280/5, but "2:280/5.1" is refused, since a boss is a node and not a
    // point.
    if (!parse_part(s.substr(dot + 1), point) || point != 0) return false;
    s = s.substr(0, dot);
  }
  return parse_part(s, out.node) && out.zone != 0;
}

// A field from the file as it appears in a message: control bytes become '?', and a long one is cut, so that
// a damaged file cannot drive the sysop's terminal.
std::string shown(std::string_view field) {
  std::string out;
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, compare
  // below 0x20 and turn into '?'.
  for (const char c : field.substr(0, 40)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  if (field.size() > 40) out += "...";
  return out;
}

// Each part has 16 bits of its own, so two addresses share a key only when all four parts are
// equal.
std::uint64_t key_of(const NodeAddr& a) {
  return std::uint64_t{a.zone} << 48 | std::uint64_t{a.net} << 32 | std::uint64_t{a.node} << 16 | a.point;
}

// Splits an absolute or relative path into its components, "." and empty ones dropped, ".." taking one back.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  return out;
}

}  // namespace

// What the lines read so far mean for the next one. add_file starts each file with a fresh one, so
// no net, hub or boss carries over from the file before.
struct NodelistCompiler::FileState {
  std::size_t group = 0;
  std::uint16_t zone = 0;  // 0: not known yet
  std::uint16_t net = 0;
  bool net_known = false;
  std::uint16_t region = 0;
  std::uint16_t hub = 0;
  bool have_node = false;  // the last node line of this file, the boss of a Point line
  NodeAddr node;
  std::uint16_t node_region = 0;
  std::uint16_t node_hub = 0;
  bool boss_mode = false;  // after a Boss line
  bool boss_bad = false;   // that Boss line could not be read
  NodeAddr boss;
  std::uint16_t boss_region = 0;
  std::uint16_t boss_hub = 0;
};

// Files the problem under the last group, so add_file has to push the group before it parses a
// line.
void NodelistCompiler::problem(unsigned long line, std::string text) {
  problems_.push_back(NodelistProblem{groups_.back().name, line, std::move(text)});
}

void NodelistCompiler::add_record(FileState& st, const NodeAddr& address, std::uint16_t region, std::uint16_t hub,
                                  std::uint64_t offset, unsigned long number) {
  // try_emplace leaves an existing entry alone: the first listing stays in the index and the later
  // one becomes a problem that names the group and line of the first.
  const auto [it, fresh] = listed_.try_emplace(key_of(address), Listed{st.group, number, region, hub});
  if (!fresh) {
    problem(number, str_printf("%s is listed already (%s line %lu)", node_to_string(address).c_str(),
                               groups_[it->second.group].name.c_str(), it->second.line));
    return;
  }
  // The cast loses nothing, because parse_line has already refused offsets from NLINDEX_END_OFFSET
  // up.
  groups_[st.group].records.push_back(NlIndexRecord{address, region, hub, static_cast<std::uint32_t>(offset)});
  // Points return before the node fields are set, so several Point lines in a row all attach to
  // the same node.
  if (address.point != 0) {
    ++points_;
    return;
  }
  ++nodes_;
  st.have_node = true;
  st.node = address;
  st.node_region = region;
  st.node_hub = hub;
}

void NodelistCompiler::parse_line(FileState& st, std::string_view line, std::uint64_t offset, unsigned long number) {
  const std::size_t comma = line.find(',');
  const std::string_view word = trim(line.substr(0, comma));
  const Keyword kw = keyword_of(word);
  if (kw == Keyword::UNKNOWN) return problem(number, str_printf("unknown keyword \"%s\"", shown(word).c_str()));
  if (comma == std::string_view::npos) return problem(number, "no number after the keyword");
  std::string_view field = line.substr(comma + 1);
  field = trim(field.substr(0, field.find(',')));
  // Lines that start beyond 4 GiB cannot be addressed by the index's offsets (0xFFFFFFFF marks the group end).
  if (offset >= NLINDEX_END_OFFSET) return problem(number, "line lies beyond the offsets the index can hold");

  if (kw == Keyword::BOSS) {
    NodeAddr boss;
    st.boss_mode = true;
    // The points below a bad Boss line are nobody's: they must not go to the boss before it.
    st.boss_bad = !parse_boss(field, st.zone, boss);
    if (st.boss_bad) return problem(number, str_printf("bad boss address \"%s\"", shown(field).c_str()));
    st.boss = boss;
    // The boss may have been listed in this file or an earlier one. Its points take over its
    // region and hub, or 0 for both when it has not been listed so far.
    const auto it = listed_.find(key_of(boss));
    st.boss_region = it != listed_.end() ? it->second.region : 0;
    st.boss_hub = it != listed_.end() ? it->second.hub : 0;
    return;
  }

  std::uint16_t n = 0;
  // Number 0 is refused here, so node 0 addresses come only from Zone, Region and Host lines.
  if (!parse_part(field, n) || n == 0) return problem(number, str_printf("bad number \"%s\"", shown(field).c_str()));

  // After a Boss line, plain node lines count as points too: "Boss,2:280/5" followed by ",3,..."
  // gives 2:280/5.3.
  if (kw == Keyword::POINT || (st.boss_mode && kw == Keyword::NODE)) {
    NodeAddr point;
    if (st.boss_mode) {
      if (st.boss_bad) return problem(number, "point under a bad Boss line");
      point = st.boss;
      point.point = n;
      return add_record(st, point, st.boss_region, st.boss_hub, offset, number);
    }
    if (!st.have_node) return problem(number, "point without a node or Boss line above");
    point = st.node;
    point.point = n;
    return add_record(st, point, st.node_region, st.node_hub, offset, number);
  }

  // Reached by Zone, Region, Host and Hub lines, which end the boss section, and by node lines
  // outside one.
  st.boss_mode = false;
  if (kw == Keyword::ZONE) {
    st.zone = n;
    // A zone line also opens the net of the same number: "Zone,2" lists 2:2/0, and nodes directly
    // below it belong to net 2.
    st.net = n;
    st.net_known = true;
    st.region = 0;
    st.hub = 0;
    return add_record(st, NodeAddr{n, n, 0, 0}, 0, 0, offset, number);
  }
  if (st.zone == 0) return problem(number, "no Zone line above");
  if (kw == Keyword::REGION || kw == Keyword::HOST) {
    if (kw == Keyword::REGION) st.region = n;
    st.net = n;
    st.net_known = true;
    // A hub serves only its own net. After "Region,28", "Host,280" and "Hub,100", node 5 is
    // 2:280/5 with region 28 and hub 100; the next Host line keeps region 28 but sets the hub back
    // to 0.
    st.hub = 0;
    return add_record(st, NodeAddr{st.zone, n, 0, 0}, st.region, 0, offset, number);
  }
  if (!st.net_known) return problem(number, "no Zone, Region or Host line above");
  if (kw == Keyword::HUB) st.hub = n;
  add_record(st, NodeAddr{st.zone, st.net, n, 0}, st.region, st.hub, offset, number);
}

int NodelistCompiler::add_file(std::string_view name, std::string_view text) {
  // The name must leave room for its terminator in the fixed name area. A refused name adds no
  // group.
  if (name.size() >= NLINDEX_NAME_SIZE) return 0;
  groups_.push_back(NodelistGroup{std::string(name), {}});
  FileState st;
  st.group = groups_.size() - 1;
  st.zone = default_zone_;
  std::uint64_t offset = 0;
  unsigned long number = 0;
  while (offset < text.size()) {
    const std::size_t end = text.find('\n', offset);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    std::string_view line = text.substr(offset, stop - offset);
    // Blank and comment lines are counted as well, so the numbers in problems match the file.
    ++number;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\x1A')) line.remove_suffix(1);
    if (!trim(line).empty() && line.front() != ';') parse_line(st, line, offset, number);
    // Steps over the newline. Offsets count from the start of text, so text must hold the file's
    // bytes unchanged.
    offset = stop + 1;
  }
  return 1;
}

std::string nlindex_encode(const std::vector<NodelistGroup>& groups) {
  std::size_t size = NLINDEX_MAGIC_SIZE;
  // Each group takes a name area, its records and one end record: two records need room for three.
  for (const NodelistGroup& g : groups) size += NLINDEX_NAME_SIZE + (g.records.size() + 1) * NLINDEX_RECORD_SIZE;
  std::string out(size, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(p, NLINDEX_MAGIC, NLINDEX_MAGIC_SIZE);
  p += NLINDEX_MAGIC_SIZE;
  NlIndexRecord last{NodeAddr{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 0, 0, 0};
  for (const NodelistGroup& g : groups) {
    // The name area stays zero-filled behind the name, so it is always terminated.
    std::memcpy(p, g.name.data(), g.name.size() < NLINDEX_NAME_SIZE ? g.name.size() : NLINDEX_NAME_SIZE - 1);
    p += NLINDEX_NAME_SIZE;
    for (const NlIndexRecord& r : g.records) {
      nlindex_record_encode(r, p);
      p += NLINDEX_RECORD_SIZE;
      last = r;
    }
    // The end record repeats the address of the last record written. An empty group repeats that
    // of an earlier group, or all 0xFFFF when no record came before.
    NlIndexRecord end = last;
    end.offset = NLINDEX_END_OFFSET;
    nlindex_record_encode(end, p);
    p += NLINDEX_RECORD_SIZE;
  }
  return out;
}

int nlindex_write(const std::string& path, const std::vector<NodelistGroup>& groups) {
  return file_replace(path, nlindex_encode(groups));
}

// Gives path relative to dir, with '/' between the parts: "/nl/sub/../list.txt" under "/nl" is
// "list.txt". Returns 0 and leaves name alone when path is dir itself or lies outside it.
int nodelist_group_name(std::string_view dir, std::string_view path, std::string& name) {
  std::string cwd;
  if (dir.empty() || dir.front() != '/' || path.empty() || path.front() != '/') cwd = platform().current_dir();
  // These strings must stay alive to the end, as d and f are views into them.
  const std::string abs_dir = dir.empty() || dir.front() != '/' ? cwd + "/" + std::string(dir) : std::string(dir);
  const std::string abs_path = path.empty() || path.front() != '/' ? cwd + "/" + std::string(path) : std::string(path);
  const std::vector<std::string_view> d = components(abs_dir);
  const std::vector<std::string_view> f = components(abs_path);
  if (f.size() <= d.size()) return 0;
  // Whole components are compared, so "/nl2/x" does not count as lying under "/nl".
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] != f[i]) return 0;
  }
  name.clear();
  for (std::size_t i = d.size(); i < f.size(); ++i) {
    if (!name.empty()) name += '/';
    name += f[i];
  }
  return 1;
}

int nodelist_read_file(const std::string& path, std::string& text, std::string& error) {
  BufFilePtr file = bf_open(path, FILE_MODE_READ);
  if (!file) {
    error = str_printf("Failed to open %s: %s", path.c_str(), os_error_text(last_os_error()));
    return 0;
  }
  const std::int64_t size = bf_size(*file);
  if (size < 0) {
    error = str_printf("Failed to read %s: %s", path.c_str(), os_error_text(last_os_error()));
    return 0;
  }
  // Checked before allocating; below this size every line start fits the index's 32-bit offsets.
  if (size >= static_cast<std::int64_t>(NLINDEX_END_OFFSET)) {
    error = str_printf("%s is too big for the nodelist index (4 GiB at most)", path.c_str());
    return 0;
  }
  try {
    text.assign(static_cast<std::size_t>(size), '\0');
  } catch (const std::bad_alloc&) {
    error = str_printf("Not enough memory to read %s", path.c_str());
    return 0;
  }
  // A short read counts as failure too. text has already been resized by then, so its content is
  // meaningful only when 1 is returned.
  if (bf_read(*file, text.data(), text.size()) != text.size() || file->failed) {
    error = str_printf("Failed to read %s: %s", path.c_str(),
                       os_error_text(file->failed ? file->error_code : last_os_error()));
    return 0;
  }
  return 1;
}

}  // namespace tw
