/*
 * Converts node addresses between text and numbers, compares them, and joins and splits paths.
 * Parsing is a single pass that starts from a template and overwrites only the parts the text
 * names. Formatting writes into a caller's buffer, and the string form wraps it. The buffer form
 * of path_join cuts to fit, while the string form grows as needed.
 */
#include "base/node_addr.h"

#include "base/text.h"

namespace tw {

int node_parse(std::string_view text, NodeAddr& result, const NodeAddr& tmpl) {
  result = tmpl;
  // pending means digits have been read that no part has received yet. A separator without pending
  // digits leaves the template's value, so "/5" keeps the net.
  bool colon = false, slash = false, dot = false, pending = false;
  std::uint32_t acc = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (!pending) acc = 0;
      // Masking at each digit gives the number modulo 65536 and keeps acc from overflowing,
      // however long the text is: "65537" ends as 1.
      acc = (acc * 10 + static_cast<std::uint32_t>(c - '0')) & 0xFFFFu;
      pending = true;
    } else if (c == ':') {
      if (colon || slash || dot) return 0;
      if (pending) result.zone = static_cast<std::uint16_t>(acc);
      colon = true;
      pending = false;
    } else if (c == '/') {
      if (slash || dot) return 0;
      if (pending) result.net = static_cast<std::uint16_t>(acc);
      slash = true;
      pending = false;
    } else if (c == '.') {
      if (dot) return 0;
      if (pending) result.node = static_cast<std::uint16_t>(acc);
      dot = true;
      pending = false;
    } else {
      return 0;
    }
  }
  // The last number has no separator after it, so the separators seen before decide its part: "5"
  // is a node, "2:280" ends in a net.
  if (pending) {
    // A dot decides first, so "2:5.1" is node 5, point 1.
    if (dot)
      result.point = static_cast<std::uint16_t>(acc);
    else if (colon && !slash)
      result.net = static_cast<std::uint16_t>(acc);
    else
      result.node = static_cast<std::uint16_t>(acc);
  }
  return 1;
}

int node_parse_plain(std::string_view text, NodeAddr& result) { return node_parse(text, result, NodeAddr{}); }

int node_compare(const NodeAddr& a, const NodeAddr& b) {
  auto cmp = [](unsigned x, unsigned y) { return x < y ? -1 : x > y ? 1 : 0; };
  // Zone 0 matches any zone, so equality does not chain: 2:280/5 and 3:280/5 both equal 0:280/5
  // but not each other.
  if (a.zone != 0 && b.zone != 0 && a.zone != b.zone) return cmp(a.zone, b.zone);
  if (a.net != b.net) return cmp(a.net, b.net);
  if (a.node != b.node) return cmp(a.node, b.node);
  return cmp(a.point, b.point);
}

namespace {

// The digits of a 16-bit number. Addresses are formatted for nearly every message stored, and printf's reading
// of its format was most of that cost.
char* put_number(char* at, unsigned value) {
  // Five digits hold 65535, the largest value an address part can have. They come out lowest first
  // and are copied back in reverse.
  char digits[5];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *at++ = digits[--n];
  return at;
}

}  // namespace

// The longest text, "65535:65535/65535.65535", has 23 characters, which with the terminator fills
// the 24 bytes exactly.
void node_format(const NodeAddr& a, char* text) {
  char* at = put_number(text, a.zone);
  *at++ = ':';
  at = put_number(at, a.net);
  *at++ = '/';
  at = put_number(at, a.node);
  if (a.point != 0) {
    *at++ = '.';
    at = put_number(at, a.point);
  }
  *at = '\0';
}

std::string node_to_string(const NodeAddr& a) {
  char text[24];
  node_format(a, text);
  return text;
}

void path_join(std::string_view dir, std::string_view name, char* result, std::size_t size) {
  if (size == 0) return;
  copy_bounded(result, dir, size);
  // The length of dir as it stands in the buffer after a possible cut, leaving room for the
  // terminator.
  std::size_t len = dir.size() < size - 1 ? dir.size() : size - 1;
  if (len > 0 && result[len - 1] != '/' && len + 1 < size) {
    result[len++] = '/';
    result[len] = '\0';
  }
  // With one byte left there is only room for the terminator already there, and the size passed
  // below would be 0.
  if (size - len <= 1) return;
  copy_bounded(result + len, name, size - len - 1);
}

std::string path_join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view path_basename(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace tw
