/*
 * Turns rule text into patterns of four textual parts, then tests addresses against them, derives
 * a destination address from them or prints them back. Both parsers try the keyword table first
 * and fall back to the plain address form, and the kind they store decides which parts the other
 * functions look at. Matching and resolving share one installed lookup, which is asked only for
 * region and hub patterns, so it has to be set before those are used. Net patterns are a smaller
 * net/node form built on the same part rules.
 */
#include "base/patterns.h"

#include <cstdio>
#include <cstring>

#include "base/text.h"

namespace tw {
namespace {

// Borrowed, not owned: the installed object must outlive its use here, or be replaced by nullptr
// first.
NodelistLookup* g_lookup = nullptr;

bool is_part_char(char c) { return (c >= '0' && c <= '9') || c == '?' || c == '*'; }

// Reads an address pattern into the four parts. Returns false on a character out of place.
bool parse_address(std::string_view text, NodelistPattern& p) {
  // Parts the text leaves out keep "*". "280/5" therefore matches in any zone, and "2:280" matches
  // every node and point of the net.
  copy_bounded(p.zone, "*");
  copy_bounded(p.net, "*");
  copy_bounded(p.node, "*");
  copy_bounded(p.point, "*");
  if (text == "*") return true;
  bool colon = false, slash = false, dot = false;
  std::string part;
  for (const char c : text) {
    if (is_part_char(c)) {
      if (part.size() < 9) part += c;  // longer parts are dropped
    } else if (c == ':') {
      // Separators must come in the order colon, slash, dot, each at most once, so "2:280:1" fails
      // here.
      if (colon || slash || dot) return false;
      copy_bounded(p.zone, part);
      colon = true;
      part.clear();
    } else if (c == '/') {
      if (slash || dot) return false;
      copy_bounded(p.net, part);
      slash = true;
      part.clear();
    } else if (c == '.') {
      if (dot) return false;
      copy_bounded(p.node, part);
      copy_bounded(p.point, "");
      dot = true;
      part.clear();
    } else {
      return false;
    }
  }
  // A dot decides first, as in node addresses: "2:5.1" is node 5, point 1 of any net.
  if (dot) {
    copy_bounded(p.point, part);
  } else if (colon && !slash) {
    copy_bounded(p.net, part);
  } else {
    copy_bounded(p.node, part);
    copy_bounded(p.point, "0");
  }
  return true;
}

bool parse_single_part(std::string_view text, char (&out)[10]) {
  std::string part;
  for (const char c : text) {
    if (!is_part_char(c)) return false;
    if (part.size() < 9) part += c;
  }
  copy_bounded(out, part);
  return true;
}

// Reads the leading digits modulo 65536, so "70000" gives 4464. An empty part gives 0.
std::uint16_t part_value(const char* part) {
  std::uint32_t acc = 0;
  for (const char* p = part; *p >= '0' && *p <= '9'; ++p) acc = (acc * 10 + static_cast<unsigned>(*p - '0')) & 0xFFFFu;
  return static_cast<std::uint16_t>(acc);
}

bool has_wild(const char* part) { return std::strpbrk(part, "?*") != nullptr; }

struct Keyword {
  const char* word;
  std::uint8_t kind;
};
constexpr Keyword KEYWORDS[] = {{"ZONE", PATTERN_ZONE},
                                {"REGION", PATTERN_REGION},
                                {"NET", PATTERN_NET},
                                {"HUB", PATTERN_HUB},
                                {"NODE", PATTERN_NODE}};

void clear_parts(NodelistPattern& p) {
  copy_bounded(p.zone, "");
  copy_bounded(p.net, "");
  copy_bounded(p.node, "");
  copy_bounded(p.point, "");
}

}  // namespace

void set_nodelist_lookup(NodelistLookup* lookup) { g_lookup = lookup; }
NodelistLookup* nodelist_lookup() { return g_lookup; }

// Compares against the decimal text of the number. '?' stands for exactly one digit and '*'
// accepts whatever is left, so "28?" matches 285 but neither 28 nor 2800, while "28*" matches all
// three. Anything after a '*' is not looked at.
bool part_match(const char* part, unsigned value) {
  if (part[0] == '\0') return true;
  char digits[12];
  std::snprintf(digits, sizeof digits, "%u", value);
  std::size_t i = 0;
  for (; part[i] != '\0'; ++i) {
    if (part[i] == '*') return true;
    // Stops before the pattern can run past the end of the digits.
    if (digits[i] == '\0') return false;
    if (part[i] == '?') continue;
    if (part[i] != digits[i]) return false;
  }
  return digits[i] == '\0';
}

// On 0 the pattern may already be partly filled, so callers must not use it.
int pattern_parse(std::string_view text, NodelistPattern& p) {
  p = NodelistPattern{};
  for (const Keyword& k : KEYWORDS) {
    const std::size_t n = std::strlen(k.word);
    // The size test comes first so that text[n] exists. A keyword with no space after it falls
    // through to the address form, where its letters are rejected.
    if (text.size() > n && str_istarts_with(text, k.word) && text[n] == ' ') {
      const std::string_view rest = text.substr(n + 1);
      // Parsed aside because parse_address also fills in defaults for parts that this kind does
      // not use; only the relevant ones are copied over.
      NodelistPattern parsed{};
      p.kind = k.kind;
      clear_parts(p);
      if (k.kind == PATTERN_ZONE) return parse_single_part(rest, p.zone) ? 1 : 0;
      if (!parse_address(rest, parsed)) return 0;
      copy_bounded(p.zone, parsed.zone);
      copy_bounded(p.net, parsed.net);
      if (k.kind == PATTERN_HUB || k.kind == PATTERN_NODE) copy_bounded(p.node, parsed.node);
      return 1;
    }
  }
  p.kind = PATTERN_ADDRESS;
  return parse_address(text, p) ? 1 : 0;
}

int pattern_parse_dest(std::string_view text, NodelistPattern& p) {
  p = NodelistPattern{};
  for (const Keyword& k : KEYWORDS) {
    // The keyword must be the whole text here. "NET 2:280" reaches the address form and fails on
    // its first letter.
    if (str_ieq(text, k.word)) {
      p.kind = k.kind;
      clear_parts(p);
      return 1;
    }
  }
  p.kind = PATTERN_ADDRESS;
  return parse_address(text, p) ? 1 : 0;
}

int pattern_match(const NodelistPattern& p, const NodeAddr& a) {
  // Zone 0 in the address counts as unknown and passes any zone part. ZONE patterns skip this
  // leniency and compare the 0 itself.
  const bool zone_ok = a.zone == 0 || part_match(p.zone, a.zone);
  NodeAddr boss = a;
  boss.point = 0;
  switch (p.kind) {
    case PATTERN_ADDRESS:
      return zone_ok && part_match(p.net, a.net) && part_match(p.node, a.node) && part_match(p.point, a.point);
    case PATTERN_ZONE:
      return part_match(p.zone, a.zone);
    case PATTERN_REGION: {
      if (!g_lookup) return 0;
      const long region = g_lookup->region_of(boss);
      // A negative answer must be caught before the cast: as a huge unsigned number it would still
      // match a "*" part.
      if (region < 0) return 0;
      return zone_ok && part_match(p.net, static_cast<unsigned>(region));
    }
    case PATTERN_NET:
      return zone_ok && part_match(p.net, a.net);
    case PATTERN_HUB: {
      if (!g_lookup) return 0;
      const long hub = g_lookup->hub_of(boss);
      if (hub < 0) return 0;
      return zone_ok && part_match(p.net, a.net) && part_match(p.node, static_cast<unsigned>(hub));
    }
    case PATTERN_NODE:
      return zone_ok && part_match(p.net, a.net) && part_match(p.node, a.node);
    default:
      return 0;
  }
}

// The result must be a different object from the address, because it is cleared before the address
// is read for the last time.
void pattern_resolve(const NodelistPattern& p, const NodeAddr& a, NodeAddr& r) {
  NodeAddr boss = a;
  boss.point = 0;
  // Without a nodelist, region and hub resolve as if the lookup found nothing.
  long region = 0, hub = 0;
  if (g_lookup && p.kind == PATTERN_REGION) region = g_lookup->region_of(boss);
  if (g_lookup && p.kind == PATTERN_HUB) hub = g_lookup->hub_of(boss);
  if (region < 0) region = 0;
  if (hub < 0) hub = 0;
  // With no region known the address's own net stands in, so 2:281/5 resolves to 2:281/0.
  if (region == 0) region = a.net;
  r = NodeAddr{};
  r.zone = a.zone;
  switch (p.kind) {
    case PATTERN_ADDRESS:
      // A wildcard anywhere in a part keeps the address's own number; otherwise the part's number
      // is used. "2:280/1.*" applied to 2:280/5.1 gives 2:280/1.1.
      r.zone = has_wild(p.zone) ? a.zone : part_value(p.zone);
      r.net = has_wild(p.net) ? a.net : part_value(p.net);
      r.node = has_wild(p.node) ? a.node : part_value(p.node);
      r.point = has_wild(p.point) ? a.point : part_value(p.point);
      break;
    case PATTERN_ZONE:
      // The zone number doubles as the net number: 2:280/5 resolves to 2:2/0.
      r.net = a.zone;
      break;
    case PATTERN_REGION:
      r.net = static_cast<std::uint16_t>(region);
      break;
    case PATTERN_NET:
      r.net = a.net;
      break;
    case PATTERN_HUB:
      r.net = a.net;
      r.node = static_cast<std::uint16_t>(hub);
      break;
    case PATTERN_NODE:
      r.net = a.net;
      r.node = a.node;
      break;
    default:
      break;
  }
}

std::string pattern_format(const NodelistPattern& p) {
  switch (p.kind) {
    case PATTERN_ZONE:
      return str_printf("ZONE %s", p.zone);
    case PATTERN_REGION:
      return str_printf("REGION %s:%s", p.zone, p.net);
    case PATTERN_NET:
      return str_printf("NET %s:%s", p.zone, p.net);
    case PATTERN_HUB:
      return str_printf("HUB %s:%s/%s", p.zone, p.net, p.node);
    case PATTERN_NODE:
      return str_printf("NODE %s:%s/%s", p.zone, p.net, p.node);
    default:
      return str_printf("%s:%s/%s.%s", p.zone, p.net, p.node, p.point);
  }
}

// Keyword kinds print as the bare word, which pattern_parse_dest reads back; their parts are not
// shown.
std::string pattern_format_dest(const NodelistPattern& p) {
  for (const Keyword& k : KEYWORDS) {
    if (k.kind == p.kind) return k.word;
  }
  return pattern_format(p);
}

int pattern_needs_nodelist(const NodelistPattern& p) {
  return p.kind == PATTERN_REGION || p.kind == PATTERN_HUB ? 1 : 0;
}

// Without a slash the text is a node part and the net stays "*": "5" matches node 5 of every net.
// In "/5" the net part is empty, which matches just the same.
int net_pattern_parse(std::string_view text, NetPattern& p) {
  copy_bounded(p.net, "*");
  copy_bounded(p.node, "*");
  if (text == "*") return 1;
  bool slash = false;
  std::string part;
  for (const char c : text) {
    if (is_part_char(c)) {
      if (part.size() < 9) part += c;
    } else if (c == '/') {
      if (slash) return 0;
      copy_bounded(p.net, part);
      slash = true;
      part.clear();
    } else {
      return 0;
    }
  }
  copy_bounded(p.node, part);
  return 1;
}

int net_pattern_match(const NetPattern& p, unsigned net, unsigned node) {
  return part_match(p.net, net) && part_match(p.node, node) ? 1 : 0;
}

}  // namespace tw
