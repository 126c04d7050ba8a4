// Reads the configuration file into the model.
#pragma once

#include <string>

#include "config/config.h"

namespace tw {

constexpr int CONFIG_ERR_OPEN = 1;    // the file cannot be opened (line 0, no message)
constexpr int CONFIG_ERR_SYNTAX = 2;  // a statement is wrong (message and line)
constexpr int CONFIG_ERR_MEMORY = 3;  // memory ran out

// 1 on success; 0 with code, line and message (at most 511 characters) set.
int config_read(const std::string& path, Config& config, int& code, long& line, std::string& message);

}  // namespace tw
