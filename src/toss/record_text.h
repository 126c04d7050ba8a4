// The small text records that the toss keeps beside its files (what a bundle's packets were tossed, what a
// checkpoint still has to do): one item a line, names escaped so that any byte can stand in them.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tw {

inline bool plain_byte(unsigned char c) { return c > ' ' && c != '%' && c != 0x7F; }

inline void put_escaped(std::string& out, std::string_view name) {
  static const char HEX[] = "0123456789ABCDEF";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (plain_byte(c)) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
}

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool get_escaped(std::string_view text, std::string& name) {
  name.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      if (!plain_byte(static_cast<unsigned char>(text[i]))) return false;
      name += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    name += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return !name.empty();
}

// Splits the next line off text; false when there is no whole line left.
inline bool next_line(std::string_view& text, std::string_view& line) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return true;
}

// A number and the space after it, taken off the front of text.
template <typename T>
inline bool take_number(std::string_view& text, T& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr == text.data() || ptr == end || *ptr != ' ') return false;
  text.remove_prefix(static_cast<std::size_t>(ptr - text.data()) + 1);
  return true;
}

inline bool take_word(std::string_view& line, std::string_view word) {
  if (line.substr(0, word.size()) != word || line.size() <= word.size() || line[word.size()] != ' ') return false;
  line.remove_prefix(word.size() + 1);
  return true;
}

// The whole file, or false when it cannot be read or is bigger than max (not one of ours). found tells whether
// it exists.
inline bool read_small_file(const std::string& path, std::int64_t max, std::string& data, bool& found) {
  found = false;
  const int fd = platform().open_file(path, FILE_MODE_READ | FILE_NO_FOLLOW);
  if (fd < 0) return false;
  found = true;
  const std::int64_t size = platform().file_size(fd);
  bool ok = size >= 0 && size <= max;
  if (ok) {
    data.resize(static_cast<std::size_t>(size));
    ok = platform().read_file(fd, data.data(), data.size()) == static_cast<long>(data.size());
  }
  platform().close_file(fd);
  return ok;
}

}  // namespace tw
