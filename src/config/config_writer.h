// Writes changes made during a run (auto-added areas, AreaFix) back into the configuration file.
#pragma once

#include <string>

#include "config/config.h"

namespace tw {

// 1 on success; 0 with message set (the file is then left as it was).
int config_write(Config& config, std::string& message);

}  // namespace tw
