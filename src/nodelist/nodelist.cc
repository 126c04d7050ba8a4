#include "nodelist/nodelist.h"

#include "base/text.h"
#include "config/formats.h"
#include "nodelist/twnl_index.h"

namespace tw {
namespace {

const NodelistFormat FORMATS[] = {
    {"TWNL", "Tarnwick nodelist format", twnl_open, twnl_close, twnl_node_exists, twnl_hub_of, twnl_region_of},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Registered when the program loads, so every configuration read in this process knows the formats.
[[maybe_unused]] const bool g_registered = [] {
  format_lookups().find_nodelist = nodelist_find_format;
  return true;
}();

}  // namespace

const NodelistFormat* nodelist_formats() { return FORMATS; }

const NodelistFormat* nodelist_find_format(const char* name) {
  if (!name) return nullptr;
  for (const NodelistFormat* f = FORMATS; f->name; ++f) {
    if (str_ieq(f->name, name)) return f;
  }
  return nullptr;
}

}  // namespace tw
