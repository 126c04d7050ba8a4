// Checks of a configuration that was read, and the directory defaults they fill.
#pragma once

#include <string>

#include "config/config.h"

namespace tw {

// 1 when the configuration may be used; else 0 with message (at most 511 characters).
int config_check(Config& config, std::string& message);

}  // namespace tw
