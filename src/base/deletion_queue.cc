#include "base/deletion_queue.h"

#include <new>
#include <unordered_set>

#include "base/files.h"
#include "base/list.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/run_state.h"
#include "platform/platform.h"

namespace tw {
namespace {

// Paths in the order they were queued, and the same paths for the lookup before an append.
struct DeletionQueue {
  List<std::string> queue;
  std::unordered_set<std::string> queued;
  std::uint64_t deleted = 0;  // files deleted in this run
};
DeletionQueue& queue_state() { return run_state().part<DeletionQueue>(); }

}  // namespace

void deletion_queue_add(const std::string& path) {
  try {
    if (queue_state().queued.insert(path).second) queue_state().queue.append(path);
  } catch (const std::bad_alloc&) {
    // The file stays and is tossed again next time; the duplicate table guards its echomail.
    g_flags.out_of_memory = 1;
  }
}

int deletion_queue_flush() { return deletion_queue_delete(deletion_queue_take()); }

std::vector<std::string> deletion_queue_take() {
  std::vector<std::string> paths;
  try {
    paths.reserve(queue_state().queue.size());
    for (std::string& path : queue_state().queue) paths.push_back(std::move(path));
  } catch (const std::bad_alloc&) {
    // The files that did not fit stay and are tossed again next time.
    g_flags.out_of_memory = 1;
  }
  deletion_queue_free();
  return paths;
}

namespace {

void log_not_deleted(const std::string& path, int err) {
  log_message(1, LOG_ERROR, "Unable to delete %s", path.c_str());
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
}

}  // namespace

int deletion_queue_delete(const std::vector<std::string>& paths) {
  int all = 1;
  for (const std::string& path : paths) {
    if (!file_delete(path)) {
      log_not_deleted(path, last_os_error());
      all = 0;
    } else {
      ++queue_state().deleted;
    }
  }
  return all;
}

void deletion_queue_unlink(Platform& os, const std::vector<std::string>& paths, std::vector<int>& errors) {
  for (std::size_t i = 0; i < paths.size() && i < errors.size(); ++i)
    errors[i] = os.remove_file(paths[i]) == 0 ? 0 : os.last_error();
}

void deletion_queue_handed_on(std::size_t count) { queue_state().deleted += count; }

int deletion_queue_report(const std::vector<std::string>& paths, const std::vector<int>& errors) {
  int all = 1;
  for (std::size_t i = 0; i < paths.size() && i < errors.size(); ++i) {
    if (errors[i] == 0) continue;
    log_not_deleted(paths[i], errors[i]);
    all = 0;
  }
  return all;
}

std::uint64_t deletion_queue_deleted() { return queue_state().deleted; }

void deletion_queue_free() {
  queue_state().queue.clear();
  queue_state().queued.clear();
}

}  // namespace tw
