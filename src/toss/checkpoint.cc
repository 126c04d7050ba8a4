#include "toss/checkpoint.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/deletion_queue.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/run_state.h"
#include "config/config.h"
#include "config/config_writer.h"
#include "mb/messagebase.h"
#include "outbound/flow_files.h"
#include "outbound/packet_writer.h"
#include "platform/crash_point.h"
#include "platform/platform.h"
#include "toss/bundle_progress.h"
#include "toss/checkpoint_intent.h"
#include "toss/dupe_table.h"

namespace tw {
namespace {

// The scale of the bounds: with many packets open a checkpoint waits for proportionally more.
std::uint64_t bound_scale(std::size_t packets_open) {
  return packets_open > CHECKPOINT_PACKETS ? packets_open / CHECKPOINT_PACKETS : 1;
}

bool gathered(std::uint32_t messages, std::uint64_t bytes, std::uint64_t scale) {
  return messages >= CHECKPOINT_MESSAGES * scale || bytes >= CHECKPOINT_BYTES * scale;
}

// The directories whose file systems hold what this job wrote, from the configuration.
std::vector<std::string> written_dirs() {
  std::set<std::string> dirs;
  auto add_parent = [&](std::string_view path) {
    const std::size_t cut = path.find_last_of('/');
    dirs.insert(cut == std::string_view::npos ? std::string(".") : std::string(path.substr(0, cut + 1)));
  };
  for (const char* dir : {g_cfg.outbound, g_cfg.create_pkt_dir, g_cfg.packet_dir}) {
    if (dir[0]) dirs.insert(dir);
  }
  for (const char* file : {g_cfg.config_path, g_cfg.dupe_file, g_cfg.stats_file}) {
    if (file[0]) add_parent(file);
  }
  // A *.msg area is a directory; a JAM area names the base's files, which live in its parent.
  for (const AreaEntry& area : g_cfg.areas) {
    if (area.format && (area.run_messages || area.run_dupes) && area.path[0]) add_parent(area.path);
  }
  return {dirs.begin(), dirs.end()};
}

// What a checkpoint hands to its thread: everything it needs, so that it touches nothing the toss uses.
struct CheckpointJob {
  std::vector<std::string> dirs;  // to flush
  ClosingPackets packets;
  bool journal_keys = false;  // duplicate checking is on
  JournalBatch journal;
  std::vector<BundleProgress> progress;  // the bundles in the inbound whose handled packets grew
  std::vector<std::string> deletions;    // the inbound files handled before the checkpoint
  int flush_error = 0;
  std::string flush_failed;  // the directory whose file system could not be flushed
};

// The deletions that a finished checkpoint hands to a thread of their own.
struct DeletionJob {
  std::vector<std::string> paths;
  std::vector<int> errors;  // for each path, 0 once deleted
};

// The checkpoint that runs beside the toss.
struct CheckpointInFlight {
  std::unique_ptr<CheckpointJob> job;
  std::unique_ptr<BackgroundWork> work;  // goes first: its destructor waits for the thread that uses job
  // The inbound files of the last checkpoint, deleted beside the toss: a deletion can wait for the disk too.
  std::unique_ptr<DeletionJob> deleting;
  std::unique_ptr<BackgroundWork> deleter;  // goes before deleting, as work before job
};
CheckpointInFlight& in_flight() { return run_state().part<CheckpointInFlight>(); }

// Waits for the deletions of the last checkpoint, if any, and logs those that failed.
void finish_deletions() {
  CheckpointInFlight& flight = in_flight();
  if (!flight.deleting) return;
  if (flight.deleter) flight.deleter->wait();
  flight.deleter.reset();
  const std::unique_ptr<DeletionJob> done = std::move(flight.deleting);
  // A file that cannot be deleted is tossed again by the next run: the job is not done.
  if (!deletion_queue_report(done->paths, done->errors)) g_flags.job_incomplete = 1;
  bundle_progress_deleted(done->paths);
}

void start_deletions(std::vector<std::string>& paths) {
  finish_deletions();
  if (paths.empty()) return;
  CheckpointInFlight& flight = in_flight();
  try {
    flight.deleting = std::make_unique<DeletionJob>();
    flight.deleting->errors.assign(paths.size(), 0);
  } catch (const std::bad_alloc&) {
    flight.deleting.reset();
    if (!deletion_queue_delete(paths)) g_flags.job_incomplete = 1;
    bundle_progress_deleted(paths);
    return;
  }
  DeletionJob& job = *flight.deleting;
  job.paths = std::move(paths);
  deletion_queue_handed_on(job.paths.size());
  Platform& os = platform();
  flight.deleter = os.run_in_background([&os, &job] { deletion_queue_unlink(os, job.paths, job.errors); });
  if (!flight.deleter) finish_deletions();
}

// Steps 1 to 3 of the order below, which only wait for the disk.
void run_job(Platform& os, CheckpointJob& job) {
  const bool flushed = flush_dirs(os, job.dirs, job.flush_error, job.flush_failed);
  if (flushed) rename_closing_packets(os, job.packets);
  crash_point(CrashPoint::CHECKPOINT_PACKETS_CLOSED);
  // A packet that must take a later number is renamed by finish_job, and the keys wait for it.
  if (flushed && job.journal_keys && closing_packets_complete(job.packets)) dupe_journal_write(os, job.journal);
  // Like the keys, a record of handled packets must never be on the disk before their messages.
  if (flushed && closing_packets_complete(job.packets))
    for (BundleProgress& record : job.progress) bundle_progress_write(os, record);
}

// The rest, in the toss's thread again.
int finish_job(CheckpointJob& job) {
  if (job.flush_error != 0) {
    log_message(1, LOG_ERROR, "Unable to flush %s to disk", job.flush_failed.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(job.flush_error));
    static_cast<void>(finish_closing_packets(job.packets));  // none was renamed: all are lost
    return 0;
  }
  busy_prepared_flushed();
  if (!finish_closing_packets(job.packets) || lost_packet_count() != 0) {
    log_message(1, LOG_ERROR, "A packet could not be completed, the files tossed since the last checkpoint stay");
    return 0;
  }
  // A journal or configuration that cannot be written loses no mail; the end of the job tries again and fails.
  if (job.journal_keys) {
    if (!job.journal.attempted) dupe_journal_write(platform(), job.journal);
    static_cast<void>(dupe_journal_finish(job.journal));
  }
  bundle_progress_finish(job.progress);
  static_cast<void>(save_changed_config());
  crash_point(CrashPoint::CHECKPOINT_BEFORE_DELETE);
  start_deletions(job.deletions);
  return 1;
}

// Waits for the job that runs beside the toss, if any, and finishes it; its deletions may still go on.
int settle_job() {
  CheckpointInFlight& flight = in_flight();
  if (!flight.job) return 1;
  if (flight.work) flight.work->wait();
  flight.work.reset();
  const std::unique_ptr<CheckpointJob> job = std::move(flight.job);
  const int finished = finish_job(*job);
  // What a failed checkpoint leaves is tossed again; no later run may finish it.
  if (!finished) checkpoint_intent_clear();
  return finished;
}

// Notes what the job is about to do, once everything it covers is written: a run that finds this one killed
// finishes it (toss/checkpoint_intent.h). The deletions of the last checkpoint that still go on are noted too.
void note_job(const CheckpointJob& job) {
  // A changed configuration lives only in this process: its files must be tossed again to make the change.
  if (g_cfg.changed) {
    checkpoint_intent_clear();
    return;
  }
  try {
    // From the root: the next run may start in another directory.
    const std::string cwd = platform().current_dir();
    const auto rooted = [&cwd](const std::string& path) { return absolute_path(path, cwd); };
    CheckpointIntent intent;
    for (const std::string& dir : job.dirs) intent.dirs.push_back(rooted(dir));
    for (const ClosingPacket& p : job.packets.packets) intent.packets.push_back({rooted(p.temp), rooted(p.final_path)});
    if (job.journal_keys && job.journal.named && !job.journal.records.empty()) {
      intent.journal = rooted(job.journal.journal);
      intent.journal_offset = job.journal.offset;
      intent.journal_records = job.journal.records;
    }
    intent.records = job.progress;
    for (BundleProgress& record : intent.records) record.bundle = rooted(record.bundle);
    const auto add = [&intent, &rooted](const std::string& path) {
      DirInfo info;
      if (platform().stat_path(path, info, false) == 0 && info.is_regular)
        intent.deletions.push_back({rooted(path), info.size, info.mtime, info.inode});
    };
    for (const std::string& path : job.deletions) add(path);
    if (const DeletionJob* deleting = in_flight().deleting.get()) {
      for (const std::string& path : deleting->paths) add(path);
    }
    checkpoint_intent_write(intent);
  } catch (const std::bad_alloc&) {
    checkpoint_intent_clear();
  }
}

// Step 0 and what needs the toss's state, then the job goes to its thread (or runs at once where the platform
// has none, and is finished here).
int start_checkpoint() {
  // A kill between the messages written and the note tosses them all again: what the packet writers' threads still
  // has to write goes first, so that only the last pieces of the packets come between.
  packet_writes_drain();
  if (!mb_flush()) return 0;
  CheckpointInFlight& flight = in_flight();
  try {
    flight.job = std::make_unique<CheckpointJob>();
    flight.job->dirs = written_dirs();
    flight.job->progress = bundle_progress_take();
  } catch (const std::bad_alloc&) {
    flight.job.reset();
    g_flags.out_of_memory = 1;
    return 0;
  }
  CheckpointJob& job = *flight.job;
  take_open_packets(job.packets);
  job.journal_keys = g_cfg.dupe_mode != DUPE_IGNORE;
  if (job.journal_keys) dupe_journal_take(g_cfg.dupe_file, job.journal);
  job.deletions = deletion_queue_take();
  // As soon as the messages are written: a kill before the note tosses the checkpoint's files again.
  note_job(job);
  try {
    std::vector<NodeAddr> nodes;
    for (const ClosingPacket& p : job.packets.packets) nodes.push_back(p.dest);
    busy_prepare(nodes, job.dirs);
  } catch (const std::bad_alloc&) {
    // Only a saving: the nodes are then taken as any other.
  }
  Platform& os = platform();
  flight.work = os.run_in_background([&os, &job] { run_job(os, job); });
  return flight.work ? 1 : settle_job();
}

// Counts what was handled since the last look and starts a checkpoint when it is due.
int checkpoint_if_due(CheckpointGauge& gauge, std::uint64_t size) {
  CheckpointInFlight& flight = in_flight();
  if (flight.job && flight.work->done() && !settle_job()) return 0;
  if (!checkpoint_due(gauge, size, open_packets().size())) return 1;
  if (flight.job) {
    if (!checkpoint_overdue(gauge, open_packets().size())) return 1;
    if (!settle_job()) return 0;
  }
  checkpoint_taken(gauge);
  return start_checkpoint();
}

}  // namespace

bool flush_dirs(Platform& os, const std::vector<std::string>& dirs, int& error, std::string& failed) {
  std::set<std::uint64_t> devices;
  for (const std::string& dir : dirs) {
    DirInfo info;
    const bool known = os.stat_path(dir, info, true) == 0;
    if (known && !devices.insert(info.device).second) continue;
    if (!known || os.sync_fs(dir) != 0) {
      const int err = os.last_error();
      // Nothing was written where there is no directory (a file there failed and was logged already).
      if (err == ENOENT) continue;
      error = err;
      failed = dir;
      return false;
    }
  }
  return true;
}

bool checkpoint_due(CheckpointGauge& gauge, std::uint64_t size, std::size_t packets_open) {
  gauge.bytes += size;
  return gathered(g_run.read - gauge.read_at_last, gauge.bytes, bound_scale(packets_open));
}

bool checkpoint_overdue(const CheckpointGauge& gauge, std::size_t packets_open) {
  return gathered(g_run.read - gauge.read_at_last, gauge.bytes, 2 * bound_scale(packets_open));
}

void checkpoint_taken(CheckpointGauge& gauge) {
  gauge.read_at_last = g_run.read;
  gauge.bytes = 0;
}

bool sync_dirs(const std::vector<std::string>& dirs) {
  int err = 0;
  std::string failed;
  if (flush_dirs(platform(), dirs, err, failed)) return true;
  log_message(1, LOG_ERROR, "Unable to flush %s to disk", failed.c_str());
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
  return false;
}

bool sync_written_files() { return sync_dirs(written_dirs()); }

int save_changed_config() {
  if (!g_cfg.changed) return 1;
  log_message(2, LOG_GENERAL, "Updating configuration file \"%s\"", g_cfg.config_path);
  std::string message;
  if (config_write(g_cfg, message)) return 1;
  if (message.size() > 255) message.resize(255);
  log_message(1, LOG_ERROR, "%s", message.c_str());
  return 0;
}

// The order is what makes a crash at any moment harmless:
// 0. The messages that wait in memory for their areas are written to the bases. When some could not be stored
//    in this job, the files they came from stay.
// 1. The open packets get their last bytes, and the file systems are flushed: the packets, the messagebases,
//    bundles and flow files are on the disk.
// 2. The packets are renamed as complete for the packer and their directory synced. A lost packet stops
//    here: the files whose messages it carried must be tossed again.
// 3. Only then the duplicate keys of the handled messages, and the records of the packets handled of bundles
//    that stay in the inbound: a key or a record on the disk for a message that is not would make the repeat
//    drop that message.
// 4. The configuration, when the toss changed it (an auto-added area, an AreaFix request): the deleted files
//    are not tossed again to make the change once more.
// 5. Last, the inbound files handled before this checkpoint, deleted beside the toss (a deletion may wait for
//    the disk too); the next checkpoint and the end of the toss wait for them. A crash before this step tosses them
//    again: the keys of step 3 make their echomail duplicates, and without duplicate checking only this checkpoint's
//    worth and what the toss handled while it ran are doubled.
// While steps 1 to 3 run beside the toss, the toss writes only what belongs to the next checkpoint (new
// packets, new keys, the messages that follow); what of it reaches the disk early, a crash could have left
// at any moment anyway.
int toss_checkpoint_after_file(CheckpointGauge& gauge, std::uint64_t size) {
  const std::uint64_t counted = std::min(size, gauge.counted_of_file);
  gauge.counted_of_file = 0;
  return checkpoint_if_due(gauge, size - counted);
}

int toss_checkpoint_within_file(CheckpointGauge& gauge, std::uint64_t bytes) {
  gauge.counted_of_file += bytes;
  return checkpoint_if_due(gauge, bytes);
}

int toss_checkpoint_settle() {
  const int finished = settle_job();
  finish_deletions();
  checkpoint_intent_clear();  // nothing is left for a later run to finish
  return finished;
}

int toss_checkpoint_at_end(CheckpointGauge& gauge) {
  if (!toss_checkpoint_settle()) return 0;
  if (!checkpoint_due(gauge, 0, open_packets().size())) return 1;
  checkpoint_taken(gauge);
  return start_checkpoint() && toss_checkpoint_settle();
}

int toss_checkpoint() { return toss_checkpoint_settle() && start_checkpoint() && toss_checkpoint_settle(); }

}  // namespace tw
