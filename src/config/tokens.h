// The text layer of the configuration file, shared by the reader, the writer and AreaFix: how a line is split
// into arguments, how the writer quotes a text so that the reader gives it back, and how the file is cut into
// lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Reads the argument that starts at pos in line (blanks and tabs before it are skipped) into dest, a buffer of
// size bytes, and moves pos behind it. A double quote opens a quoted argument that may hold blanks and runs to
// the next double quote, line feed or end; otherwise the argument runs to the next blank, tab or line feed. A
// backslash stands for the character after it (the backslash itself is kept before a line feed or at the
// end). Characters beyond size-1 are dropped, but the scan goes on to the end of the argument. One blank, tab or
// closing quote after the argument is consumed. Returns 1 when an argument is present (at least one character,
// or quoted, so "" is a present empty argument), 0 at the end of the line (dest is then empty).
int next_token(char* dest, std::string_view line, std::size_t size, std::size_t& pos);
template <std::size_t N>
int next_token(char (&dest)[N], std::string_view line, std::size_t& pos) {
  return next_token(dest, line, N, pos);
}

// Appends text the way the reader reads it back: a double quote, the text with a backslash before every double
// quote and backslash, a closing double quote. False (nothing appended) when the text holds a carriage return or
// a line feed, which no configuration line can carry.
[[nodiscard]] bool append_quoted(std::string& out, std::string_view text);

// True when the text holds no character that would break a configuration line (CR, LF, NUL). Code that puts
// outside text into the model (AreaFix, auto-add) checks with this.
bool config_text_ok(std::string_view text);

// True when every character is a letter A to Z (the caller upper-cases first); the empty text passes.
bool is_group_letters(std::string_view text);

// The longest line the reader takes at once; a longer line is cut there and its rest read as the next line.
constexpr std::size_t CONFIG_LINE_MAX = 3999;

// One line of the file as the reader sees it: the raw bytes [begin, end) of the file (carriage returns and the
// line feed included, so the writer can copy the line byte for byte) and the text without them.
struct ConfigLine {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};
// Cuts the whole file into lines: a line feed ends a line, carriage returns are dropped, and after
// CONFIG_LINE_MAX characters (the line feed counting as one) the line ends and its rest is the next line.
std::vector<ConfigLine> split_config_lines(std::string_view content);

// Reads the whole file into content. 1, or 0 when it cannot be opened or a read fails (the OS code is then in
// last_os_error()); a read error is never taken for the end of the file.
[[nodiscard]] int config_load_file(const std::string& path, std::string& content);

// Fingerprint of the file's bytes (64-bit FNV-1a), so the writer can tell that the file is still the one read.
std::uint64_t config_fingerprint(std::string_view content);

}  // namespace tw
