// For tests of the netmail the program writes itself: each carries a MSGID with a serial of its own (and a
// REPLY when it answers a message), which tests check on their own and take out of the text they compare.
#pragma once

#include <string>

namespace tw {

inline std::string without_msgid_lines(const std::string& text) {
  std::string out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\r', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + start, end - start);
    if (line.rfind("\x01MSGID: ", 0) != 0 && line.rfind("\x01REPLY: ", 0) != 0) out += line;
    start = end;
  }
  return out;
}

}  // namespace tw
