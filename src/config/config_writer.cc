#include "config/config_writer.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/buf_file.h"
#include "base/files.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config_check.h"
#include "config/config_reader.h"
#include "config/formats.h"
#include "config/tokens.h"

namespace tw {
namespace {

constexpr std::size_t MESSAGE_MAX = 255;
constexpr std::size_t PER_LINE = 10;  // addresses on one EXPORT, IMPORT or BANNED line

const char* const NODE_STATEMENTS[] = {"DEFAULTGROUP", "REMOTESYSOP", "REMOTEAF", "AREAFIXINFO", "NODE"};
const char* const AREA_STATEMENTS[] = {"IGNORESEENBY", "IGNOREDUPES", "DEFREADONLY", "MANDATORY",   "UNCONFIRMED",
                                       "KEEPNUM",      "KEEPDAYS",    "GROUP",       "DESCRIPTION", "BANNED",
                                       "EXPORT",       "IMPORT",      "AREA",        "NETMAIL",     "LOCALAREA"};

template <std::size_t N>
bool one_of(const char* const (&table)[N], const char* keyword) {
  return std::any_of(std::begin(table), std::end(table), [&](const char* word) { return str_ieq(word, keyword); });
}

bool starts_area(const char* keyword) {
  return str_ieq(keyword, "AREA") || str_ieq(keyword, "NETMAIL") || str_ieq(keyword, "LOCALAREA");
}

// Always with the point, so a point 0 is written as .0.
std::string address_text(const NodeAddr& a) { return str_printf("%u:%u/%u.%u", a.zone, a.net, a.node, a.point); }

// Generated lines; false when a text of the element cannot stand on a configuration line.
struct Block {
  std::string text;
  bool ok = true;
  void quoted(std::string_view value) {
    if (!append_quoted(text, value)) ok = false;
  }
};

void node_block(const NodeEntry& node, Block& b) {
  b.text += "NODE " + address_text(node.address) + " ";
  b.quoted(node.packer ? node.packer->name : "");
  b.text += " ";
  b.quoted(node.packet_password);
  const struct {
    std::uint32_t bit;
    const char* word;
  } flags[] = {{NODE_PASSIVE, " PASSIVE"},         {NODE_NOTIFY, " NOTIFY"},         {NODE_NOSEENBY, " NOSEENBY"},
               {NODE_TINYSEENBY, " TINYSEENBY"},   {NODE_FORWARDREQ, " FORWARDREQ"}, {NODE_PACKNETMAIL, " PACKNETMAIL"},
               {NODE_SENDAREAFIX, " SENDAREAFIX"}, {NODE_SENDTEXT, " SENDTEXT"},     {NODE_AUTOADD, " AUTOADD"}};
  for (const auto& f : flags) {
    if (node.flags & f.bit) b.text += f.word;
  }
  if (node.flavour == FLAVOUR_CRASH) b.text += " CRASH";
  if (node.flavour == FLAVOUR_DIRECT) b.text += " DIRECT";
  if (node.flavour == FLAVOUR_HOLD) b.text += " HOLD";
  b.text += "\n";
  if (node.areafix_password[0] || node.access_groups[0] || node.readonly_groups[0] || node.autolink_groups[0]) {
    b.text += "AREAFIXINFO ";
    for (const char* value : {node.areafix_password, node.access_groups, node.readonly_groups, node.autolink_groups}) {
      b.quoted(value);
      b.text += " ";
    }
    b.text += "\n";
  }
  // A password without a name is kept too: the reader takes both or neither.
  if (node.remote_areafix_name[0] || node.remote_areafix_password[0]) {
    b.text += "REMOTEAF ";
    b.quoted(node.remote_areafix_name);
    b.text += " ";
    b.quoted(node.remote_areafix_password);
    b.text += "\n";
  }
  if (node.remote_sysop[0]) {
    b.text += "REMOTESYSOP ";
    b.quoted(node.remote_sysop);
    b.text += "\n";
  }
  if (node.default_group) b.text += str_printf("DEFAULTGROUP %c\n", node.default_group);
}

// Ten addresses to a line: "<keyword> a b c ...".
template <class T, class F>
void address_lines(const char* keyword, const List<T>& list, F&& text_of, std::string& out) {
  std::size_t on_line = 0;
  for (const T& item : list) {
    if (on_line == 0) out += keyword;
    out += ' ';
    out += text_of(item);
    if (++on_line == PER_LINE) {
      out += "\n";
      on_line = 0;
    }
  }
  if (on_line) out += "\n";
}

void area_block(const AreaEntry& area, Block& b) {
  b.text += area.kind == AREA_NETMAIL ? "NETMAIL " : area.kind == AREA_LOCAL ? "LOCALAREA " : "AREA ";
  b.quoted(area.tag);
  b.text += ' ';
  b.text += address_text(area.aka ? area.aka->address : NodeAddr{});
  if (area.format) {
    b.text += " ";
    b.text += messagebase_format_name(*area.format);
    b.text += " ";
    b.quoted(area.path);
  }
  b.text += "\n";
  if (area.kind == AREA_NETMAIL) {
    address_lines(
        "IMPORT", area.links, [](const AreaLink& l) { return address_text(l.address); }, b.text);
  } else if (area.kind == AREA_ECHOMAIL || area.kind == AREA_DEFAULT) {
    address_lines(
        "EXPORT", area.links,
        [](const AreaLink& l) {
          std::string text;
          if (l.mode & LINK_READONLY) text += '!';
          if (l.mode & LINK_WRITEONLY) text += '@';
          if (l.mode & LINK_FEED) text += '%';
          return text + address_text(l.node ? l.node->address : NodeAddr{});
        },
        b.text);
  }
  address_lines(
      "BANNED", area.banned, [](const BannedLink& l) { return address_text(l.node ? l.node->address : NodeAddr{}); },
      b.text);
  if (area.description[0]) {
    b.text += "DESCRIPTION ";
    b.quoted(area.description);
    b.text += "\n";
  }
  if (area.group) b.text += str_printf("GROUP %c\n", area.group);
  if (area.keep_num) b.text += str_printf("KEEPNUM %ld\n", static_cast<long>(area.keep_num));
  if (area.keep_days) b.text += str_printf("KEEPDAYS %ld\n", static_cast<long>(area.keep_days));
  const struct {
    std::uint8_t bit;
    const char* word;
  } flags[] = {{AREA_UNCONFIRMED, "UNCONFIRMED\n"},
               {AREA_MANDATORY, "MANDATORY\n"},
               {AREA_DEFREADONLY, "DEFREADONLY\n"},
               {AREA_IGNOREDUPES, "IGNOREDUPES\n"},
               {AREA_IGNORESEENBY, "IGNORESEENBY\n"}};
  for (const auto& f : flags) {
    if (area.flags & f.bit) b.text += f.word;
  }
}

// The reader wants every node that an area links or bans defined above the area's EXPORT and BANNED lines,
// which the writer puts right below the area's line. True when all of them stand above line.
bool nodes_above(const AreaEntry& area, long line) {
  auto above = [&](const NodeEntry* node) { return node && node->config_line > 0 && node->config_line < line; };
  if (area.kind == AREA_ECHOMAIL || area.kind == AREA_DEFAULT) {
    for (const AreaLink& l : area.links) {
      if (!above(l.node)) return false;
    }
  }
  for (const BannedLink& l : area.banned) {
    if (!above(l.node)) return false;
  }
  return true;
}

// The new text, with the offsets at which the statement of every node and area begins.
struct Rewrite {
  std::string text;
  std::vector<std::pair<AreaEntry*, std::size_t>> areas;
  std::vector<std::pair<NodeEntry*, std::size_t>> nodes;
  std::vector<AreaEntry*> written_areas;
  std::vector<NodeEntry*> written_nodes;
  std::string bad_element;  // set when an element's text cannot be written

