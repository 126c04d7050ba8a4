/*
 * Picks a free ".bad" name in the inbound directory and moves the file there, counting up while
 * names are taken. A plain rename is tried first, and a copy followed by a delete when the file
 * systems differ.
 */
#include "toss/bad_file.h"

#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "base/node_addr.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/platform.h"

namespace tw {
namespace {

bool name_taken(const std::string& path) {
  DirInfo info;
  return platform().stat_path(path, info, false) == 0;
}

}  // namespace

int bad_file(const std::string& path) {
  log_message(3, LOG_PROBLEM, "Renaming %s to .bad", path.c_str());
  const std::string base = path_join(g_cfg.inbound, path_basename(path)) + ".bad";
  std::string target = base;
  int err = 0;
  for (long n = 1;; ++n) {
    if (!name_taken(target)) {
      // The name can be taken between the check and the rename; the rename then fails with EEXIST
      // and the loop goes on to the next number.
      if (platform().rename_noreplace(path, target) == 0) return 1;
      err = last_os_error();
      // A file from the temporary directory may live on another file system: copy it over.
      if (err == EXDEV) {
        if (file_copy(path, target)) {
          file_delete(path);
          return 1;
        }
        err = last_os_error();
      }
      if (err != EEXIST) break;
    }
    // Built from base each time, so the names run ".bad,1", ".bad,2" and not ".bad,1,2".
    target = base + str_printf(",%ld", n);
  }
  log_message(1, LOG_ERROR, "Failed to move %s to %s", path.c_str(), target.c_str());
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
  return 0;
}

}  // namespace tw
