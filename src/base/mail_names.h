// Names of mail files that more than one subsystem recognises.
#pragma once

#include <string_view>

namespace tw {

// A bundle: 12 characters, a dot as the ninth, eight hexadecimal digits before it and a day name ("su" to "sa",
// either case) after it; the twelfth character is not checked.
bool is_bundle_name(std::string_view name);

}  // namespace tw
