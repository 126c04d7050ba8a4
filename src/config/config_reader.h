// Reads the configuration file into the model: one statement per line, a keyword and its arguments. The reader
// stops at the first wrong statement and reports it with its line number.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace tw {

constexpr int CONFIG_ERR_OPEN = 1;    // the file cannot be opened or read (line 0, no message)
constexpr int CONFIG_ERR_SYNTAX = 2;  // a statement is wrong (message and line)
constexpr int CONFIG_ERR_MEMORY = 3;  // memory ran out

// Clears the changed flag, stores the path and reads the file. 1 on success; 0 with code, line and message (at
// most 511 characters) set. On failure the model keeps what was read up to that line.
[[nodiscard]] int config_read(const std::string& path, Config& config, int& code, long& line, std::string& message);

// Reads statements from text as config_read does from a file, without touching the path or the changed flag.
[[nodiscard]] int config_read_text(std::string_view text, Config& config, int& code, long& line, std::string& message);

}  // namespace tw
