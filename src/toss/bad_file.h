// Setting damaged or refused inbound files aside: they are renamed ".bad", never deleted, so the sysop can look
// at them and the next toss reports them.
#pragma once

#include <string>

namespace tw {

// Moves the file into the inbound directory as its name followed by ".bad" (",1", ",2", ... appended when that
// name is taken; an existing file is never replaced and the name is never cut). 1 when moved; 0 when the file
// stays where it was (logged).
[[nodiscard]] int bad_file(const std::string& path);

}  // namespace tw
