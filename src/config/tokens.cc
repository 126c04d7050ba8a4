/*
 * Turns configuration text into lines and arguments, and text back into a quoted argument. Cut
 * lines cover the content without gaps; next_token takes one argument per call and carries its
 * place in the caller's pos. append_quoted escapes just the two characters that next_token would
 * interpret inside quotes.
 */
#include "config/tokens.h"

#include "base/buf_file.h"
#include "base/text.h"

namespace tw {

int next_token(char* dest, std::string_view line, std::size_t size, std::size_t& pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  const bool quoted = pos < line.size() && line[pos] == '"';
  if (quoted) ++pos;
  std::size_t stored = 0;
  bool any = false;
  while (pos < line.size()) {
    char c = line[pos];
    if (c == '\n') break;
    if (quoted ? c == '"' : (c == ' ' || c == '\t')) break;
    if (c == '\\' && pos + 1 < line.size() && line[pos + 1] != '\n') {
      c = line[pos + 1];
      pos += 2;
    } else {
      ++pos;
    }
    if (stored + 1 < size) dest[stored++] = c;
    any = true;
  }
  // A line feed is left in place, so further calls at this pos keep returning 0.
  if (pos < line.size()) {
    const char c = line[pos];
    if (quoted ? c == '"' : (c == ' ' || c == '\t')) ++pos;
  }
  if (size > 0) dest[stored] = '\0';
  return any || quoted ? 1 : 0;
}

bool append_quoted(std::string& out, std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return false;
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return true;
}

// The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
bool config_text_ok(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == text.npos; }

bool is_group_letters(std::string_view text) {
  for (const char c : text) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

std::vector<ConfigLine> split_config_lines(std::string_view content) {
  std::vector<ConfigLine> lines;
  std::size_t i = 0;
  while (i < content.size()) {
    ConfigLine line;
    line.begin = i;
    std::size_t stored = 0;  // the line feed counts, carriage returns do not
    while (i < content.size() && stored < CONFIG_LINE_MAX) {
      const char c = content[i++];
      if (c == '\r') continue;
      ++stored;
      if (c == '\n') break;
      line.text += c;
    }
    line.end = i;
    lines.push_back(std::move(line));
  }
  return lines;
}

int config_load_file(const std::string& path, std::string& content) {
  content.clear();
  BufFilePtr file = bf_open(path, FILE_MODE_READ);
  if (!file) return 0;
  char chunk[16384];
  for (;;) {
    const std::size_t got = bf_read(*file, chunk, sizeof chunk);
    if (got == 0) break;
    content.append(chunk, got);
  }
  if (file->failed) {
    // Saved before the close and set again after it, so closing cannot replace the code. content
    // keeps the chunks read so far.
    const int err = file->error_code;
    bf_close(file.release());
    platform().set_last_error(err);
    return 0;
  }
  bf_close(file.release());
  return 1;
}

std::uint64_t config_fingerprint(std::string_view content) { return fnv1a64(content); }

}  // namespace tw
