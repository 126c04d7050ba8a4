// The flavour of outbound mail: how urgently, and by whose call, the mailer sends it.
#pragma once

#include <cstdint>

namespace tw {

enum Flavour : std::uint8_t {
  FLAVOUR_ECHOMAIL = 0,
  FLAVOUR_HOLD = 1,
  FLAVOUR_NORMAL = 2,
  FLAVOUR_DIRECT = 3,
  FLAVOUR_CRASH = 4,
};
// "Echomail", "Hold", "Normal", "Direct", "Crash"; "Unknown" out of range.
const char* flavour_name(unsigned flavour);

}  // namespace tw
