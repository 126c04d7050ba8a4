// The 4D node address of the network (zone, net, node, point), its text forms, and the two path operations
// that every file-handling module shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

struct NodeAddr {
  std::uint16_t zone = 0;  // 0: not known, matches every zone
  std::uint16_t net = 0;
  std::uint16_t node = 0;
  std::uint16_t point = 0;  // 0: the node itself
};

// Parses text over a copy of tmpl: parts the text leaves out keep the template's values. 1 when the text is a
// valid form; on 0 result must not be used. Numbers are taken modulo 65536.
int node_parse(std::string_view text, NodeAddr& result, const NodeAddr& tmpl);
int node_parse_plain(std::string_view text, NodeAddr& result);
inline void node_copy(NodeAddr& dest, const NodeAddr& src) { dest = src; }
// 1 when a is greater, -1 when smaller, 0 when equal; zones count only when both are non-zero.
int node_compare(const NodeAddr& a, const NodeAddr& b);
inline bool node_equal(const NodeAddr& a, const NodeAddr& b) { return node_compare(a, b) == 0; }
// "z:n/f.p", or "z:n/f" when the point is 0; text holds at least 24 bytes.
void node_format(const NodeAddr& a, char* text);
std::string node_to_string(const NodeAddr& a);

// Directory, separator, name into a buffer of size bytes, cut to at most size-2 characters.
void path_join(std::string_view dir, std::string_view name, char* result, std::size_t size);
// The same without any limit: the path is never cut.
std::string path_join(std::string_view dir, std::string_view name);
// The part after the last '/' or '\' (names from outside may carry either).
std::string_view path_basename(std::string_view path);

}  // namespace tw
