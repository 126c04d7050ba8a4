/*
 * Splits an area list into tag and description with bf_gets and hands each pair to the caller's
 * take, until the file ends or take returns false.
 */
#include "base/area_list_file.h"

#include "base/buf_file.h"

namespace tw {

int read_area_list(const char* path, const std::function<bool(std::string_view tag, std::string_view rest)>& take) {
  BufFilePtr file = bf_open(path, FILE_MODE_READ);
  if (!file) return 0;
  char buffer[AREA_LIST_LINE_CHARACTERS + 1];
  while (bf_gets(*file, buffer, sizeof buffer) > 0) {
    std::string_view line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A blank line, or one that starts with a blank, leaves end at 0 and is skipped.
    std::size_t end = 0;
    while (end < line.size() && static_cast<unsigned char>(line[end]) > 32) ++end;
    if (end == 0) continue;
    std::size_t from = end;
    while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
    if (!take(line.substr(0, end), line.substr(from))) break;
  }
  return 1;
}

}  // namespace tw
