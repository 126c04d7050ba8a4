// Settings that are accepted but cannot work as meant: a sysop sees them when running the program without a
// job, and the log gets them on every run. None of them stops a run.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace tw {

// One text per problem, in the order of the settings, each given once. Looks at the configuration after
// config_check and at the file system (directories, programs on PATH); changes nothing.
std::vector<std::string> config_warnings(const Config& config);

// The program a shell command starts (its first word), or empty when it is a shell builtin or not a plain
// word; found is set to whether it is an executable file, by path or on PATH.
std::string command_program(const std::string& command, bool& found);

}  // namespace tw
