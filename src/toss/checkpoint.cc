#include "toss/checkpoint.h"

#include <cerrno>
#include <set>
#include <string>
#include <string_view>

#include "base/deletion_queue.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process_state.h"
#include "config/config.h"
#include "config/config_writer.h"
#include "mb/messagebase.h"
#include "outbound/packet_writer.h"
#include "platform/crash_point.h"
#include "platform/platform.h"
#include "toss/dupe_table.h"

namespace tw {

bool checkpoint_due(CheckpointGauge& gauge, std::uint64_t size, std::size_t packets_open) {
  gauge.bytes += size;
  const std::uint64_t scale = packets_open > CHECKPOINT_PACKETS ? packets_open / CHECKPOINT_PACKETS : 1;
  return g_run.read - gauge.read_at_last >= CHECKPOINT_MESSAGES * scale || gauge.bytes >= CHECKPOINT_BYTES * scale;
}

void checkpoint_taken(CheckpointGauge& gauge) {
  gauge.read_at_last = g_run.read;
  gauge.bytes = 0;
}

bool sync_written_files() {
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
  // One flush for each file system: a second one of the same would cost as much and add nothing.
  std::set<std::uint64_t> devices;
  for (const std::string& dir : dirs) {
    DirInfo info;
    const bool known = platform().stat_path(dir, info, true) == 0;
    if (known && !devices.insert(info.device).second) continue;
    if (!known || platform().sync_fs(dir) != 0) {
      const int err = last_os_error();
      // Nothing was written where there is no directory (a file there failed and was logged already).
      if (err == ENOENT) continue;
      log_message(1, LOG_ERROR, "Unable to flush %s to disk", dir.c_str());
      log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
      return false;
    }
  }
  return true;
}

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
// 3. Only then the duplicate keys of the handled messages: a key on the disk for a message that is not would
//    make the repeat drop that message as a duplicate.
// 4. The configuration, when the toss changed it (an auto-added area, an AreaFix request): the deleted files
//    are not tossed again to make the change once more.
// 5. Last, the inbound files handled before this checkpoint. A crash before this step tosses them again: the
//    keys of step 3 make their echomail duplicates, and without duplicate checking only this one checkpoint's
//    worth is doubled.
int toss_checkpoint() {
  if (!mb_flush()) return 0;
  // Steps 1 and 2 share one flush: it comes after the packets' last bytes and before their renames.
  bool flushed = false;
  close_all_packets([&] { return flushed = sync_written_files(); });
  crash_point(CrashPoint::CHECKPOINT_PACKETS_CLOSED);
  if (lost_packet_count() != 0) {
    log_message(1, LOG_ERROR, "A packet could not be completed, the files tossed since the last checkpoint stay");
    return 0;
  }
  if (!flushed) return 0;
  // A journal or configuration that cannot be written loses no mail; the end of the job tries again and fails.
  if (g_cfg.dupe_mode != DUPE_IGNORE) static_cast<void>(dupe_journal(g_cfg.dupe_file));
  static_cast<void>(save_changed_config());
  crash_point(CrashPoint::CHECKPOINT_BEFORE_DELETE);
  // A file that cannot be deleted is tossed again by the next run: the job is not done.
  if (!deletion_queue_flush()) g_flags.job_incomplete = 1;
  return 1;
}

}  // namespace tw
