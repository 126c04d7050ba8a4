// Addresses for tests, written as their four numbers.
#pragma once

#include <cstdint>

#include "base/node_addr.h"

namespace tw {

inline NodeAddr addr(unsigned z, unsigned n, unsigned f, unsigned p = 0) {
  return NodeAddr{static_cast<std::uint16_t>(z), static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(f),
                  static_cast<std::uint16_t>(p)};
}

}  // namespace tw
