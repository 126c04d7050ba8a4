/*
 * Builds a list of warning texts about a loaded configuration. Each group of settings has its own
 * check, which reads the configuration, asks the platform layer about files where it needs to, and
 * adds its findings to one shared collector that drops repeated texts. The checks do not depend on
 * each other; the order in which they are called is the order of the result. The search for a
 * command's program is also offered on its own, and the packer check is built on it.
 */
#include "config/config_warnings.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "base/node_addr.h"
#include "base/patterns.h"
#include "base/text.h"
#include "platform/platform.h"

namespace tw {
namespace {

// Keeps the texts in the order they were added, while the set beside the list remembers which ones
// were already given.
class Warnings {
 public:
  void add(std::string text) {
    // The set takes a copy, so the text is still whole when it is moved into the list; a repeated
    // text goes no further.
    if (seen_.insert(text).second) list_.push_back(std::move(text));
  }
  // Empties the collector's list into the result but leaves the set as it is, so call it last.
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
  std::unordered_set<std::string> seen_;
};

// A path that cannot be examined counts as no directory.
bool is_directory(const std::string& path) {
  DirInfo info;
  return platform().stat_path(path, info, true) == 0 && info.is_dir;
}

// The directory a file or messagebase path lies in; "." for a bare name.
std::string parent_of(const std::string& path) {
  // "/a/b" gives "/a", "/b" gives "/" and "b" gives ".". Without the case for slash 0 the result
  // for "/b" would be an empty string.
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void check_directory(Warnings& out, const char* keyword, const char* dir) {
  // A setting left empty is not a problem here.
  if (!dir[0]) return;
  DirInfo info;
  // The tests go from missing to wrong type to not writable, so one directory gets at most one
  // warning from a call.
  if (platform().stat_path(dir, info, true) != 0)
    out.add(str_printf("%s directory \"%s\" does not exist", keyword, dir));
  else if (!info.is_dir)
    out.add(str_printf("%s \"%s\" is not a directory", keyword, dir));
  else if (platform().access_path(dir, ACCESS_WRITE) != 0)
    out.add(str_printf("%s directory \"%s\" is not writable", keyword, dir));
}

void check_directories(Warnings& out, const Config& config) {
  check_directory(out, "INBOUND", config.inbound);
  check_directory(out, "OUTBOUND", config.outbound);
  // The derived ones only when they name a directory of their own, so one missing inbound is told once.
  if (std::strcmp(config.temp_dir, config.inbound) != 0) check_directory(out, "TEMPDIR", config.temp_dir);
  // The comparison is by text: the same directory spelled in another way is checked again and told
  // under this keyword too.
  if (std::strcmp(config.create_pkt_dir, config.outbound) != 0)
    check_directory(out, "CREATEPKTDIR", config.create_pkt_dir);
  if (std::strcmp(config.packet_dir, config.outbound) != 0) check_directory(out, "PACKETDIR", config.packet_dir);
  // Only the directory is tested; the file itself may still be missing.
  for (const auto& [keyword, file] : {std::pair{"STATSFILE", config.stats_file}, {"DUPEFILE", config.dupe_file}}) {
    if (file[0] && !is_directory(parent_of(file)))
      out.add(str_printf("The directory of %s \"%s\" does not exist", keyword, file));
  }
}

void check_files(Warnings& out, const Config& config) {
  // Without a file the table lives only for one run: the next run takes every message as new.
  if (config.dupe_mode != DUPE_IGNORE && !config.dupe_file[0])
    out.add(str_printf("DUPEMODE %s without DUPEFILE: no duplicate of an earlier run is recognised",
                       config.dupe_mode == DUPE_BAD ? "BAD" : "KILL"));
  if (!config.stats_file[0]) out.add("No STATSFILE configured: the statistics are not kept");
}

// A messagebase is created on first use, but only inside a directory that exists. An auto-add template is
// checked where its parent is plain text.
void check_area_paths(Warnings& out, const Config& config) {
  for (const AreaEntry& area : config.areas) {
    // An area without a format or a path has no messagebase whose directory could be missing.
    if (!area.format || !area.path[0]) continue;
    const std::string parent = parent_of(area.path);
    // "/msg/%a" has the plain parent "/msg" and is checked; "/%l/msgs" has the parent "/%l", which
    // names no real directory yet.
    if (parent.find('%') != std::string::npos) continue;
    if (!is_directory(parent))
      out.add(str_printf("Area %s: directory \"%s\" above its path \"%s\" does not exist", area.tag, parent.c_str(),
                         area.path));
  }
}

// The test for a regular file is needed because execute permission on a directory means that it
// may be searched, not run.
bool is_executable_file(const std::string& path) {
  DirInfo info;
  return platform().stat_path(path, info, true) == 0 && info.is_regular &&
         platform().access_path(path, ACCESS_EXECUTE) == 0;
}

void check_packers(Warnings& out, const Config& config) {
  for (const PackerEntry& packer : config.packers) {
    for (const char* command : {packer.pack_command, packer.unpack_command}) {
      bool found = false;
      const std::string program = command_program(command, found);
      // An empty program means the command could not be judged, so nothing is told. When both
      // commands of a packer miss the same program the two texts are equal and the collector keeps
      // one.
      if (!program.empty() && !found)
        out.add(str_printf("PACKER %s: program \"%s\" is not found on PATH", packer.name, program.c_str()));
    }
  }
}

// First gathers the nodes that areas and area lists point to, then judges each node against these
// sets. They hold the addresses of the entries, so it is the entry that counts, not an equal node
// address.
void check_nodes(Warnings& out, const Config& config) {
  std::unordered_set<const NodeEntry*> linked;
  for (const AreaEntry& area : config.areas) {
    if (area.kind == AREA_NETMAIL) continue;  // its links are import addresses, not nodes
    for (const AreaLink& link : area.links) linked.insert(link.node);
  }
  std::unordered_set<const NodeEntry*> uplinks;
  for (const AreaListEntry& list : config.area_lists) uplinks.insert(list.node);
  std::unordered_map<std::uint64_t, const NodeEntry*> first;
  for (const NodeEntry& node : config.nodes) {
    const std::string addr = node_to_string(node.address);
    // Packs the address into one number, 16 bits a part: 2:280/5.1 becomes 2<<48 | 280<<32 | 5<<16
    // | 1. Zone 0 is a key of its own here, not a wildcard.
    const std::uint64_t key = std::uint64_t{node.address.zone} << 48 | std::uint64_t{node.address.net} << 32 |
                              std::uint64_t{node.address.node} << 16 | node.address.point;
    // For a known key emplace changes nothing and returns the earlier entry, whose line goes into
    // the text. The later entry then skips the other checks.
    if (const auto [it, fresh] = first.emplace(key, &node); !fresh) {
      out.add(str_printf("Node %s is defined twice (lines %ld and %ld); only the first is used", addr.c_str(),
                         it->second->config_line, node.config_line));
      continue;
    }
    if (node.packet_password_cut)
      out.add(
          str_printf("Node %s: its packet password is longer than the 8 characters a packet holds, so the "
                     "packets it sends are refused",
                     addr.c_str()));
    // AreaFix takes both a password on the node and at least one configured name.
    const bool has_areafix = node.areafix_password[0] && !config.areafix_names.empty();
    // An uplink that areas are added from, or that takes forwarded requests, is linked by the run itself.
    if (!linked.count(&node) && !has_areafix && !(node.flags & NODE_AUTOADD) && !uplinks.count(&node))
      out.add(str_printf("Node %s is linked to no area and has no AreaFix", addr.c_str()));
    bool routed = false;
    for (const RouteEntry& route : config.routes) {
      // Regions and hubs are known only once the nodelist is open; such a route may well match.
      if (pattern_needs_nodelist(route.pattern) || pattern_match(route.pattern, node.address)) {
        routed = true;
        break;
      }
    }
    if (!routed)
      out.add(
          str_printf("Node %s has no ROUTE: AreaFix replies, bounces and lists for it cannot be sent", addr.c_str()));
  }
}

}  // namespace

// Takes the word up to the first blank or shell operator: "packit;rm %a" gives "packit". Whenever
// the result is empty, found is false.
std::string command_program(const std::string& command, bool& found) {
  found = false;
  const std::size_t start = command.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  const std::size_t end = command.find_first_of(" \t;|&<>()", start);
  const std::string word = command.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Quotes, expansions and assignments are the shell's business; builtins are not files.
  if (word.empty() || word.find_first_of("'\"$%=`\\*?") != std::string::npos) return {};
  static const char* const BUILTINS[] = {"cd", "exec", "exit",  "command", "echo",   "eval",  "kill",   "test", "[",
                                         ":",  "true", "false", "set",     "export", "umask", "ulimit", "if",   "for"};
  for (const char* b : BUILTINS) {
    if (word == b) return {};
  }
  // A word with a slash is a path already and, as in a shell, is not searched for on PATH.
  if (word.find('/') != std::string::npos) {
    found = is_executable_file(word);
    return word;
  }
  const char* path_env = platform().get_env("PATH");
  const std::string path = path_env ? path_env : "/usr/bin:/bin";
  // The bound includes the size so that an empty last entry counts: for "/bin:" the second round
  // starts at 5, the size, and looks in ".". An empty PATH gives one such round.
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t colon = path.find(':', from);
    if (colon == std::string::npos) colon = path.size();
    const std::string dir = colon == from ? "." : path.substr(from, colon - from);
    if (is_executable_file(path_join(dir, word))) {
      found = true;
      break;
    }
    from = colon + 1;
  }
  return word;
}

std::vector<std::string> config_warnings(const Config& config) {
  Warnings out;
  check_files(out, config);
  check_directories(out, config);
  check_area_paths(out, config);
  check_packers(out, config);
  check_nodes(out, config);
  return out.take();
}

}  // namespace tw
