/*
 * Carries out listing, searching, copying, moving, replacing and syncing of files through
 * platform(), or through a Platform handed in by the caller. Whole-file writes go through BufFile:
 * file_copy writes straight to its destination, while file_replace fills a temporary file and
 * renames it into place. Where cleanup follows a failure, the OS code is saved first and set again
 * afterwards, so last_os_error() still names the original cause. file_find and file_exists share
 * one lookup, which reads a directory only when the last path component holds a wildcard.
 */
#include "base/files.h"

#include <cerrno>
#include <new>
#include <vector>

#include "base/buf_file.h"
#include "base/node_addr.h"
#include "base/process_state.h"
#include "base/text.h"
#include "platform/platform.h"

namespace tw {

int dir_list(const std::string& dir, const DirFilter& filter, List<DirEntry>& list) {
  list.clear();
  std::vector<DirInfo> infos;
  if (platform().list_dir(dir, infos) != 0) return 0;
  try {
    for (const DirInfo& info : infos) {
      // The filter sees the full name, before copy_bounded cuts it to fit DirEntry.
      if (filter && !filter(info.name.c_str())) continue;
      DirEntry& e = list.append();
      copy_bounded(e.name, info.name);
      e.time = info.mtime;
      e.size = info.size;
      e.is_dir = info.is_dir;
      e.is_regular = info.is_regular;
      e.is_symlink = info.is_symlink;
    }
  } catch (const std::bad_alloc&) {
    // A half-filled list must not pass for the whole directory, so the entries gathered so far go
    // too.
    list.clear();
    return 0;
  }
  return 1;
}

int dir_walk(const std::string& dir, const std::function<void(const char* name)>& callback) {
  std::vector<DirInfo> infos;
  if (platform().list_dir(dir, infos) != 0) return 0;
  for (const DirInfo& info : infos) callback(info.name.c_str());
  return 1;
}

namespace {

// "in/a.pkt" gives "in" and "a.pkt", "a.pkt" gives "." and "a.pkt", and "/a.pkt" gives "/" and
// "a.pkt".
void split_path(const std::string& path, std::string& dir, std::string& name) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    dir = ".";
    name = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

}  // namespace

bool file_find(const std::string& pattern, DirEntry& out) {
  std::string dir, name;
  split_path(pattern, dir, name);
  if (!has_wildcard(name)) {
    DirInfo info;
    if (platform().stat_path(pattern, info, true) != 0) return false;
    copy_bounded(out.name, name);
    out.time = info.mtime;
    out.size = info.size;
    out.is_dir = info.is_dir;
    out.is_regular = info.is_regular;
    return true;
  }
  std::vector<DirInfo> infos;
  if (platform().list_dir(dir, infos) != 0) return false;
  for (const DirInfo& info : infos) {
    // A pattern such as "*" would otherwise match these two before any real entry.
    if (info.name == "." || info.name == "..") continue;
    if (wildcard_match(name, info.name)) {
      copy_bounded(out.name, info.name);
      out.time = info.mtime;
      out.size = info.size;
      out.is_dir = info.is_dir;
      out.is_regular = info.is_regular;
      return true;
    }
  }
  return false;
}

int file_exists(const std::string& name) {
  DirEntry e;
  return file_find(name, e) ? 1 : 0;
}

int file_copy(const std::string& source, const std::string& destination) {
  std::vector<unsigned char> chunk;
  try {
    // Allocated before either file is opened, so running out of memory leaves an existing
    // destination untouched.
    chunk.resize(BUF_FILE_CAPACITY);
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return 0;
  }
  BufFilePtr in = bf_open(source, FILE_MODE_READ);
  if (!in) return 0;
  BufFilePtr out = bf_open(destination, FILE_MODE_CREATE);
  if (!out) return 0;
  bool failed = false;
  int err = 0;
  for (;;) {
    const std::size_t got = bf_read(*in, chunk.data(), chunk.size());
    // Zero means the end of the file or a read error; in->failed tells them apart after the loop.
    if (got == 0) break;
    if (!bf_write(*out, chunk.data(), got)) {
      failed = true;
      err = platform().last_error();
    }
  }
  if (in->failed) {
    failed = true;
    err = in->error_code;
  }
  bf_close(in.release());
  // The close stands first in the condition so that it runs even after an earlier failure, whose
  // code is then kept.
  if (!bf_close_checked(std::move(out)) && !failed) {
    failed = true;
    err = platform().last_error();
  }
  if (failed) {
    set_io_error(err);
    platform().remove_file(destination);
    // Removing the partial copy may change the OS code, so the saved one is put back last.
    platform().set_last_error(err);
    return 0;
  }
  return 1;
}

int file_move(const std::string& source, const std::string& destination) {
  // The rename refuses to overwrite, so an existing destination is replaced by the copy below.
  if (platform().rename_noreplace(source, destination) == 0) return 1;
  if (!file_copy(source, destination)) return 0;
  file_delete(source);
  return 1;
}

int dir_create(const std::string& path) { return platform().make_dir(path) == 0 ? 1 : 0; }
int file_delete(const std::string& path) { return platform().remove_file(path) == 0 ? 1 : 0; }
int run_command(const std::string& command) { return platform().run_shell(command, ""); }
int run_command_in(const std::string& dir, const std::string& command) {
  return platform().run_shell(command, dir.empty() ? "." : dir);
}
int last_os_error() { return platform().last_error(); }

const char* os_error_text(int code) {
  // One string serves all calls: the returned pointer holds only until the next call.
  static std::string text;
  text = platform().error_text(code);
  if (text.size() > 1000) text.resize(1000);
  return text.c_str();
}

int wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    // Tested before the text length, so "*" matches an empty text too. With "a?c*" and "ABCDEF"
    // three characters agree, then the star at index 3 ends the comparison with 1.
    if (pattern[i] == '*') return 1;
    if (i >= text.size()) return 0;
    if (pattern[i] == '?') continue;
    if (ascii_lower(static_cast<unsigned char>(pattern[i])) != ascii_lower(static_cast<unsigned char>(text[i])))
      return 0;
  }
  return i == text.size() ? 1 : 0;
}

