// Node and nodelist patterns: which nodes a route, flavour change, remap, bounce or file-attach rule selects,
// and, as the destination of a route or remap, the coordinator address derived from the address handled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/node_addr.h"

namespace tw {

enum PatternKind : std::uint8_t {
  PATTERN_ADDRESS = 0,
  PATTERN_ZONE = 1,
  PATTERN_REGION = 2,
  PATTERN_NET = 3,
  PATTERN_HUB = 4,
  PATTERN_NODE = 5,
};

// Part patterns are digits, '?' and '*'; empty matches every number.
struct NodelistPattern {
  std::uint8_t kind = PATTERN_ADDRESS;
  char zone[10];
  char point[10];
  char net[10];   // the region number in a REGION pattern
  char node[10];  // the hub's node number in a HUB pattern
};

struct NetPattern {
  char net[10];
  char node[10];
};

// Region and hub lookups are answered by the nodelist when one is configured. Both return -1 when the node
// is not listed.
class NodelistLookup {
 public:
  virtual ~NodelistLookup() = default;
  virtual long region_of(const NodeAddr& node) = 0;
  virtual long hub_of(const NodeAddr& node) = 0;
};
// Installs the lookup of the configured nodelist; nullptr means that no nodelist is configured.
void set_nodelist_lookup(NodelistLookup* lookup);
NodelistLookup* nodelist_lookup();

int pattern_parse(std::string_view text, NodelistPattern& pattern);       // full form; 1 or 0
int pattern_parse_dest(std::string_view text, NodelistPattern& pattern);  // destination form; 1 or 0
int pattern_match(const NodelistPattern& pattern, const NodeAddr& address);
void pattern_resolve(const NodelistPattern& pattern, const NodeAddr& address, NodeAddr& result);
std::string pattern_format(const NodelistPattern& pattern);
std::string pattern_format_dest(const NodelistPattern& pattern);
int pattern_needs_nodelist(const NodelistPattern& pattern);

int net_pattern_parse(std::string_view text, NetPattern& pattern);
int net_pattern_match(const NetPattern& pattern, unsigned net, unsigned node);

// One part pattern against a number.
bool part_match(const char* part, unsigned value);

}  // namespace tw
