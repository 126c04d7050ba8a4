// The duplicate table of echomail keys and its file.
#pragma once

#include <cstdint>

namespace tw {

int dupe_init(std::int64_t size);  // 1, or 0 when the buffer cannot be had
int dupe_load(const char* path);   // 1 or 0
int dupe_save(const char* path);   // 1 or 0
void dupe_free();

}  // namespace tw
