#include "base/commands.h"

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/platform.h"

namespace tw {
namespace {

// The value for a placeholder letter, or nullptr when the letter names none.
using ValueOf = std::function<const char*(char letter)>;

enum class Quoting { NONE, SINGLE, DOUBLE };

// Single quotes carry every byte but NUL, which no C string holds: the value arrives exactly as it is. A
// control byte dropped here would name another file (a bundle "0000abc6.mo" and a control character would
// unpack "0000abc6.mo" in its place).
std::string shell_word(const char* value) { return shell_quote(value); }

// Copies one template character (or the character that "%x" inserts) and follows the quoting of the shell,
// so that a value can be placed safely wherever it appears.
void copy_char(char c, Quoting& quoting, bool& escaped, std::string& out) {
  out += c;
  if (escaped) {
    escaped = false;
    return;
  }
  switch (quoting) {
    case Quoting::NONE:
      if (c == '\\') escaped = true;
      if (c == '\'') quoting = Quoting::SINGLE;
      if (c == '"') quoting = Quoting::DOUBLE;
      break;
    case Quoting::SINGLE:
      if (c == '\'') quoting = Quoting::NONE;
      break;
    case Quoting::DOUBLE:
      if (c == '\\') escaped = true;
      if (c == '"') quoting = Quoting::NONE;
      break;
  }
}

// Places a value as one word: on its own outside quotes, and between a closing and a reopening quote inside
// them, so the shell joins the pieces into the word the template meant.
void place_value(const char* value, Quoting quoting, std::string& out) {
  if (*value == '\0') return;
  const std::string word = shell_word(value);
  switch (quoting) {
    case Quoting::NONE:
      out += word;
      break;
    case Quoting::SINGLE:
      out += '\'' + word + '\'';
      break;
    case Quoting::DOUBLE:
      out += '"' + word + '"';
      break;
  }
}

int expand(const char* tmpl, char* output, std::size_t size, const ValueOf& value_of) {
  if (size == 0) return 0;
  output[0] = '\0';
  std::string out;
  try {
    Quoting quoting = Quoting::NONE;
    bool escaped = false;
    const std::size_t n = std::strlen(tmpl);
    for (std::size_t i = 0; i < n; ++i) {
      const char c = tmpl[i];
      // '%a' or "%a" written outside quotes: the template meant one quoted word, which the value now is.
      if ((c == '\'' || c == '"') && quoting == Quoting::NONE && !escaped && i + 3 < n && tmpl[i + 1] == '%' &&
          tmpl[i + 3] == c) {
        if (const char* value = value_of(tmpl[i + 2])) {
          out += shell_word(value);
          i += 3;
          continue;
        }
      }
      if (c != '%') {
        copy_char(c, quoting, escaped, out);
        continue;
      }
      if (i + 1 == n) {
        copy_char(c, quoting, escaped, out);
        continue;
      }
      const char letter = tmpl[++i];
      const char* value = value_of(letter);
      if (!value) {
        copy_char(letter, quoting, escaped, out);
        continue;
      }
      // A backslash before the value would take its opening quote away.
      if (escaped) return 0;
      place_value(value, quoting, out);
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (out.size() > size - 1) return 0;
  std::memcpy(output, out.data(), out.size());
  output[out.size()] = '\0';
  return 1;
}

}  // namespace

int expand_packer_command(const char* tmpl, char* output, std::size_t size, const char* archive, const char* file) {
  return expand(tmpl, output, size, [&](char letter) -> const char* {
    switch (ascii_lower(static_cast<unsigned char>(letter))) {
      case 'a':
        return archive;
      case 'f':
        return file;
      default:
        return nullptr;
    }
  });
}

int expand_command(const char* tmpl, char* output, std::size_t size, const char* rfc_file,
                   const char* rfc_internet_file, const char* message_file, const char* subject, const char* date,
                   const char* from, const char* to, const char* orig, const char* dest) {
  return expand(tmpl, output, size, [&](char letter) -> const char* {
    if (letter == 'r') return rfc_file;
    if (letter == 'R') return rfc_internet_file;
    switch (ascii_lower(static_cast<unsigned char>(letter))) {
      case 'm':
        return message_file;
      case 's':
        return subject;
      case 'x':
        return date;
      case 'f':
        return from;
      case 't':
        return to;
      case 'o':
        return orig;
      case 'd':
        return dest;
      default:
        return nullptr;
    }
  });
}

}  // namespace tw
