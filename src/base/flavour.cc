/*
 * Table lookup of display names, indexed by the Flavour values in order.
 */
#include "base/flavour.h"

namespace tw {

const char* flavour_name(unsigned flavour) {
  static const char* const names[] = {"Echomail", "Hold", "Normal", "Direct", "Crash"};
  return flavour < 5 ? names[flavour] : "Unknown";
}

}  // namespace tw
