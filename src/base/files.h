// Directories, whole-file operations, external commands and the OS error text: single calls over the
// platform layer. Nothing here logs; callers report with os_error_text(last_os_error()).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/list.h"
#include "platform/platform.h"

namespace tw {

struct DirEntry {
  char name[100];  // without directory; longer names are cut
  std::time_t time = 0;
  std::uint64_t size = 0;
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;  // the entry itself, never what it points to
};

using DirFilter = std::function<bool(const char* name)>;

// Empties list, then appends every entry of dir (in the OS order, "." and ".." included) that filter accepts
// (no filter: all). 1 when the whole directory was listed, else 0.
[[nodiscard]] int dir_list(const std::string& dir, const DirFilter& filter, List<DirEntry>& list);
// Calls callback for every entry name; 0 when the directory cannot be opened.
[[nodiscard]] int dir_walk(const std::string& dir, const std::function<void(const char* name)>& callback);
// 1 when a file or directory matches name, which may hold wildcards in its last component.
int file_exists(const std::string& name);
// The first match of pattern, or false.
bool file_find(const std::string& pattern, DirEntry& out);
// 1 on success. file_copy sets the I/O-error flag when a chunk cannot be written or read.
[[nodiscard]] int file_copy(const std::string& source, const std::string& destination);
// Rename, else copy and delete the source.
[[nodiscard]] int file_move(const std::string& source, const std::string& destination);
[[nodiscard]] int dir_create(const std::string& path);
int file_delete(const std::string& path);
// path from the root: a relative one joined to the current directory, or to cwd (as it was when that is
// unknown or empty).
std::string absolute_path(const std::string& path);
std::string absolute_path(const std::string& path, const std::string& cwd);
// The directory that holds path: "." for a bare name, "/" for one in the root.
std::string parent_dir(const std::string& path);
// Runs the command through /bin/sh; returns its exit code (255 after a signal), -1 when it could not start.
[[nodiscard]] int run_command(const std::string& command);
// The same in dir (the program's own current directory never changes); -1 when dir cannot be entered.
[[nodiscard]] int run_command_in(const std::string& dir, const std::string& command);
int last_os_error();
// The system's text for an error code.
const char* os_error_text(int code);

// A '*' ends the comparison with success; '?' matches one character; other characters compare ignoring case.
int wildcard_match(std::string_view pattern, std::string_view text);
int has_wildcard(std::string_view text);
// The check applied to area patterns; it accepts every text.
int pattern_valid(std::string_view text);

// Writes data to path through a temporary file in the same directory, fsync and a rename, so that a crash
// leaves either the old or the new file. 1 or 0 (the OS code in last_os_error()); the temporary file is
// removed on failure.
[[nodiscard]] int file_replace(const std::string& path, std::string_view data);
// Flushes a directory itself to the disk, so that the names created, renamed or removed in it are. 1 or 0.
[[nodiscard]] int dir_sync(const std::string& dir);
// The same through os, for work that runs beside the toss and is handed its platform.
[[nodiscard]] int dir_sync(Platform& os, const std::string& dir);
// The same with the data given in pieces, written one after the other.
[[nodiscard]] int file_replace(const std::string& path, std::initializer_list<std::string_view> parts);

}  // namespace tw
