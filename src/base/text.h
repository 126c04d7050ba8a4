// Text helpers shared by every module: bounded copies into fixed-capacity fields, ASCII case folding that
// ignores the locale, and printf into a std::string.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

// Copies at most size-1 characters, zero-fills the rest and always terminates. Longer input is cut.
void copy_bounded(char* dest, std::string_view src, std::size_t size);
template <std::size_t N>
void copy_bounded(char (&dest)[N], std::string_view src) {
  copy_bounded(dest, src, N);
}

// ASCII-only case folding on unsigned bytes, so results never depend on the locale.
inline unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
inline unsigned char ascii_upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }
bool str_ieq(std::string_view a, std::string_view b);
bool str_istarts_with(std::string_view text, std::string_view prefix);
int str_icompare(std::string_view a, std::string_view b);  // -1, 0, 1
std::string str_lower(std::string_view s);
std::string str_upper(std::string_view s);

// printf into a new string; outside text always goes in as an argument, never as the format.
std::string str_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string str_vprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Parses an unsigned decimal number at the start of text into a wide accumulator, clamped to max; returns the
// number of digits taken (0 when text does not start with a digit).
std::size_t parse_decimal(std::string_view text, unsigned long long max, unsigned long long& out);

// The 64-bit FNV-1a hash of the bytes: tells a file from one changed or cut short (not against tampering).
std::uint64_t fnv1a64(std::string_view bytes);

}  // namespace tw
