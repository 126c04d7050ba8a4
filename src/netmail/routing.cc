#include "netmail/routing.h"

#include <string_view>

#include "base/patterns.h"
#include "base/version.h"
#include "message/message.h"

namespace tw {
namespace {

bool selects(const ChangeEntry& change, unsigned flavour) {
  switch (flavour) {
    case FLAVOUR_ECHOMAIL:
    case FLAVOUR_NORMAL:
      return change.normal != 0;
    case FLAVOUR_HOLD:
      return change.hold != 0;
    case FLAVOUR_DIRECT:
      return change.direct != 0;
    case FLAVOUR_CRASH:
      return change.crash != 0;
    default:
      return false;
  }
}

constexpr std::size_t VIA_EXAMINED = 150;  // characters of a Via line that are looked at
constexpr std::size_t VIA_WORD_MAX = 19;

bool address_char(char c) { return (c >= '0' && c <= '9') || c == ':' || c == '/' || c == '.'; }

// One word of a Via line: a run of digits, ':', '/' and '.'. It names us when it is a full address with zone
// and net that one of our AKAs has.
bool names_an_aka(std::string_view word) {
  if (word.find(':') == std::string_view::npos || word.find('/') == std::string_view::npos) return false;
  NodeAddr address;
  if (!node_parse_plain(word, address) || address.zone == 0 || address.net == 0) return false;
  return config_find_aka(g_cfg, address) != nullptr;
}

bool via_line_shows_loop(std::string_view line) {
  if (line.size() > VIA_EXAMINED) line = line.substr(0, VIA_EXAMINED);
  const std::string product = std::string(" ") + PROGRAM_NAME;
  if (line.find(product) == std::string_view::npos) return false;
  std::size_t i = 0;
  while (i < line.size()) {
    if (!address_char(line[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && address_char(line[i])) ++i;
    std::string_view word = line.substr(start, i - start);
    if (word.size() > VIA_WORD_MAX) word = word.substr(0, VIA_WORD_MAX);
    if (names_an_aka(word)) return true;
  }
  return false;
}

}  // namespace

RouteEntry* find_route(const NodeAddr& address) {
  for (RouteEntry& route : g_cfg.routes) {
    if (pattern_match(route.pattern, address)) return &route;
  }
  return nullptr;
}

unsigned change_flavour(const NodeAddr& next_hop, unsigned flavour) {
  unsigned result = flavour;
  for (const ChangeEntry& change : g_cfg.changes) {
    if (selects(change, flavour) && pattern_match(change.pattern, next_hop)) result = change.flavour;
  }
  if (flavour == FLAVOUR_ECHOMAIL && result == FLAVOUR_NORMAL) return FLAVOUR_ECHOMAIL;
  return result;
}

const char* route_flavour_name(unsigned flavour) {
  return flavour == FLAVOUR_ECHOMAIL ? "Normal" : flavour_name(flavour);
}

bool shows_loop(const MailMessage& m) {
  // Lines may run across chunk borders, so the text is walked as one.
  const std::string text = msg_text(m);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\r', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line.size() >= 4 && line.compare(0, 4, "\x01Via") == 0 && via_line_shows_loop(line)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace tw
