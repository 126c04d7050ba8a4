/*
 * Keeps a message's SEEN-BY addresses in blocks beside a hash index of the same addresses that
 * turns duplicates away. Text goes through seenby_parse into seenby_add, and seenby_format writes
 * it back in block order, so seenby_sort must run first where sorted lines are wanted. A removed
 * address becomes 0/0 in its place, a hole that counting and formatting pass over. PATH lines are
 * kept as trimmed text and not parsed.
 */
#include "message/seenby.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <vector>

#include "base/process_state.h"
#include "base/text.h"

namespace tw {
namespace {

// With the net in the high half, numeric order is net, then node: 5020/1 becomes 0x139C0001. 0/0
// becomes 0, the mark of an empty slot.
std::uint32_t key(unsigned net, unsigned node) { return (net & 0xFFFFu) << 16 | (node & 0xFFFFu); }

constexpr std::size_t FIRST_TABLE_SIZE = 128;  // holds a typical set without growing
constexpr std::size_t KEPT_TABLE_SIZE = 1024;  // a larger table is given back by clear()

}  // namespace

// Gives the slot that holds k, or the empty one where k belongs, by stepping on from the hashed
// start and wrapping at the end. The table must exist, have a power-of-two size for the mask, and
// keep a free slot, or the search would not end.
std::size_t NetNodeIndex::slot_of(std::uint32_t k) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::uint32_t>(k * 0x9E3779B1u) >> shift_;
  while (slots_[i] != 0 && slots_[i] != k) i = (i + 1) & mask;
  return i;
}

void NetNodeIndex::grow() {
  std::vector<std::uint32_t> old(slots_.empty() ? FIRST_TABLE_SIZE : slots_.size() * 2, 0);
  // The new table is allocated before the swap, so running out of memory leaves the index as it
  // was.
  old.swap(slots_);
  shift_ = 32;
  // Leaves the top bits of the hash as the slot number: 128 slots take seven steps down to 25, and
  // the 7 bits left reach 0 to 127.
  for (std::size_t n = slots_.size(); n > 1; n >>= 1) --shift_;
  for (const std::uint32_t k : old) {
    if (k != 0) slots_[slot_of(k)] = k;
  }
}

bool NetNodeIndex::insert(std::uint32_t k) {
  // Keeps the table at most half full: the 65th key turns 128 slots into 256. An empty table grows
  // here too, before slot_of needs it.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const std::size_t i = slot_of(k);
  if (slots_[i] == k) return false;
  slots_[i] = k;
  ++used_;
  return true;
}

bool NetNodeIndex::contains(std::uint32_t k) const { return !slots_.empty() && slots_[slot_of(k)] == k; }

void NetNodeIndex::clear() {
  if (used_ == 0) return;
  if (slots_.size() > KEPT_TABLE_SIZE) {
    std::vector<std::uint32_t>().swap(slots_);
    shift_ = 32;
  } else {
    std::fill(slots_.begin(), slots_.end(), 0);
  }
  used_ = 0;
}

int seenby_add(SeenBySet& set, unsigned net, unsigned node) {
  const std::uint32_t k = key(net, node);
  // 0/0 cannot be stored, as it marks holes and empty slots; like a duplicate it counts as
  // success.
  if (k == 0) return 1;
  try {
    if (!set.index.insert(k)) return 1;
    SeenByBlock* block = set.blocks.last();
    if (!block || block->count >= SEENBY_BLOCK_SIZE) block = &set.blocks.append();
    block->nets[block->count] = static_cast<std::uint16_t>(net);
    block->nodes[block->count] = static_cast<std::uint16_t>(node);
    ++block->count;
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return 0;
  }
  return 1;
}

int seenby_contains(const SeenBySet& set, const NodeAddr& a) {
  const std::uint32_t k = key(a.net, a.node);
  return k != 0 && set.index.contains(k) ? 1 : 0;
}

int seenby_remove_matching(SeenBySet& set, const NetPattern& pattern) {
  bool removed = false;
  for (SeenByBlock& b : set.blocks) {
    for (int i = 0; i < b.count; ++i) {
      if ((b.nets[i] || b.nodes[i]) && net_pattern_match(pattern, b.nets[i], b.nodes[i])) {
        b.nets[i] = b.nodes[i] = 0;
        removed = true;
      }
    }
  }
  if (!removed) return 1;
  // The table cannot forget one key, so it is made again from the live entries.
  set.index.clear();
  // Clearing gives back a table of more than 1024 slots, so filling it again may allocate and
  // fail.
  try {
    for (const SeenByBlock& b : set.blocks) {
      for (int i = 0; i < b.count; ++i) {
        if (b.nets[i] || b.nodes[i]) set.index.insert(key(b.nets[i], b.nodes[i]));
      }
    }
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return 0;
  }
  return 1;
}

