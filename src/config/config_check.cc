#include "config/config_check.h"

#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace tw {
namespace {

constexpr std::size_t MESSAGE_MAX = 511;

int fail(std::string& message, std::string text) {
  if (text.size() > MESSAGE_MAX) text.resize(MESSAGE_MAX);
  message = std::move(text);
  return 0;
}

// Without a nodelist nothing can answer which region or hub a node belongs to.
int check_patterns(Config& config, std::string& message) {
  if (config.nodelist_format) return 1;
  auto refuse = [&](const std::string& text) {
    return fail(message, str_printf("Nodelist needed for pattern \"%s\"", text.c_str()));
  };
  for (const PatternEntry& p : config.file_attach_patterns) {
    if (pattern_needs_nodelist(p.pattern)) return refuse(pattern_format(p.pattern));
  }
  for (const PatternEntry& p : config.bounce_patterns) {
    if (pattern_needs_nodelist(p.pattern)) return refuse(pattern_format(p.pattern));
  }
  for (const RouteEntry& r : config.routes) {
    if (pattern_needs_nodelist(r.pattern)) return refuse(pattern_format(r.pattern));
    if (pattern_needs_nodelist(r.via)) return refuse(pattern_format_dest(r.via));
  }
  for (const ChangeEntry& c : config.changes) {
    if (pattern_needs_nodelist(c.pattern)) return refuse(pattern_format(c.pattern));
  }
  for (const RemapNodeEntry& r : config.remap_nodes) {
    if (pattern_needs_nodelist(r.pattern)) return refuse(pattern_format(r.pattern));
    if (pattern_needs_nodelist(r.dest)) return refuse(pattern_format_dest(r.dest));
  }
  return 1;
}

}  // namespace

// Default areas are templates: their path may name what a later area uses, but not the other way round. Indexed
// by path, so thousands of areas stay cheap.
int config_check_paths(Config& config, std::string& message) {
  std::vector<const AreaEntry*> stored;
  std::unordered_map<std::string, std::vector<std::size_t>> by_path;
  for (const AreaEntry& area : config.areas) {
    if (!area.format) continue;
    by_path[str_lower(area.path)].push_back(stored.size());
    stored.push_back(&area);
  }
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i]->kind == AREA_DEFAULT) continue;
    const std::vector<std::size_t>& same = by_path[str_lower(stored[i]->path)];
    for (const std::size_t j : same) {
      if (j > i) {
        return fail(message, str_printf("The areas %s and %s both have the same path", stored[i]->tag, stored[j]->tag));
      }
    }
  }
  return 1;
}

int config_check(Config& config, std::string& message) {
  if (!config.temp_dir[0]) copy_bounded(config.temp_dir, config.inbound);
  if (!config.create_pkt_dir[0]) copy_bounded(config.create_pkt_dir, config.outbound);
  if (!config.packet_dir[0]) copy_bounded(config.packet_dir, config.outbound);

  if (config.akas.empty()) return fail(message, "No AKAs configured");
  // An empty directory would list the current directory and delete names relative to it.
  if (!config.inbound[0]) return fail(message, "No INBOUND directory configured");
  if (!config.outbound[0]) return fail(message, "No OUTBOUND directory configured");
  // A smaller ring could not hold even a few keys.
  if (config.dupe_mode != DUPE_IGNORE && config.dupe_buffer_size < 1024)
    return fail(message, str_printf("Dupe buffer of %lld bytes is too small (1 KB at least)",
                                    static_cast<long long>(config.dupe_buffer_size)));
  if (!check_patterns(config, message)) return 0;
  return config_check_paths(config, message);
}

}  // namespace tw