int has_wildcard(std::string_view text) { return text.find_first_of("?*") != std::string_view::npos ? 1 : 0; }

int pattern_valid(std::string_view) { return 1; }

int dir_sync(const std::string& dir) { return dir_sync(platform(), dir); }

int dir_sync(Platform& os, const std::string& dir) {
  const int fd = os.open_file(dir.empty() ? "." : dir, FILE_MODE_READ);
  if (fd < 0) return 0;
  const bool ok = os.sync_file(fd) == 0;
  // Read before close_file, which may overwrite it.
  const int err = ok ? 0 : os.last_error();
  os.close_file(fd);
  if (!ok) os.set_last_error(err);
  return ok ? 1 : 0;
}

int file_replace(const std::string& path, std::string_view data) { return file_replace(path, {data}); }

int file_replace(const std::string& path, std::initializer_list<std::string_view> parts) {
  // Next to path, so that the rename stays within one file system.
  const std::string tmp = path + ".tw-tmp";
  platform().remove_file(tmp);
  BufFilePtr out = bf_open(tmp, FILE_MODE_CREATE_NEW);
  if (!out) return 0;
  bool ok = true;
  // After the first failed write the remaining parts are skipped.
  for (std::string_view part : parts) ok = ok && bf_write(*out, part.data(), part.size());
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // an incomplete file.
  ok = ok && bf_sync(*out);
  int err = ok ? 0 : platform().last_error();
  if (!bf_close_checked(std::move(out)) && ok) {
    ok = false;
    err = platform().last_error();
  }
  if (ok && platform().rename_file(tmp, path) != 0) {
    ok = false;
    err = platform().last_error();
  }
  if (!ok) {
    platform().remove_file(tmp);
    platform().set_last_error(err);
    return 0;
  }
  return 1;
}

std::string absolute_path(const std::string& path, const std::string& cwd) {
  return path.empty() || path[0] == '/' || cwd.empty() ? path : path_join(cwd, path);
}

// "a/b/c" gives "a/b"; a trailing slash counts as the cut, so "a/b/" gives "a/b" as well.
std::string parent_dir(const std::string& path) {
  const std::size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? std::string(".") : cut == 0 ? std::string("/") : path.substr(0, cut);
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return absolute_path(path, platform().current_dir());
}

}  // namespace tw
