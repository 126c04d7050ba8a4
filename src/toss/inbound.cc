#include "toss/inbound.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "base/deletion_queue.h"
#include "base/log.h"
#include "base/mail_names.h"
#include "base/node_addr.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "outbound/packet_writer.h"
#include "platform/platform.h"
#include "toss/bundle_progress.h"
#include "toss/checkpoint.h"
#include "toss/dispatch.h"
#include "toss/packet_reader.h"
#include "toss/read_ahead.h"
#include "toss/stats.h"
#include "toss/unpack.h"

namespace tw {
namespace {

void start_toss_job() {
  g_flags.tossing = 1;
  g_flags.scanning = 0;
  g_flags.rescanning = 0;
}

bool job_must_stop() { return g_flags.user_break || g_flags.job_abort || g_flags.out_of_memory; }

// A file that was neither handled nor set aside stays for the next run: the job goes on, but is not done.
void note_left(const std::string& path) {
  DirInfo info;
  if (platform().stat_path(path, info, false) == 0) g_flags.job_incomplete = 1;
}

// Queues an inbound file that was read to its end; one that is still there otherwise stays for the next run.
// OK when the toss goes on with the next file, else why the job must stop.
Result file_tossed(const std::string& path, const Result& tossed) {
  if (!toss_goes_on(tossed)) return tossed;
  if (tossed.ok())
    deletion_queue_add(path);
  else
    note_left(path);
  return RESULT_OK;
}

Result toss_packet(const std::string& path, const DirEntry& entry, CheckpointGauge&) {
  return file_tossed(path, read_packet(path, entry, 0, HandleMessage));
}

Result toss_bundle(const std::string& path, const DirEntry& entry, CheckpointGauge& gauge) {
  return file_tossed(path, unpack_bundle(path, entry, &gauge));
}

void report_old_bad_files(const char* dir) {
  List<DirEntry> bad;
  if (!dir_list(dir, is_bad_name, bad)) return;
  for (const DirEntry& e : bad) log_message(1, LOG_TRAFFIC, "Old bad file found in inbound: %s", e.name);
}

// Packets and bundles of dir, each sorted, and the names of the records of bundles' handled packets. Only
// regular files: a directory or device with such a name is no mail. IO_ERROR, logged, when the directory cannot
// be read.
Result list_inbound(const char* dir, std::vector<DirEntry>& packets, std::vector<DirEntry>& bundles,
                    std::vector<std::string>& records) {
  List<DirEntry> listed;
  const auto wanted = [](const char* n) {
    return is_packet_name(n) || is_bundle_name(n) || is_bundle_progress_name(n);
  };
  if (!dir_list(dir, wanted, listed)) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Failed to read directory \"%s\"", dir);
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    return failure(Outcome::IO_ERROR, err);
  }
  for (const DirEntry& e : listed) {
    if (e.is_symlink) log_message(1, LOG_PROBLEM, "Skipping %s in the inbound, it is a symbolic link", e.name);
    if (!e.is_regular) continue;
    if (is_bundle_progress_name(e.name))
      records.push_back(e.name);
    else
      (is_packet_name(e.name) ? packets : bundles).push_back(e);
  }
  sort_inbound(packets);
  sort_inbound(bundles);
  return RESULT_OK;
}

// Why the job must stop after a file, from the flags that long loops test.
Result stop_reason() { return failure(g_flags.out_of_memory ? Outcome::OUT_OF_MEMORY : Outcome::STOPPED); }

Result toss_listed(const char* dir) {
  std::vector<DirEntry> packets, bundles;
  try {
    std::vector<std::string> records;
    if (const Result listed = list_inbound(dir, packets, bundles, records); !listed.ok())
      return failure(Outcome::STOPPED, listed.error);
    bundle_progress_clean(dir, records, bundles);
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return failure(Outcome::OUT_OF_MEMORY);
  }
  // The last checkpoint is the run frame's, at the end of the job.
  CheckpointGauge gauge;
  // A packet that fails in the background fails its checkpoint, and the files it came from are tossed again.
  const PacketWritesInBackground writes;
  checkpoint_taken(gauge);
  // A checkpoint that fails has logged why; the inbound files since the last one stay.
  auto toss_all = [&](const std::vector<DirEntry>& files,
                      Result (*toss)(const std::string&, const DirEntry&, CheckpointGauge&)) {
    InboundReadAhead ahead(dir, files);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const DirEntry& e = files[i];
      if (job_must_stop()) return stop_reason();
      ahead.at(i);
      if (const Result tossed = toss(path_join(dir, e.name), e, gauge); !tossed.ok()) return tossed;
      if (!toss_checkpoint_after_file(gauge, e.size)) return failure(Outcome::STOPPED);
    }
    return RESULT_OK;
  };
  Result tossed = toss_all(packets, toss_packet);
  if (tossed.ok()) tossed = toss_all(bundles, toss_bundle);
  // However the toss ended, the checkpoint still running beside it deletes its files once it is done.
  if (!(tossed.ok() ? toss_checkpoint_at_end(gauge) : toss_checkpoint_settle()) && tossed.ok())
    return failure(Outcome::STOPPED);
  if (!tossed.ok()) return tossed;
  return job_must_stop() ? stop_reason() : RESULT_OK;
}

}  // namespace

bool is_packet_name(const char* name) {
  return std::char_traits<char>::length(name) == 12 && str_ieq(name + 8, ".pkt");
}

bool is_bad_name(const char* name) {
  const std::size_t n = std::char_traits<char>::length(name);
  return n >= 5 && str_ieq(name + n - 4, ".bad");
}

void sort_inbound(std::vector<DirEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.time != b.time) return a.time < b.time;
    return str_icompare(a.name, b.name) < 0;
  });
}

void toss_dir_start(const char* dir) {
  log_message(3, LOG_PROGRESS, "Tossing files in %s...", dir);
  start_toss_job();
}

Result toss_dir(const char* dir) {
  report_old_bad_files(dir);
  if (const Result tossed = toss_listed(dir); !tossed.ok()) return tossed;
  stats_print_summary();
  return RESULT_OK;
}

int toss_file_start(const char* path, DirEntry& entry) {
  log_message(3, LOG_PROGRESS, "Tossing file %s...", path);
  start_toss_job();
  DirInfo info;
  const bool found = platform().stat_path(path, info, true) == 0;
  // Only a regular file is mail: a directory would be moved away whole as a bad bundle, and a pipe would
  // never reach its end.
  if (!found || !info.is_regular) {
    const int err = !found ? last_os_error() : info.is_dir ? EISDIR : EINVAL;
    log_message(1, LOG_ERROR, "Failed to read file \"%s\"", path);
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    return 0;
  }
  entry = DirEntry{};
  copy_bounded(entry.name, path_basename(path));
  entry.time = info.mtime;
  entry.size = info.size;
  entry.is_dir = info.is_dir;
  entry.is_regular = info.is_regular;
  return 1;
}

Result toss_file(const char* path, const DirEntry& entry) {
  // The run frame's checkpoint ends the job; a big bundle may have more between its packets.
  CheckpointGauge gauge;
  checkpoint_taken(gauge);
  const Result tossed = is_packet_name(entry.name) ? toss_packet(path, entry, gauge) : toss_bundle(path, entry, gauge);
  if (!tossed.ok()) return tossed;
  // Set while the file was tossed, by a failure that did not stop the file itself.
  if (job_must_stop()) return stop_reason();
  stats_print_summary();
  return RESULT_OK;
}

}  // namespace tw
