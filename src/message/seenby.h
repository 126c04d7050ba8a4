// The loop-control records of echomail: the SEEN-BY set (2D net/node pairs already reached) and the PATH lines
// (the systems the message passed through).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/list.h"
#include "base/node_addr.h"
#include "base/patterns.h"

namespace tw {

constexpr int SEENBY_BLOCK_SIZE = 50;
constexpr int PATH_BLOCK_SIZE = 10;

// 0/0 marks a removed entry and is never written.
struct NetNode {
  std::uint16_t net = 0;
  std::uint16_t node = 0;
};

struct SeenByBlock {
  std::uint16_t count = 0;
  std::uint16_t nets[SEENBY_BLOCK_SIZE];
  std::uint16_t nodes[SEENBY_BLOCK_SIZE];
};

// The net/node keys of a set (net << 16 | node, never 0) in an open-addressing table: the uniqueness test costs
// the same for any size of set and, unlike a node-based set, allocates nothing per entry.
class NetNodeIndex {
 public:
  // False when the key was present already. Throws only bad_alloc.
  bool insert(std::uint32_t key);
  bool contains(std::uint32_t key) const;
  // Empty again; a small table is kept for the next message.
  void clear();

 private:
  std::size_t slot_of(std::uint32_t key) const;
  void grow();
  std::vector<std::uint32_t> slots_;  // 0: free; the size is a power of two
  std::size_t used_ = 0;
  unsigned shift_ = 32;
};

// Blocks of 50 unique entries, new ones in the last block.
struct SeenBySet {
  List<SeenByBlock> blocks;
  NetNodeIndex index;
  void clear() {
    blocks.clear();
    index.clear();
  }
};

struct PathBlock {
  std::uint16_t count = 0;
  char lines[PATH_BLOCK_SIZE][100];
};

// Adds the pair unless present (0/0, the mark of a removed entry, is never added); 0 only when memory ran out.
[[nodiscard]] int seenby_add(SeenBySet& set, unsigned net, unsigned node);
[[nodiscard]] int seenby_contains(const SeenBySet& set, const NodeAddr& address);
// Turns every entry whose net and node match the pattern into 0/0. 0 only when memory ran out.
[[nodiscard]] int seenby_remove_matching(SeenBySet& set, const NetPattern& pattern);
// Parses the text after "SEEN-BY:"; 0 only when memory ran out.
[[nodiscard]] int seenby_parse(SeenBySet& set, std::string_view text);
[[nodiscard]] int seenby_sort(SeenBySet& set);
// The SEEN-BY lines, each at most 77 characters and a carriage return; empty when no entry is live.
std::string seenby_format(const SeenBySet& set);
// Number of live entries.
std::size_t seenby_count(const SeenBySet& set);

// Stores one PATH line's content (cut to 99 characters, trailing blanks and controls removed); a text that is
// empty then stores nothing. 0 only when memory ran out.
[[nodiscard]] int path_add_line(List<PathBlock>& path, std::string_view text);
// "\1PATH: <text>\r" for every stored non-empty line, in order.
std::string path_format(const List<PathBlock>& path);

}  // namespace tw
