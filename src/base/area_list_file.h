// The area list files of uplinks (AREALIST): one area a line, its tag first, then optionally its description.
#pragma once

#include <functional>
#include <string_view>

namespace tw {

// A list line is cut at this many characters; the rest of a longer line reads as the next line.
constexpr std::size_t AREA_LIST_LINE_CHARACTERS = 199;

// Hands each line of the file that has a tag to take: the tag is the line's first word, up to the first
// character of code 32 or below (a line that starts with one has none); the rest is what follows the blanks
// after the tag, without the line end. take returns false to stop reading. 0 when the file cannot be opened:
// last_os_error() says why and the caller logs it, in its own words; 1 otherwise.
[[nodiscard]] int read_area_list(const char* path,
                                 const std::function<bool(std::string_view tag, std::string_view rest)>& take);

}  // namespace tw
