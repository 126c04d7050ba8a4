#include "config/config.h"

#include <new>

#include "base/text.h"

namespace tw {

Config g_cfg;

namespace {

std::uint64_t node_key(const NodeAddr& a) { return std::uint64_t{a.net} << 32 | std::uint64_t{a.node} << 16 | a.point; }

// Adds the elements appended since the last lookup: the last (size - seen) of the list.
template <class T, class Key>
void catch_up(List<T>& list, std::size_t& seen, std::unordered_map<Key, std::vector<T*>>& index,
              Key (*key_of)(const T&)) {
  if (seen > list.size()) {
    index.clear();
    seen = 0;
  }
  if (seen == list.size()) return;
  auto it = list.end();
  for (std::size_t n = list.size() - seen; n > 0; --n) --it;
  for (; it != list.end(); ++it) index[key_of(*it)].push_back(&*it);
  seen = list.size();
}

std::string area_key(const AreaEntry& area) { return str_lower(area.tag); }
std::uint64_t node_entry_key(const NodeEntry& node) { return node_key(node.address); }

bool area_matches(const AreaEntry& area, const char* tag) {
  return area.kind != AREA_REMOVED && str_ieq(area.tag, tag);
}

}  // namespace

const char* flavour_name(unsigned flavour) {
  static const char* const names[] = {"Echomail", "Hold", "Normal", "Direct", "Crash"};
  return flavour < 5 ? names[flavour] : "Unknown";
}

void config_init(Config& config) {
  config_free(config);
  config.changed = 0;
  copy_bounded(config.config_path, "");
  copy_bounded(config.sysop, "Sysop");
  copy_bounded(config.inbound, "");
  copy_bounded(config.outbound, "");
  copy_bounded(config.temp_dir, "");
  copy_bounded(config.create_pkt_dir, "");
  copy_bounded(config.packet_dir, "");
  copy_bounded(config.log_file, "");
  copy_bounded(config.stats_file, "");
  copy_bounded(config.dupe_file, "");
  config.log_level = 3;
  config.dupe_buffer_size = 200 * 1024;
  config.max_pkt_size = 0;
  config.max_bundle_size = 0;
  copy_bounded(config.areafix_help, "");
  copy_bounded(config.nodelist_path, "");
  config.nodelist_format = nullptr;
  config.areafix_max_lines = 0;
  for (auto& name : config.group_names) copy_bounded(name, "");
  config.switches = 0;
  config.dupe_mode = DUPE_IGNORE;
  config.loop_mode = LOOP_IGNORE;
  config.default_zone = 2;
  config.msg_switches = 0;
  config.jam_max_open = 0;
  config.jam_switches = 0;
  config.file_size = -1;
  config.file_fingerprint = 0;
}

void config_free(Config& config) {
  config.index.clear();
  // Areas and lists that refer to nodes and AKAs go first.
  config.areas.clear();
  config.area_lists.clear();
  config.routes.clear();
  config.nodes.clear();
  config.akas.clear();
  config.packers.clear();
  config.file_attach_patterns.clear();
  config.bounce_patterns.clear();
  config.changes.clear();
  config.remaps.clear();
  config.remap_nodes.clear();
  config.robot_names.clear();
  config.areafix_names.clear();
}

AreaEntry* config_find_area(Config& config, const char* tag) {
  try {
    catch_up(config.areas, config.index.areas_seen, config.index.areas, area_key);
    const auto it = config.index.areas.find(str_lower(tag));
    if (it != config.index.areas.end()) {
      for (AreaEntry* area : it->second) {
        if (area_matches(*area, tag)) return area;
      }
    }
  } catch (const std::bad_alloc&) {
    config.index.clear();
  }
  // Not indexed under this tag: an area whose tag was set after it was indexed is still found.
  for (AreaEntry& area : config.areas) {
    if (area_matches(area, tag)) return &area;
  }
  return nullptr;
}

const std::vector<AreaEntry*>& config_netmail_areas(Config& config) {
  ConfigIndex& index = config.index;
  if (index.netmail_seen > config.areas.size()) {
    index.netmail_areas.clear();
    index.netmail_seen = 0;
  }
  if (index.netmail_seen < config.areas.size()) {
    auto it = config.areas.end();
    for (std::size_t n = config.areas.size() - index.netmail_seen; n > 0; --n) --it;
    for (; it != config.areas.end(); ++it) {
      if (it->kind == AREA_NETMAIL) index.netmail_areas.push_back(&*it);
    }
    index.netmail_seen = config.areas.size();
  }
  return index.netmail_areas;
}

NodeEntry* config_find_node(Config& config, const NodeAddr& address) {
  try {
    catch_up(config.nodes, config.index.nodes_seen, config.index.nodes, node_entry_key);
    const auto it = config.index.nodes.find(node_key(address));
    if (it != config.index.nodes.end()) {
      for (NodeEntry* node : it->second) {
        if (node_compare(node->address, address) == 0) return node;
      }
    }
  } catch (const std::bad_alloc&) {
    config.index.clear();
  }
  for (NodeEntry& node : config.nodes) {
    if (node_compare(node.address, address) == 0) return &node;
  }
  return nullptr;
}

AkaEntry* config_find_aka(Config& config, const NodeAddr& address) {
  for (AkaEntry& aka : config.akas) {
    if (node_compare(aka.address, address) == 0) return &aka;
  }
  return nullptr;
}

PackerEntry* config_find_packer(Config& config, const char* name) {
  for (PackerEntry& packer : config.packers) {
    if (str_ieq(packer.name, name)) return &packer;
  }
  return nullptr;
}

}  // namespace tw
