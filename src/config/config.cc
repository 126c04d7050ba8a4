#include "config/config.h"

#include <new>

#include "base/log.h"
#include "base/text.h"

namespace tw {

Config g_cfg;

namespace {

// The logger filters by the one configuration's LOGLEVEL from the start, as the configuration is set.
[[maybe_unused]] const bool g_log_level_bound = (log_set_level_source(&g_cfg.log_level), true);

std::uint64_t node_key(const NodeAddr& a) { return std::uint64_t{a.net} << 32 | std::uint64_t{a.node} << 16 | a.point; }

// Brings one part of the index, held in container, up to its list: nothing when nothing changed, the elements
// appended since the last look when only that happened, else everything again. add takes one element.
template <class T, class Container, class Add>
void catch_up(List<T>& list, ConfigIndex::Part& part, std::uint64_t key_changes, Container& container, Add add) {
  if (part.generation != list.generation() || part.keys != key_changes || part.seen > list.size()) {
    container.clear();
    part = ConfigIndex::Part{0, list.generation(), key_changes};
  }
  if (part.seen == list.size()) return;
  auto it = list.end();
  for (std::size_t n = list.size() - part.seen; n > 0; --n) --it;
  for (; it != list.end(); ++it) add(*it);
  part.seen = list.size();
}

void index_areas(Config& config) {
  ConfigIndex& index = config.index;
  catch_up(config.areas, index.areas_part, index.tag_changes, index.areas,
           [&](AreaEntry& area) { index.areas[area.tag].push_back(&area); });
}

void index_nodes(Config& config) {
  ConfigIndex& index = config.index;
  catch_up(config.nodes, index.nodes_part, index.address_changes, index.nodes,
           [&](NodeEntry& node) { index.nodes[node_key(node.address)].push_back(&node); });
}

// The nodes under the net, node and point of address, in list order; nothing when there are none.
const std::vector<NodeEntry*>* nodes_at(Config& config, const NodeAddr& address) {
  index_nodes(config);
  const auto it = config.index.nodes.find(node_key(address));
  return it == config.index.nodes.end() ? nullptr : &it->second;
}

bool area_matches(const AreaEntry& area, const char* tag) {
  return area.kind != AREA_REMOVED && str_ieq(area.tag, tag);
}

}  // namespace

std::size_t TagHash::operator()(std::string_view tag) const {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : tag) h = (h ^ ascii_lower(static_cast<unsigned char>(c))) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

bool TagEqual::operator()(std::string_view a, std::string_view b) const { return str_ieq(a, b); }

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
    index_areas(config);
    const auto it = config.index.areas.find(std::string_view(tag));
    if (it == config.index.areas.end()) return nullptr;
    for (AreaEntry* area : it->second) {
      if (area_matches(*area, tag)) return area;
    }
    return nullptr;
  } catch (const std::bad_alloc&) {
    config.index.clear();
  }
  // Without memory for the index the list itself still answers.
  for (AreaEntry& area : config.areas) {
    if (area_matches(area, tag)) return &area;
  }
  return nullptr;
}

const std::vector<AreaEntry*>& config_netmail_areas(Config& config) {
  ConfigIndex& index = config.index;
  try {
    // A netmail area stays one: kinds change only from echomail to removed.
    catch_up(config.areas, index.netmail_part, 0, index.netmail_areas, [&](AreaEntry& area) {
      if (area.kind == AREA_NETMAIL) index.netmail_areas.push_back(&area);
    });
  } catch (const std::bad_alloc&) {
    // Half built: the next call starts again; the caller's handler sets the out-of-memory flag.
    index.netmail_areas.clear();
    index.netmail_part = ConfigIndex::Part{};
    throw;
  }
  return index.netmail_areas;
}

NodeEntry* config_find_node(Config& config, const NodeAddr& address) {
  try {
    const std::vector<NodeEntry*>* nodes = nodes_at(config, address);
    if (!nodes) return nullptr;
    for (NodeEntry* node : *nodes) {
      if (node_compare(node->address, address) == 0) return node;
    }
    return nullptr;
  } catch (const std::bad_alloc&) {
    config.index.clear();
  }
  for (NodeEntry& node : config.nodes) {
    if (node_compare(node.address, address) == 0) return &node;
  }
  return nullptr;
}

NodeEntry* config_find_node_exact(Config& config, const NodeAddr& address) {
  auto same = [&](const NodeEntry& node) {
    return node.address.zone == address.zone && node_equal(node.address, address);
  };
  try {
    const std::vector<NodeEntry*>* nodes = nodes_at(config, address);
    if (!nodes) return nullptr;
    for (NodeEntry* node : *nodes) {
      if (same(*node)) return node;
    }
    return nullptr;
  } catch (const std::bad_alloc&) {
    config.index.clear();
  }
  for (NodeEntry& node : config.nodes) {
    if (same(node)) return &node;
  }
  return nullptr;
}

// The element just appended is not in the index yet, whatever its key: the reader names each new element
// without making the index start again. Any other element is rebuilt under its new key.
void config_set_area_tag(Config& config, AreaEntry& area, std::string_view tag) {
  copy_bounded(area.tag, tag);
  if (&area != config.areas.last() || config.index.areas_part.seen >= config.areas.size()) ++config.index.tag_changes;
}

void config_set_node_address(Config& config, NodeEntry& node, const NodeAddr& address) {
  node.address = address;
  if (&node != config.nodes.last() || config.index.nodes_part.seen >= config.nodes.size())
    ++config.index.address_changes;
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
