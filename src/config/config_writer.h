// Writes changes made during a run (auto-added areas, AreaFix, removed areas) back into the configuration file.
// Every line is kept byte for byte except the blocks of dirty nodes and areas, which are regenerated where they
// stood, and the blocks of removed areas, which are dropped; new areas are appended. Blocks are found by the line
// each element was read from (config_line), never by tag, so a file edited since it was read is not rewritten.
#pragma once

#include <string>

#include "config/config.h"

namespace tw {

// Rewrites config.config_path through "<path>.tmp" (flushed to disk), keeps the previous file as "<path>.bak",
// and replaces the file by one rename; then clears the dirty flags and the changed flag. 1 on success; 0 with a
// message of at most 255 characters, and then the configuration file and the model's flags are as they were.
// The new text is read back and checked before anything is replaced, so a rewrite never leaves a file that
// the next run would refuse.
[[nodiscard]] int config_write(Config& config, std::string& message);

}  // namespace tw
