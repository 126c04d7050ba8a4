#include "message/seenby.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <vector>

#include "base/process_state.h"
#include "base/text.h"

namespace tw {
namespace {

std::uint32_t key(unsigned net, unsigned node) { return (net & 0xFFFFu) << 16 | (node & 0xFFFFu); }

}  // namespace

int seenby_add(SeenBySet& set, unsigned net, unsigned node) {
  try {
    if (!set.index.insert(key(net, node)).second) return 1;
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
  if (a.net == 0 && a.node == 0) return 0;
  return set.index.count(key(a.net, a.node)) ? 1 : 0;
}

void seenby_remove_matching(SeenBySet& set, const NetPattern& pattern) {
  for (SeenByBlock& b : set.blocks) {
    for (int i = 0; i < b.count; ++i) {
      if ((b.nets[i] || b.nodes[i]) && net_pattern_match(pattern, b.nets[i], b.nodes[i])) {
        set.index.erase(key(b.nets[i], b.nodes[i]));
        b.nets[i] = b.nodes[i] = 0;
      }
    }
  }
}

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

int seenby_sort(SeenBySet& set) {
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
