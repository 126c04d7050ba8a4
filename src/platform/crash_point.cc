#include "platform/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace tw {

const char* crash_point_name(CrashPoint point) {
  switch (point) {
    case CrashPoint::IMPORTED:
      return "imported";
    case CrashPoint::PACKET_WRITTEN:
      return "packet-written";
    case CrashPoint::CHECKPOINT_PACKETS_CLOSED:
      return "packets-closed";
    case CrashPoint::CHECKPOINT_BEFORE_DELETE:
      return "before-delete";
    case CrashPoint::DUPE_JOURNAL_HALF_WRITTEN:
      return "journal-half-written";
    case CrashPoint::DUPE_RING_SAVED:
      return "ring-saved";
    case CrashPoint::JAM_HEADER_EMPTY:
      return "jam-header-empty";
    case CrashPoint::BUSY_FILE_UNPLACED:
      return "busy-unplaced";
  }
  return "";
}

#ifdef TW_CRASH_POINTS
namespace {

struct Armed {
  bool set = false;
  CrashPoint point = CrashPoint::IMPORTED;
  long remaining = 0;
  bool stop = false;  // a shutdown's SIGTERM, not a kill
};

Armed read_setting() {
  Armed a;
  const char* value = std::getenv("TW_CRASH_AT");
  if (!value) {
    value = std::getenv("TW_STOP_AT");
    a.stop = true;
  }
  if (!value) return a;
  const char* colon = std::strrchr(value, ':');
  if (!colon) return a;
  for (int p = 0; p <= static_cast<int>(CrashPoint::BUSY_FILE_UNPLACED); ++p) {
    const char* name = crash_point_name(static_cast<CrashPoint>(p));
    if (std::strlen(name) == static_cast<std::size_t>(colon - value) && std::strncmp(name, value, colon - value) == 0) {
      a.set = true;
      a.point = static_cast<CrashPoint>(p);
      a.remaining = std::atol(colon + 1);
    }
  }
  return a;
}

}  // namespace

// Checkpoints pass some points on a thread of their own: the count is shared, and SIGKILL ends the whole process
// from either thread.
void crash_point(CrashPoint point) {
  static const Armed armed = read_setting();
  static std::atomic<long> remaining{armed.remaining};
  if (!armed.set || armed.point != point || --remaining != 0) return;
  // To the process, not the thread: the thread of a checkpoint takes no signals.
  if (armed.stop)
    kill(getpid(), SIGTERM);
  else
    std::raise(SIGKILL);
}
#endif

}  // namespace tw
