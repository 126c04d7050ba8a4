// Places in a toss where a test build can kill the process on purpose, as kill -9 or a power cut would, to
// show that the next run repeats at most the work since the last checkpoint and loses nothing. Only builds
// with TW_CRASH_POINTS (the test configuration) read the environment; in others a crash point does nothing.
#pragma once

namespace tw {

enum class CrashPoint {
  IMPORTED,                   // a message was stored in a local area
  PACKET_WRITTEN,             // a message was written into an outbound packet
  CHECKPOINT_PACKETS_CLOSED,  // a checkpoint closed the open packets
  CHECKPOINT_BEFORE_DELETE,   // a checkpoint made everything durable and is about to delete the inbound files
  DUPE_JOURNAL_HALF_WRITTEN,  // half of the new duplicate keys are in the journal, not yet synced
  DUPE_RING_SAVED,            // the duplicate file was replaced, its journal not yet removed
  JAM_HEADER_EMPTY,           // a new JAM base has all its files, its header file still without its header
  BUSY_FILE_UNPLACED,         // a busy file's stamp is written and synced under its temporary name, not yet placed
};

#ifdef TW_CRASH_POINTS
// TW_CRASH_AT="<point name>:<n>" (names as crash_point_name gives them) kills the process with SIGKILL the nth
// time it passes that point; TW_STOP_AT the same sends it SIGTERM instead, as a shutdown would.
void crash_point(CrashPoint point);
#else
inline void crash_point(CrashPoint) {}
#endif

// "imported", "packet-written", "packets-closed", "before-delete", "journal-half-written", "ring-saved",
// "jam-header-empty", "busy-unplaced".
const char* crash_point_name(CrashPoint point);

}  // namespace tw
