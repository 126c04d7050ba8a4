// Packing a JAM base: the messages marked deleted and their text are left out of new .jhr, .jdt and .jdx files
// written beside the old ones, the lastread records follow, and the new files take the old names in an order
// that a crash cannot turn into a mixed base. An interrupted pack is finished or discarded by the next opener.
// Nothing here logs; failures come back as JAM_* codes with the OS error in last_os_error().
#pragma once

#include <cstdint>
#include <string>

#include "mb/jam_files.h"

namespace tw {

// Appended to the base path for the pack's journal, and to each file name for the files it writes.
constexpr const char* JAM_PACK_SUFFIX = ".tw-pack";

struct JamPackResult {
  std::uint32_t kept = 0;     // messages in the packed base
  std::uint32_t dropped = 0;  // messages marked deleted and left out with their text
  std::uint64_t bytes_freed = 0;
  std::uint32_t damaged_number = 0;  // the message whose header or text stopped the pack (JAM_ERR_IO, EBADMSG)
  // The pack had committed when a later step failed: the base refuses to open until the next opener has
  // finished it with jam_pack_recover.
  bool interrupted = false;
};

// Needs the lock of base, which was opened at path. Message numbers stay: the base number moves up past the
// leading messages that are gone, every other number without a message keeps an empty index record, and later
// messages go on numbering after the old last one. Reply links to messages that are gone pass on to the next
// remaining sibling or are cleared; lastread records are lowered to the highest remaining message at or below
// them. A base without deleted messages is left as it is. On success base still refers to the old files:
// close it and open the base again.
[[nodiscard]] int jam_pack(JamBase& base, const std::string& path, JamPackResult& result);

enum class JamRecovery {
  NONE,       // no pack was interrupted
  FINISHED,   // the interrupted pack had committed and now is complete
  DISCARDED,  // it had not committed (or the old base changed since); its files are gone, the base is as before
};

// Run before a base is opened: finishes or discards what an interrupted pack left (waiting up to lock_seconds
// for the lock when a committed pack must be finished). JAM_OK with what was done; otherwise nothing usable
// was found (EBADMSG: the pack's files are not what its journal says) or the files could not be changed.
[[nodiscard]] int jam_pack_recover(const std::string& path, int lock_seconds, JamRecovery& what);

}  // namespace tw