// A bare number belongs to the last net given: "5020/1 2 5030/3" adds 5020/1, 5020/2 and 5030/3.
// Words of another shape are skipped, and 0 is returned only when memory runs out.
int seenby_parse(SeenBySet& set, std::string_view text) {
  unsigned net = 0;
  std::size_t pos = 0;
  // The line ends at its carriage return, or at a line feed from a peer that ends lines so.
  while (pos < text.size() && text[pos] != '\r' && text[pos] != '\n') {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != '\r' && text[pos] != '\n' && pos - start < 59) ++pos;
    const std::string_view word = text.substr(start, pos - start);
    std::size_t i = 0;
    // Masked at each digit, so a long number wraps instead of overflowing: 65537 becomes 1.
    std::uint32_t first = 0;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') first = (first * 10 + (word[i++] - '0')) & 0xFFFFu;
    if (i == 0) continue;
    if (i == word.size()) {
      if (!seenby_add(set, net, first)) return 0;
      continue;
    }
    if (word[i] != '/') continue;
    std::size_t j = ++i;
    std::uint32_t second = 0;
    while (j < word.size() && word[j] >= '0' && word[j] <= '9') second = (second * 10 + (word[j++] - '0')) & 0xFFFFu;
    if (j == i || j != word.size()) continue;  // no node, or a point or letters: skipped
    net = first;
    if (!seenby_add(set, net, second)) return 0;
  }
  return 1;
}

namespace {

bool is_sorted(const SeenBySet& set) {
  std::uint32_t prev = 0;
  for (const SeenByBlock& b : set.blocks) {
    for (int i = 0; i < b.count; ++i) {
      const std::uint32_t key = std::uint32_t{b.nets[i]} << 16 | b.nodes[i];
      if (key < prev) return false;
      prev = key;
    }
  }
  return true;
}

}  // namespace

// Sorts a copy and writes it back over the same places, so a failed allocation leaves the set
// untouched. The index stays valid, since the addresses are the same; holes end up in front.
int seenby_sort(SeenBySet& set) {
  // A message goes to each of its links with the same set, sorted already for the first.
  if (is_sorted(set)) return 1;
  std::vector<NetNode> all;
  try {
    for (const SeenByBlock& b : set.blocks) {
      for (int i = 0; i < b.count; ++i) all.push_back({b.nets[i], b.nodes[i]});
    }
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return 0;
  }
  std::sort(all.begin(), all.end(),
            [](const NetNode& a, const NetNode& b) { return a.net != b.net ? a.net < b.net : a.node < b.node; });
  std::size_t k = 0;
  for (SeenByBlock& b : set.blocks) {
    for (int i = 0; i < b.count; ++i, ++k) {
      b.nets[i] = all[k].net;
      b.nodes[i] = all[k].node;
    }
  }
  return 1;
}

namespace {

// " net/node", or " node" when the net is the one before.
void append_item(std::string& out, unsigned net, unsigned node, bool with_net) {
  char text[16];
  char* at = text;
  *at++ = ' ';
  if (with_net) {
    at = std::to_chars(at, text + sizeof text, net).ptr;
    *at++ = '/';
  }
  at = std::to_chars(at, text + sizeof text, node).ptr;
  out.append(text, static_cast<std::size_t>(at - text));
}

}  // namespace

std::string seenby_format(const SeenBySet& set) {
  std::string out;
  std::string line = "SEEN-BY:";
  unsigned prev_net = 0;
  for (const SeenByBlock& b : set.blocks) {
    for (int i = 0; i < b.count; ++i) {
      if (b.nets[i] == 0 && b.nodes[i] == 0) continue;
      const std::size_t before = line.size();
      append_item(line, b.nets[i], b.nodes[i], b.nets[i] != prev_net);
      prev_net = b.nets[i];
      // An item that takes the line past 77 characters is cut off again and opens the next line:
      // at length 75, " 500" would make 79.
      if (line.size() > 77) {
        // Every line begins with a full address.
        line.resize(before);
        out += line;
        out += '\r';
        line = "SEEN-BY:";
        append_item(line, b.nets[i], b.nodes[i], true);
      }
    }
  }
  if (line.size() > 8) {
    out += line;
    out += '\r';
  }
  return out;
}

std::size_t seenby_count(const SeenBySet& set) {
  std::size_t n = 0;
  for (const SeenByBlock& b : set.blocks) {
    for (int i = 0; i < b.count; ++i) n += (b.nets[i] || b.nodes[i]) ? 1 : 0;
  }
  return n;
}

int path_add_line(List<PathBlock>& path, std::string_view text) {
  // Cut first, then trimmed, so that blanks left at the cut go as well.
  if (text.size() > 99) text = text.substr(0, 99);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  // A line of blanks alone is not stored: an empty last line would make the next own address start without
  // its net.
  if (text.empty()) return 1;
  try {
    PathBlock* block = path.last();
    if (!block || block->count >= PATH_BLOCK_SIZE) block = &path.append();
    copy_bounded(block->lines[block->count], text);
    ++block->count;
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return 0;
  }
  return 1;
}

std::string path_format(const List<PathBlock>& path) {
  std::string out;
  for (const PathBlock& b : path) {
    for (int i = 0; i < b.count; ++i) {
      if (b.lines[i][0] == '\0') continue;
      out += "\x01PATH: ";
      out += b.lines[i];
      out += '\r';
    }
  }
  return out;
}

}  // namespace tw
