// Checks of a configuration that was read, and the directory defaults they fill.
#pragma once

#include <string>

#include "config/config.h"

namespace tw {

// 1 when the configuration may be used; else 0 with message (at most 511 characters).
[[nodiscard]] int config_check(Config& config, std::string& message);

// The shared-path check alone: 1, or 0 when two areas would store into one messagebase (message names them).
// Run-time changes (auto-added areas) can break only this check, so the writer repeats it on what it writes.
[[nodiscard]] int config_check_paths(Config& config, std::string& message);

}  // namespace tw
