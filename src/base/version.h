// The program's name and version as it prints them (start line, version block, TID and Via lines).
#pragma once

namespace tw {

constexpr const char* PROGRAM_NAME = "Tarnwick";
constexpr const char* PROGRAM_VERSION = "v1.1";

}  // namespace tw
