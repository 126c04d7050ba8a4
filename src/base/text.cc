/*
 * Implements the bounded copy, caseless comparison, formatting, number parsing and hashing
 * helpers.
 */
#include "base/text.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace tw {

// A size of 0 writes nothing, not even a terminator. Skipping an empty source avoids passing
// memmove a null pointer from a default string_view, and memmove allows source and destination to
// overlap.
void copy_bounded(char* dest, std::string_view src, std::size_t size) {
  if (size == 0) return;
  const std::size_t n = src.size() < size - 1 ? src.size() : size - 1;
  if (n > 0) std::memmove(dest, src.data(), n);
  std::memset(dest + n, 0, size - n);
}

bool str_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool str_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && str_ieq(text.substr(0, prefix.size()), prefix);
}

// Compares folded bytes as unsigned, so bytes above 127 sort after ASCII. When one text is a
// prefix of the other, the shorter comes first.
int str_icompare(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char ca = ascii_lower(static_cast<unsigned char>(a[i]));
    const unsigned char cb = ascii_lower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string str_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  return out;
}

std::string str_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
  return out;
}

std::string str_vprintf(const char* format, va_list args) {
  va_list copy;
  // The first vsnprintf uses up its argument list, so it works on a copy and leaves args for a
  // second pass when the result exceeds 511 characters.
  va_copy(copy, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), static_cast<std::size_t>(n));
}

std::string str_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = str_vprintf(format, args);
  va_end(args);
  return out;
}

// Digits past the limit are still consumed and counted: with max 65535, "70000" stores 65535 and
// returns 5. max * 10 + 9 must fit in the accumulator.
std::size_t parse_decimal(std::string_view text, unsigned long long max, unsigned long long& out) {
  unsigned long long value = 0;
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (value <= max) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > max) value = max + 1;  // stays above max without overflowing
    ++i;
  }
  out = value > max ? max : value;
  return i;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    // The cast keeps bytes above 127 from being sign-extended into the upper bits; the
    // multiplication wraps modulo 2^64 by design.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace tw
