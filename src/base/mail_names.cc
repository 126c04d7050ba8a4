/*
 * Recognises a bundle by the shape of its name alone; the length check comes first because the
 * later checks read fixed positions.
 */
#include "base/mail_names.h"

#include "base/text.h"

namespace tw {
namespace {

// Lowering the letter first lets one range accept both cases.
bool is_hex(char c) {
  const unsigned char l = ascii_lower(static_cast<unsigned char>(c));
  return (l >= '0' && l <= '9') || (l >= 'a' && l <= 'f');
}

}  // namespace

bool is_bundle_name(std::string_view name) {
  if (name.size() != 12 || name[8] != '.') return false;
  for (int i = 0; i < 8; ++i) {
    if (!is_hex(name[i])) return false;
  }
  static const char* const DAYS[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
  for (const char* day : DAYS) {
    if (str_ieq(name.substr(9, 2), day)) return true;
  }
  return false;
}

}  // namespace tw
