#include "driver/run_frame.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "areafix/areafix.h"
#include "base/deletion_queue.h"
#include "base/files.h"
#include "base/log.h"
#include "base/msgid_serial.h"
#include "base/patterns.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "config/config_writer.h"
#include "mb/messagebase.h"
#include "nodelist/nodelist.h"
#include "outbound/outbound.h"
#include "outbound/packet_writer.h"
#include "platform/platform.h"
#include "toss/checkpoint.h"
#include "toss/dupe_table.h"
#include "toss/stats.h"
#include "toss/unpack.h"

namespace tw {
namespace {

// Region and hub patterns ask the configured nodelist while a job runs.
class ConfiguredNodelist final : public NodelistLookup {
 public:
  long region_of(const NodeAddr& node) override { return g_cfg.nodelist_format->region_of(node); }
  long hub_of(const NodeAddr& node) override { return g_cfg.nodelist_format->hub_of(node); }
};
ConfiguredNodelist g_nodelist;

void close_nodelist() {
  if (!g_cfg.nodelist_format) return;
  g_cfg.nodelist_format->close();
  set_nodelist_lookup(nullptr);
}

bool job_failed_flags() { return g_flags.io_error || g_flags.out_of_memory; }

void roll_days(std::time_t now) {
  const std::int32_t today = static_cast<std::int32_t>(now / 86400);
  if (stats_day == 0) stats_day = today;
  // However long the program was not run, at most the eight stored days move; a clock that went back
  // moves nothing.
  std::int64_t shift = static_cast<std::int64_t>(today) - stats_day;
  if (shift < 0) shift = 0;
  if (shift > AREA_DAY_COUNT) shift = AREA_DAY_COUNT;
  for (AreaEntry& area : g_cfg.areas) {
    for (std::int64_t s = 0; s < shift; ++s) {
      for (int i = AREA_DAY_COUNT - 1; i > 0; --i) area.day_messages[i] = area.day_messages[i - 1];
      area.day_messages[0] = 0;
    }
  }
  stats_day = today;
}

void count_run(std::time_t now) {
  for (AreaEntry& area : g_cfg.areas) {
    if (area.run_messages == 0 && area.run_dupes == 0) continue;
    area.total_messages += area.run_messages;
    area.day_messages[0] = static_cast<std::uint16_t>(area.day_messages[0] + area.run_messages);
    area.total_dupes += area.run_dupes;
    if (area.run_messages != 0) {
      area.last_time = now;
      if (area.first_time == 0) area.first_time = now;
    }
  }
  for (NodeEntry& node : g_cfg.nodes) {
    if (node.first_time == 0 && (node.netmail_in || node.netmail_out || node.echomail_in || node.echomail_out))
      node.first_time = now;
  }
}

}  // namespace

int run_begin() {
  if (g_cfg.nodelist_format) {
    char error[256] = "";
    if (!g_cfg.nodelist_format->open(error, sizeof error)) {
      log_message(1, LOG_ERROR, "%s", error);
      return 0;
    }
    set_nodelist_lookup(&g_nodelist);
  }
  g_run = RunCounters{};
  g_flags.job_incomplete = 0;
  for (AreaEntry& area : g_cfg.areas) {
    area.run_messages = 0;
    area.run_dupes = 0;
  }
  free_open_packets();
  deletion_queue_free();

  List<DirEntry> orphans;
  if (!dir_list(g_cfg.create_pkt_dir, is_orphan_temp_packet, orphans)) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Failed to read directory \"%s\"", g_cfg.create_pkt_dir);
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    close_nodelist();
    return 0;
  }
  for (const DirEntry& e : orphans) {
    log_message(1, LOG_GENERAL, "Deleting orphan tempfile %s", e.name);
    file_delete(path_join(g_cfg.create_pkt_dir, e.name));
  }
  remove_stale_unpack_dirs();
  if (!mb_before_run()) {
    close_nodelist();
    return 0;
  }
  outbound_overlap_begin();
  return 1;
}

int run_end(int done) {
  // A checkpoint of the toss that still runs is finished first: its packets go to the packers before any
  // closed now.
  if (!toss_checkpoint_settle()) done = 0;
  // The messages that wait in memory for their areas go first: the job is done only once they are stored.
  if (!mb_flush()) done = 0;
  if (job_failed_flags()) done = 0;
  // The packing that began while the job went on ends with the job's failure; its packets wait for a run
  // that completes them.
  if (!done) outbound_pass_abandon();
  close_all_packets();
  // The messages went out all the same, their serials taken from the clock and this run's own numbers.
  std::string serial_file;
  int serial_error = 0;
  if (msgid_serial_take_error(serial_file, serial_error)) {
    log_message(1, LOG_ERROR, "Unable to write %s", serial_file.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(serial_error));
  }
  if (job_failed_flags()) done = 0;
  // Packets, statistics, duplicates and the configuration that could not be written fail the job, but do not
  // hold up the rest: what they leave (a packet waiting as .pkttmp, the changed flag) is taken up next time.
  bool all_written = true;
  if (done) {
    if (!outbound_pass()) all_written = false;
    if (job_failed_flags()) done = 0;
  } else {
    outbound_pass_abandon();
  }
  mb_after_run(done);
  if (done) {
    const std::time_t now = platform().now();
    roll_days(now);
    count_run(now);
    // A file that is not configured cannot fail the job (its save still logs that it has no name).
    if (!stats_save(g_cfg.stats_file) && g_cfg.stats_file[0]) all_written = false;
  }
  const bool dupes = g_cfg.dupe_mode != DUPE_IGNORE;
  if (g_flags.tossing) {
    // A toss keeps what it fully handled even when it stopped: its last checkpoint makes that durable and
    // deletes those inbound files; only what it did not finish stays. The journaled keys then go into the
    // duplicate file.
    if (!toss_checkpoint()) {
      done = 0;
    } else {
      if (dupes && !dupe_save(g_cfg.dupe_file) && g_cfg.dupe_file[0]) all_written = false;
      if (g_cfg.changed) all_written = false;  // the checkpoint logged why it was not written
    }
  } else if (done) {
    if (dupes && !dupe_save(g_cfg.dupe_file) && g_cfg.dupe_file[0]) all_written = false;
    if (!save_changed_config()) all_written = false;
    // The inbound files go last, once everything made from them is on the disk.
    if (job_failed_flags() || !sync_written_files())
      done = 0;
    else if (!deletion_queue_flush())
      all_written = false;
  }
  close_nodelist();
  free_open_packets();
  deletion_queue_free();
  // Only now is nothing left that refers to them: the messagebases and the rewrite are done.
  free_removed_areas();
  return done && all_written && !g_flags.job_incomplete ? 1 : 0;
}

}  // namespace tw
