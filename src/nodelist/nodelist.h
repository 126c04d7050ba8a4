// The nodelist formats: a constant table of descriptors, found by name, through which the program asks whether
// a node is listed and which region and hub it belongs to.
#pragma once

#include <cstddef>

#include "base/node_addr.h"

namespace tw {

struct NodelistFormat {
  const char* name;  // null ends the table
  const char* description;
  // Opens the index of the configured nodelist; on failure copies the error text into error (size bytes).
  int (*open)(char* error, std::size_t size);
  void (*close)();
  int (*node_exists)(const NodeAddr& address);
  long (*hub_of)(const NodeAddr& address);     // -1 when not listed
  long (*region_of)(const NodeAddr& address);  // -1 when not listed
};

const NodelistFormat* nodelist_formats();
const NodelistFormat* nodelist_find_format(const char* name);  // ignoring case; null when unknown

}  // namespace tw
