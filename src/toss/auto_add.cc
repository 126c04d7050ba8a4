/*
 * Builds an area entry in a local variable and appends it to g_cfg.areas once it is complete. A
 * template chosen by the origin node's default group supplies the path pattern, format, limits and
 * first links. The pattern is expanded with the file-safe tag and then made unique among the
 * configured paths. Descriptions, flags and links are settled in that order, because the later
 * steps overwrite or test what the earlier ones set.
 */
#include "toss/auto_add.h"

#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "base/area_list_file.h"
#include "base/buf_file.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/run_state.h"
#include "base/text.h"
#include "platform/platform.h"

namespace tw {
namespace {

// The longest path the field holds with its terminating zero, so a path built here is cut before
// copy_bounded sees it.
constexpr std::size_t PATH_CAPACITY = sizeof(AreaEntry::path) - 1;

// The first DEFAULT_<groups> area naming the group, else the DEFAULT area.
const AreaEntry* find_template(const NodeEntry* node) {
  if (node && node->default_group) {
    for (const AreaEntry& area : g_cfg.areas) {
      if (area.kind == AREA_REMOVED || !str_istarts_with(area.tag, "DEFAULT_")) continue;
      // Skips the eight characters of "DEFAULT_" and searches at most 49 after them. The prefix is
      // matched without regard to case but the group letter exactly: "DEFAULT_CD" serves 'C' and
      // 'D', not 'd'.
      const std::string_view groups = std::string_view(area.tag + 8).substr(0, 49);
      if (groups.find(node->default_group) != std::string_view::npos) return &area;
    }
  }
  for (const AreaEntry& area : g_cfg.areas) {
    if (area.kind != AREA_REMOVED && str_ieq(area.tag, "DEFAULT")) return &area;
  }
  return nullptr;
}

// "%8": names made within one run differ even when made in the same second.
struct UniqueNumbers {
  bool started = false;
  std::uint32_t last = 0;
};
std::uint32_t next_unique_number() {
  UniqueNumbers& n = run_state().part<UniqueNumbers>();
  // The clock is read for the first number only; later ones count up from it, so a run that starts
  // at second N hands out N, N+1, N+2 however fast it asks.
  n.last = n.started ? n.last + 1 : static_cast<std::uint32_t>(platform().now());
  n.started = true;
  return n.last;
}

std::string expand_path(const char* pattern, const std::string& safe_tag) {
  std::string out;
  for (const char* p = pattern; *p && out.size() < PATH_CAPACITY; ++p) {
    // Placeholder letters match in either case. A "%" at the end of the pattern reads the
    // terminating zero as its next character, matches nothing and is copied as it stands.
    const char next = p[0] == '%' ? static_cast<char>(ascii_lower(static_cast<unsigned char>(p[1]))) : 0;
    if (next == 'a') {
      out += safe_tag;
    } else if (next == 'l') {
      out += str_lower(safe_tag);
    } else if (next == '8') {
      out += str_printf("%08lx", static_cast<unsigned long>(next_unique_number()));
    } else {
      out += *p;
      continue;
    }
    // Steps over the placeholder's letter; the loop itself steps over the "%".
    ++p;
  }
  // The loop checks the size only before each piece, so the last tag or number can run past the
  // limit.
  if (out.size() > PATH_CAPACITY) out.resize(PATH_CAPACITY);
  return out;
}

bool path_taken(const std::string& path) {
  for (const AreaEntry& area : g_cfg.areas) {
    // Removed areas and the templates themselves count too, so a template path without a
    // placeholder is already taken by its own template. Empty paths are skipped, since many areas
    // may have none.
    if (area.path[0] && str_ieq(area.path, path)) return true;
  }
  return false;
}

// Two areas in one messagebase would mix their messages: "_" and a number make the path free.
std::string free_path(const std::string& path) {
  // An empty path stays empty: a number added to it would invent a path for an area that has none.
  if (path.empty() || !path_taken(path)) return path;
  for (unsigned n = 1;; ++n) {
    const std::string suffix = str_printf("_%u", n);
    // The path is shortened to make room for the number, not the number cut off: with a limit of
    // 79, "_1" follows the first 77 characters and "_10" the first 76.
    const std::string candidate = path.substr(0, PATH_CAPACITY - suffix.size()) + suffix;
    if (!path_taken(candidate)) return candidate;
  }
}

bool linked(const AreaEntry& area, const NodeEntry* node) {
  for (const AreaLink& link : area.links) {
    if (link.node == node) return true;
  }
  return false;
}

void add_link(AreaEntry& area, NodeEntry* node, std::int16_t mode) {
  AreaLink& link = area.links.append();
  link.node = node;
  link.mode = mode;
}

// The description of tag in the node's area list files, if any lists it.
void find_description(const NodeEntry& node, const char* tag, AreaEntry& area) {
  for (const AreaListEntry& list : g_cfg.area_lists) {
    // Only lists that belong to this very node and are flagged as a source of descriptions are
    // read.
    if (list.node != &node || !(list.flags & AREALIST_DESC)) continue;
    bool found = false;
    const auto take = [&](std::string_view listed, std::string_view description) {
      if (!str_ieq(listed, tag)) return true;
      copy_bounded(area.description, description.substr(0, 77));
      found = true;
      // Returning false ends the reading, so the first line naming the tag wins over later ones.
      return false;
    };
    if (!read_area_list(list.file, take)) {
      // The error code is fetched before anything is logged, since logging may itself change it.
      // An unreadable list does not stop the search in the next one.
      const int err = last_os_error();
      log_message(1, LOG_ERROR, "Failed to open file \"%s\"", list.file);
      log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
      continue;
    }
    if (found) return;
  }
}

}  // namespace

std::string file_safe_tag(const char* tag) {
  std::string safe(tag);
  for (char& c : safe) {
    // Compared as unsigned so that bytes above 127 count as greater than '~' and become "_", also
    // where char is signed.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < '!' || u > '~' || c == '"' || std::strchr("#'`()*,./:;<>|", c)) c = '_';
  }
  return safe;
}

AreaEntry* auto_add_area(const char* tag, const NodeAddr& origin, const NodeAddr& destination, int confirmed,
                         int keep_format) {
  try {
    AreaEntry area{};
    area.aka = config_find_aka(g_cfg, destination);
    if (!area.aka) area.aka = g_cfg.akas.first();
    NodeEntry* node = config_find_node(g_cfg, origin);

    if (const AreaEntry* tmpl = find_template(node)) {
      copy_bounded(area.path, free_path(expand_path(tmpl->path, file_safe_tag(tag))));
      if (!keep_format) area.format = tmpl->format;
      copy_bounded(area.description, tmpl->description);
      // Only these four flags are inherited; whatever else is set on the template, such as
      // AREA_UNCONFIRMED, stays behind.
      area.flags = tmpl->flags & (AREA_MANDATORY | AREA_DEFREADONLY | AREA_IGNOREDUPES | AREA_IGNORESEENBY);
      area.keep_num = tmpl->keep_num;
      area.keep_days = tmpl->keep_days;
      for (const AreaLink& link : tmpl->links) {
        if (link.node && !linked(area, link.node)) add_link(area, link.node, link.mode);
      }
    }
    // Runs after the template's description was copied, so one found in a list replaces it.
    if (node) find_description(*node, tag, area);
    // Assigns rather than adds, which drops the inherited flags. AREA_DEFREADONLY is then gone
    // before the auto-links below are made, so only a node's own readonly_groups can make its link
    // read-only.
    if (!confirmed) area.flags = AREA_UNCONFIRMED;
    copy_bounded(area.tag, tag);
    area.kind = AREA_ECHOMAIL;

    if (node) {
      area.group = node->default_group;
      // The node the tag came from is the area's feed, also when the template links it already.
      bool had_link = false;
      for (AreaLink& link : area.links) {
        if (link.node == node) {
          link.mode = LINK_FEED;
          had_link = true;
        }
      }
      if (!had_link) add_link(area, node, LINK_FEED);
      // The test for zero matters: strchr finds the terminating zero of a string, so a group of 0
      // would match every node's autolink_groups.
      if (area.group) {
        for (NodeEntry& other : g_cfg.nodes) {
          if (!std::strchr(other.autolink_groups, area.group) || linked(area, &other)) continue;
          const bool read_only = (area.flags & AREA_DEFREADONLY) || std::strchr(other.readonly_groups, area.group);
          add_link(area, &other, read_only ? LINK_READONLY : LINK_FULL);
        }
      }
    }
    area.dirty = 1;
    // Nothing is added to the configuration until here, so running out of memory in an earlier
    // step leaves no half-built area behind.
    AreaEntry& added = g_cfg.areas.append(std::move(area));
    g_cfg.changed = 1;
    return &added;
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return nullptr;
  }
}

}  // namespace tw
