// What a checkpoint still has to do once its messages are written: flush, complete its packets, journal its
// duplicate keys, record the packets handled of bundles that stay, and delete the inbound files it covers. The
// toss keeps this beside the configuration while the checkpoint runs. A run killed in the meantime left all
// of its writes in the page cache, if not on the disk, as long as the machine was not restarted: the next run
// then finishes that checkpoint instead of tossing its files again, which would store and forward their
// messages twice. After a restart (a power loss) the note counts for nothing, and the files are tossed again.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "toss/bundle_progress.h"

namespace tw {

struct CheckpointIntent {
  struct Packet {
    std::string temp;        // its name while open
    std::string final_path;  // the name it is to have
  };
  // An inbound file to delete, as it was when the checkpoint began: another file of that name is left alone.
  struct Inbound {
    std::string path;
    std::uint64_t size = 0;
    std::time_t mtime = 0;
    std::uint64_t inode = 0;
  };
  long pid = 0;
  std::string host;
  std::string boot;
  std::vector<std::string> dirs;  // to flush
  std::vector<Packet> packets;
  std::string journal;  // the duplicate journal's path; empty for none
  std::int64_t journal_offset = 0;
  std::string journal_records;
  std::vector<BundleProgress> records;
  std::vector<Inbound> deletions;
};

// "<configuration>.checkpoint".
std::string checkpoint_intent_path();
std::string checkpoint_intent_encode(const CheckpointIntent& intent);
// false when the text is not a whole note of this version (torn by a kill while it was written, or foreign).
bool checkpoint_intent_decode(std::string_view text, CheckpointIntent& intent);

// The toss's side. Puts the note of the checkpoint about to run in place of the last one; this process, host
// and boot are filled in. A note that cannot be written only loses the saving: nothing is logged.
void checkpoint_intent_write(CheckpointIntent& intent);
// The checkpoints of this toss are all done: the note goes.
void checkpoint_intent_clear();

// At the start of a run, with the configuration's lock held and before anything else looks at the packet
// directory, the inbound or the duplicate journal: finishes the checkpoint that a killed run of this boot left
// unfinished, logging what it did, and removes the note. Where any of it cannot be done (a flush fails, a
// packet's final name is taken) it stops, logged, and the files it did not delete are tossed again.
void checkpoint_recover();

}  // namespace tw