  void end_line() {
    if (!text.empty() && text.back() != '\n') text += '\n';
  }
  bool put_area(AreaEntry& area) {
    Block b;
    area_block(area, b);
    if (!b.ok) {
      bad_element = str_printf("area %s", area.tag);
      return false;
    }
    areas.emplace_back(&area, text.size());
    written_areas.push_back(&area);
    text += b.text;
    return true;
  }
  bool put_node(NodeEntry& node) {
    Block b;
    node_block(node, b);
    if (!b.ok) {
      bad_element = "node " + node_to_string(node.address);
      return false;
    }
    nodes.emplace_back(&node, text.size());
    written_nodes.push_back(&node);
    text += b.text;
    return true;
  }
};

bool rewrite(Config& config, std::string_view original, Rewrite& out) {
  std::unordered_map<long, AreaEntry*> area_at;
  std::unordered_map<long, NodeEntry*> node_at;
  for (AreaEntry& area : config.areas) {
    if (area.config_line > 0) area_at[area.config_line] = &area;
  }
  for (NodeEntry& node : config.nodes) {
    if (node.config_line > 0) node_at[node.config_line] = &node;
  }
  const std::vector<ConfigLine> lines = split_config_lines(original);
  // The line numbers that begin an area, so that each area's block is known to end before the next one.
  std::vector<long> area_starts;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::size_t pos = 0;
    char keyword[30];
    if (next_token(keyword, lines[i].text, pos) != 0 && starts_area(keyword))
      area_starts.push_back(static_cast<long>(i) + 1);
  }
  auto block_end = [&](long line) {
    const auto next = std::upper_bound(area_starts.begin(), area_starts.end(), line);
    return next == area_starts.end() ? static_cast<long>(lines.size()) + 1 : *next;
  };
  std::unordered_set<const AreaEntry*> placed;
  // An area whose links are defined by NODE lines inside its own block (between its AREA and EXPORT lines) is
  // written at the end of that block, below them, so that the areas keep their order.
  AreaEntry* pending = nullptr;
  // Before the next area with an empty line after it, as a block written in place; at the end of the file
  // after an empty line, as an appended one.
  auto put_pending = [&](bool at_end) {
    if (!pending) return true;
    out.end_line();
    if (at_end) out.text += "\n";
    if (!out.put_area(*pending)) return false;
    if (!at_end) out.text += "\n";
    placed.insert(pending);
    pending = nullptr;
    return true;
  };
  bool drop_area = false, drop_node = false;
  // Blank lines go with a dropped block only until the next line that is kept, so the blank lines of
  // unrelated parts of the file stay as they are.
  bool quiet_area = false, quiet_node = false;
  long line_no = 0;
  for (const ConfigLine& line : lines) {
    ++line_no;
    std::size_t pos = 0;
    char keyword[30];  // as the reader takes it
    // Only a line with no keyword at all is blank; one whose keyword is a quoted "" holds text and is kept.
    const bool blank = next_token(keyword, line.text, pos) == 0;
    AreaEntry* area = nullptr;
    NodeEntry* node = nullptr;
    if (!blank && starts_area(keyword)) {
      if (!put_pending(false)) return false;
      drop_area = false;
      const auto it = area_at.find(line_no);
      area = it == area_at.end() || it->second->kind == AREA_REMOVED ? nullptr : it->second;
      if (!area) {
        drop_area = quiet_area = true;  // removed during the run
      } else if (area->dirty) {
        drop_area = quiet_area = true;
        if (nodes_above(*area, line_no)) {
          out.end_line();
          if (!out.put_area(*area)) return false;
          out.text += "\n";
          placed.insert(area);
        } else if (nodes_above(*area, block_end(line_no))) {
          pending = area;
        }
      }
    } else if (str_ieq(keyword, "NODE")) {
      drop_node = false;
      const auto it = node_at.find(line_no);
      node = it == node_at.end() ? nullptr : it->second;
      if (node && node->dirty) {
        drop_node = quiet_node = true;
        out.end_line();
        if (!out.put_node(*node)) return false;
        out.text += "\n";
      }
    }
    if (blank ? (drop_area && quiet_area) || (drop_node && quiet_node)
              : (drop_area && one_of(AREA_STATEMENTS, keyword)) || (drop_node && one_of(NODE_STATEMENTS, keyword)))
      continue;
    quiet_area = quiet_node = false;
    if (area) out.areas.emplace_back(area, out.text.size());
    if (node) out.nodes.emplace_back(node, out.text.size());
    out.text.append(original.substr(line.begin, line.end - line.begin));
  }
  if (!put_pending(true)) return false;
  for (AreaEntry& area : config.areas) {
    if (!area.dirty || area.kind == AREA_REMOVED || placed.count(&area)) continue;
    out.end_line();
    out.text += "\n";
    if (!out.put_area(area)) return false;
  }
  return true;
}

// Creates path new and private (no stale file, no link followed), writes data, puts it on disk and gives it
// the mode. 1, or 0 with the OS code in err and no file left behind.
int write_new_file(const std::string& path, std::string_view data, unsigned mode, int& err) {
  platform().remove_file(path);
  BufFilePtr file = bf_open(path, FILE_MODE_CREATE_PRIVATE);
  if (!file) {
    err = last_os_error();
    return 0;
  }
  bool ok = bf_write(*file, data.data(), data.size()) && bf_sync(*file);
  if (!ok) err = file->error_code;
  if (!bf_close_checked(std::move(file)) && ok) {
    ok = false;
    err = last_os_error();
  }
  if (!ok) {
    platform().remove_file(path);
    return 0;
  }
  platform().change_mode(path, mode);  // a failure leaves it private, which is safe
  return 1;
}

std::string fitted(std::string text) {
  if (text.size() > MESSAGE_MAX) text.resize(MESSAGE_MAX);
  return text;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// New line numbers for every statement recorded by offset.
template <class T>
void renumber(const std::vector<ConfigLine>& lines, const std::vector<std::pair<T*, std::size_t>>& at) {
  for (const auto& [entry, offset] : at) {
    const auto it = std::upper_bound(lines.begin(), lines.end(), offset,
                                     [](std::size_t off, const ConfigLine& l) { return off < l.begin; });
    entry->config_line = static_cast<long>(it - lines.begin());
  }
}

}  // namespace

int config_write(Config& config, std::string& message) {
  const std::string path = config.config_path;
  const std::string tmp = path + ".tmp";
  const std::string bak = path + ".bak";
  try {
    std::string original;
    if (!config_load_file(path, original)) {
      message = fitted(str_printf("Unable to read file %s (error: %s)", path.c_str(), os_error_text(last_os_error())));
      return 0;
    }
    // Block positions are those of the file as read; an edit in between would move them.
    if (static_cast<std::int64_t>(original.size()) != config.file_size ||
        config_fingerprint(original) != config.file_fingerprint) {
      message = fitted(str_printf("Config file %s was changed during the run, not updating it", path.c_str()));
      return 0;
    }
    Rewrite out;
    if (!rewrite(config, original, out)) {
      message = fitted(str_printf("Unable to update config file %s: a text of %s holds a line break", path.c_str(),
                                  out.bad_element.c_str()));
      return 0;
    }
    {
      Config check;
      config_init(check);
      int code = 0;
      long line = 0;
      std::string why;
      if (!config_read_text(out.text, check, code, line, why)) {
        message = fitted(str_printf("Not updating config file %s: the new text would be refused (line %ld: %s)",
                                    path.c_str(), line, why.c_str()));
        return 0;
      }
      if (!config_check_paths(check, why)) {
        message = fitted(
            str_printf("Not updating config file %s: the new text would be refused (%s)", path.c_str(), why.c_str()));
        return 0;
      }
    }
    const std::vector<ConfigLine> lines = split_config_lines(out.text);
    DirInfo info;
    const unsigned mode = platform().stat_path(path, info, true) == 0 ? (info.mode & 07777) : 0600;
    int err = 0;
    if (!write_new_file(tmp, out.text, mode, err)) {
      message = fitted(str_printf("Unable to write to config file %s (error: %s)", tmp.c_str(), os_error_text(err)));
      return 0;
    }
    if (!write_new_file(bak, original, mode, err)) {
      platform().remove_file(tmp);
      message = fitted(str_printf("Unable to write to config file %s (error: %s)", bak.c_str(), os_error_text(err)));
      return 0;
    }
    // One rename: at no moment is there no configuration file.
    if (platform().rename_file(tmp, path) != 0) {
      err = last_os_error();
      platform().remove_file(tmp);
      message = fitted(str_printf("Unable to replace config file %s (error: %s)", path.c_str(), os_error_text(err)));
      return 0;
    }
    platform().sync_fs(directory_of(path));

    for (AreaEntry& area : config.areas) area.config_line = 0;
    renumber(lines, out.areas);
    renumber(lines, out.nodes);
    for (AreaEntry* area : out.written_areas) area->dirty = 0;
    for (NodeEntry* node : out.written_nodes) node->dirty = 0;
    config.file_size = static_cast<std::int64_t>(out.text.size());
    config.file_fingerprint = config_fingerprint(out.text);
    config.changed = 0;
    return 1;
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    platform().remove_file(tmp);
    message = fitted(str_printf("Unable to update config file %s: out of memory", path.c_str()));
    return 0;
  }
}

}  // namespace tw
