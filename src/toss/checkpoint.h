// Checkpoints of a toss: the moments at which everything the toss made so far is put on the disk and only then
// the inbound files it came from are deleted, so that a kill, a power cut or a failure repeats at most the work
// since the last checkpoint and never loses mail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

class Platform;

// A checkpoint follows an inbound file once this much has gathered since the last one (a big file alone is
// enough). Between checkpoints the work is only in the page cache and the inbound files stay. The toss goes on
// while a checkpoint waits for the disk, and the next run finishes a checkpoint that a kill caught waiting
// (toss/checkpoint_intent.h), so a kill repeats what gathered after the last checkpoint began. Smaller
// checkpoints cost more than they save: each writes a piece of every file the toss touched, and a disk takes
// small pieces of many files far more slowly than the same bytes in few.
constexpr std::uint32_t CHECKPOINT_MESSAGES = 1000;
constexpr std::uint64_t CHECKPOINT_BYTES = std::uint64_t{4} << 20;
// A checkpoint completes every open packet, and each costs its own rename, busy file and packing: a hub with
// hundreds of links would send packets of a few messages each. Beyond this many open packets the two bounds
// above grow with them, so that a packet still gathers about as much as on a node with a few links.
constexpr std::size_t CHECKPOINT_PACKETS = 20;

// What a toss handled since its last checkpoint.
struct CheckpointGauge {
  std::uint32_t read_at_last = 0;     // g_run.read at the last checkpoint
  std::uint64_t bytes = 0;            // sizes of the inbound files handled since
  std::uint64_t counted_of_file = 0;  // of the inbound file being tossed, what its packets counted already
};

// Counts one inbound file of size bytes (handled, set aside or left) and tells whether a checkpoint is due with
// packets_open packets open.
bool checkpoint_due(CheckpointGauge& gauge, std::uint64_t size, std::size_t packets_open);
// Whether twice a checkpoint's worth has gathered since the last one: if that one still waits for the disk,
// the toss must wait for it before it goes on, so that a kill never repeats much more.
bool checkpoint_overdue(const CheckpointGauge& gauge, std::size_t packets_open);
void checkpoint_taken(CheckpointGauge& gauge);

// A checkpoint: the messages that wait for their areas are written, the open packets closed, the file systems
// flushed, the packets renamed complete, the new duplicate keys journaled and the packets handled of bundles
// that stay recorded, a changed configuration written and the inbound files handled before it deleted. The
// toss does what needs its own state and hands the waiting for the disk to a thread of its own; one checkpoint
// at a time runs there.
//
// After an inbound file of size bytes: finishes the checkpoint that ran beside the toss if it is done, and
// starts the next one when it is due. 1 when the toss goes on; 0, logged, when what was handled since the
// last checkpoint cannot be vouched for (a packet was lost, a flush failed): its inbound files then stay for
// the next run and the toss must stop. A journal or configuration that could not be written is logged and
// tried again at the end of the job.
[[nodiscard]] int toss_checkpoint_after_file(CheckpointGauge& gauge, std::uint64_t size);
// The same between the packets of a bundle, after one that was read to its end or set aside; bytes is its share
// of the bundle's size (what the shares leave is counted after the bundle). The bundle stays in the inbound
// until it is done: such a checkpoint records which of its packets were handled (toss/bundle_progress.h).
[[nodiscard]] int toss_checkpoint_within_file(CheckpointGauge& gauge, std::uint64_t bytes);
// Waits for the checkpoint that runs beside the toss, if any, and finishes it, and for the deletions of the
// inbound files that the last one handed on (a file that could not be deleted is logged, and the job is not
// done); 1 or 0 as above.
[[nodiscard]] int toss_checkpoint_settle();
// After the last inbound file: waits as toss_checkpoint_settle does, then takes a whole checkpoint, waited for,
// when one is due (it was put off while the other ran). The run frame's last checkpoint comes only after the
// packing, and a kill in between would toss the files since the last one again. 1 or 0 as above.
[[nodiscard]] int toss_checkpoint_at_end(CheckpointGauge& gauge);
// A whole checkpoint, waited for; 1 or 0 as above.
[[nodiscard]] int toss_checkpoint();

// One flush for each file system that holds one of dirs: a second one of the same would cost as much and add
// nothing. Touches only os and its arguments, so it may run beside the toss. false, with the error and the
// directory, when one fails; a directory that does not exist is passed over (nothing was written there).
[[nodiscard]] bool flush_dirs(Platform& os, const std::vector<std::string>& dirs, int& error, std::string& failed);
// Flushes every file system that this job wrote to: outbound packets and bundles, the messagebases of the areas
// that got mail, the duplicate, statistics and configuration files. false (logged) when one fails.
[[nodiscard]] bool sync_written_files();
// flush_dirs in this thread, logging the file system that could not be flushed.
[[nodiscard]] bool sync_dirs(const std::vector<std::string>& dirs);

// Writes the configuration back when the job changed it. 1 when it was written or nothing had changed; 0
// (logged) when it could not be, and the changed flag stays set.
[[nodiscard]] int save_changed_config();

}  // namespace tw
