#include "driver/driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/buf_file.h"
#include "base/busy_files.h"
#include "base/deletion_queue.h"
#include "base/files.h"
#include "base/log.h"
#include "base/msgid_serial.h"
#include "base/process_state.h"
#include "base/run_state.h"
#include "base/text.h"
#include "base/version.h"
#include "config/config.h"
#include "config/config_check.h"
#include "config/config_reader.h"
#include "config/config_warnings.h"
#include "driver/command_line.h"
#include "driver/jobs.h"
#include "driver/maintenance.h"
#include "mb/messagebase.h"
#include "netmail/netmail.h"
#include "nodelist/nodelist.h"
#include "nodelist/twnl_index.h"
#include "outbound/packet_writer.h"
#include "platform/platform.h"
#include "toss/checkpoint_intent.h"
#include "toss/dispatch.h"
#include "toss/dupe_table.h"
#include "toss/stats.h"

namespace tw {
namespace {

// Clean-up markers: program_exit undoes exactly what was done.
struct Markers {
  bool platform_started = false;
  bool config_initialised = false;
  bool config_locked = false;
  bool services_open = false;
  bool start_logged = false;
  bool log_open = false;
  bool dupes_allocated = false;
} g_markers;

std::string g_config_path;
// What finishing a killed toss's checkpoint logged before the start of the log.
std::vector<HeldLogLine> g_recovery_lines;

int platform_start() { return 1; }
void platform_stop() {}

bool given(int index) { return arg_table()[index].value != nullptr; }
const char* value(int index) { return arg_table()[index].value; }

// Return codes: every job that ran was done; a job failed or was stopped (what it did not finish stays for the
// next run, and the log says why); the program could not start.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_JOB_FAILED = 1;
constexpr int EXIT_NOT_STARTED = 10;

// 1 when every job that ran was done.
int run_jobs() {
  int done = 1;
  if (given(ARG_TOSS)) {
    if (!toss_dir_job(g_cfg.inbound)) done = 0;
  } else if (given(ARG_TOSSFILE)) {
    if (!toss_file_job(value(ARG_TOSSFILE))) done = 0;
  }

  int further = 1;
  if (given(ARG_TOSSDIR)) {
    further = toss_dir_job(value(ARG_TOSSDIR));
  } else if (given(ARG_SCAN)) {
    further = scan_all_job();
  } else if (given(ARG_SCANAREA)) {
    further = scan_area_job(value(ARG_SCANAREA));
  } else if (given(ARG_SCANLIST)) {
    further = scan_list_job(value(ARG_SCANLIST));
  } else if (given(ARG_RESCAN)) {
    unsigned long long count = 0;
    if (given(ARG_RESCANMAX)) parse_decimal(value(ARG_RESCANMAX), 0x7FFFFFFF, count);
    if (!given(ARG_RESCANNODE)) {
      log_message(1, LOG_COMMAND, "No RESCANNODE specified");
      further = 0;
    } else {
      further = rescan_job(value(ARG_RESCAN), value(ARG_RESCANNODE), static_cast<long>(count));
    }
  } else {
    static const struct {
      int arg;
      int kind;
    } sends[] = {{ARG_SENDLIST, 1}, {ARG_SENDQUERY, 2}, {ARG_SENDUNLINKED, 3}, {ARG_SENDHELP, 4}, {ARG_SENDINFO, 5}};
    bool sent = false;
    for (const auto& s : sends) {
      if (given(s.arg)) {
        further = send_job(value(s.arg), s.kind);
        sent = true;
        break;
      }
    }
    if (!sent && given(ARG_REMOVE))
      further = remove_job(value(ARG_REMOVE));
    else if (!sent && given(ARG_PURGE))
      further = purge_job(value(ARG_PURGE));
  }
  return done && further ? 1 : 0;
}

bool job_given() {
  static const int JOBS[] = {ARG_TOSS,     ARG_TOSSFILE, ARG_TOSSDIR,   ARG_SCAN,     ARG_SCANAREA,
                             ARG_SCANLIST, ARG_RESCAN,   ARG_SENDQUERY, ARG_SENDLIST, ARG_SENDUNLINKED,
                             ARG_SENDHELP, ARG_SENDINFO, ARG_REMOVE,    ARG_PURGE};
  for (const int j : JOBS) {
    if (given(j)) return true;
  }
  return false;
}

// Settings that will fail every run, told on every run; a run without a job is how a sysop checks a new
// configuration, so there they reach the console whatever the log level.
void report_config_warnings() {
  std::vector<std::string> warnings = config_warnings(g_cfg);
  if (g_cfg.nodelist_format && str_ieq(g_cfg.nodelist_format->name, "TWNL")) {
    for (std::string& w : twnl_index_warnings(g_cfg.nodelist_path)) warnings.push_back(std::move(w));
  }
  const bool to_console = !job_given() && static_cast<unsigned>(g_cfg.log_level) < 2;
  for (const std::string& w : warnings) {
    log_message(2, LOG_ERROR, "Warning: %s", w.c_str());
    if (to_console) std::printf("Warning: %s\n", w.c_str());
  }
}

void end_of_run_report() {
  if (g_flags.out_of_memory) log_message(1, LOG_ERROR, "Out of memory");
  if (g_flags.io_error) log_message(1, LOG_ERROR, "I/O error: %s", os_error_text(g_flags.io_error_code));
  if (g_flags.user_break) log_message(1, LOG_ERROR, "*** User break ***");
}

}  // namespace

std::string resolve_config_path(const char* settings) {
  std::string path;
  if (settings) {
    path = settings;
  } else if (const char* env = platform().get_env("TWCONFIGFILE")) {
    path = env;
  } else {
    DirInfo info;
    const bool upper = platform().stat_path("TARNWICK.CFG", info, true) == 0;
    const bool lower = platform().stat_path("tarnwick.cfg", info, true) == 0;
    path = !upper && lower ? "tarnwick.cfg" : "TARNWICK.CFG";
  }
  if (!path.empty() && path[0] != '/') {
    const std::string cwd = platform().current_dir();
    if (!cwd.empty()) path = path_join(cwd, path);
  }
  return path;
}

int config_lock(const std::string& config_path, bool stamped, std::string* stale_note) {
  const std::string busy = config_path + ".busy";
  for (;;) {
    // Test and creation are one step, so two processes that start together never both run.
    const int created = busy_create(busy, stamped ? busy_stamp() : "");
    if (created == 1) {
      if (stamped) busy_remove_leftovers(busy);
      return 1;
    }
    if (created < 0) {
      std::printf("Failed to create lock file %s\n", busy.c_str());
      return 0;
    }
    if (const long pid = busy_remove_stale(busy)) {
      const std::string note = str_printf("Removed stale busy file %s left by process %ld", busy.c_str(), pid);
      std::printf("%s\n", note.c_str());
      if (stale_note) *stale_note = note;
      continue;
    }
    std::printf("Configuration file %s is already in use (busy file %s, UNLOCK removes it), waiting 10 seconds...\n",
                config_path.c_str(), busy.c_str());
    std::fflush(stdout);
    // Waits the ten seconds in short steps, so that a run queued behind a short one starts as soon as the
    // busy file is gone, and a break is seen at once.
    for (int step = 0; step < 100 && !g_flags.user_break && file_exists(busy); ++step) platform().sleep_ms(100);
    if (g_flags.user_break) return 0;
  }
}

void config_unlock(const std::string& config_path) { file_delete(config_path + ".busy"); }

int open_services() {
  if (!log_open(g_cfg.log_file)) {
    close_services();
    return 0;
  }
  g_markers.log_open = true;
  // A toss killed while a checkpoint waited for the disk is finished before anything reads the duplicate
  // journal or the packet directory; its lines follow the start of the log.
  log_hold(&g_recovery_lines);
  checkpoint_recover();
  log_hold(nullptr);
  if (g_cfg.dupe_mode != DUPE_IGNORE) {
    if (!dupe_init(g_cfg.dupe_buffer_size)) {
      std::printf("No memory for dupe-check buffer\n");
      close_services();
      return 0;
    }
    g_markers.dupes_allocated = true;
    if (!dupe_load(g_cfg.dupe_file)) {
      close_services();
      return 0;
    }
  }
  if (!stats_load(g_cfg.stats_file)) return 0;
  // Beside the bundle-name index: the state of this node's outbound, guarded by the busy file.
  msgid_serial_use_file(path_join(g_cfg.packet_dir, MSGID_SERIAL_FILE_NAME));
  g_flags.out_of_memory = 0;
  g_flags.io_error = 0;
  g_flags.job_abort = 0;
  mb_mark_in_use(g_cfg);
  return 1;
}

void close_services() {
  if (g_markers.dupes_allocated) dupe_free();
  g_markers.dupes_allocated = false;
  if (g_markers.log_open) log_close();
  g_markers.log_open = false;
  free_open_packets();
  deletion_queue_free();
}

void program_exit(int code) {
  if (g_markers.start_logged) log_message(2, LOG_GENERAL, "%s end ", PROGRAM_NAME);
  if (g_markers.config_locked) config_unlock(g_config_path);
  if (g_markers.services_open) close_services();
  if (g_markers.config_initialised) config_free(g_cfg);
  if (g_markers.platform_started) platform_stop();
  std::fflush(stdout);
  std::exit(code);
}

void tarnwick_main(int argc, char** argv) {
  // Everything this run opens, queues and remembers, from the first job to program_exit.
  ScopedRunState run;
  platform().install_break_handler(&g_flags.user_break);
  // The dispatcher and AreaFix stand below netmail routing; they reach it through this handler.
  set_netmail_handler(handle_netmail);
  if (!platform_start()) program_exit(EXIT_NOT_STARTED);
  g_markers.platform_started = true;
  // Many links mean many open packets.
  platform().raise_fd_limit();

  if (argc == 2) {
    const std::string only = argv[1];
    if (only == "?") {
      print_command_help(arg_table());
      program_exit(EXIT_DONE);
    }
    // What a sysop types first on any Unix program; only ever alone, so no keyword is shadowed.
    if (only == "--help" || only == "-h") {
      print_usage();
      program_exit(EXIT_DONE);
    }
    if (only == "--version" || only == "-V") {
      print_version();
      program_exit(EXIT_DONE);
    }
  }
  if (!parse_command_line(arg_table(), argc, argv)) program_exit(EXIT_NOT_STARTED);
  if (given(ARG_VERSION)) {
    print_version();
    program_exit(EXIT_DONE);
  }
  g_config_path = resolve_config_path(value(ARG_SETTINGS));

  if (given(ARG_LOCK)) {
    if (!config_lock(g_config_path, false)) {
      std::printf("Failed to lock configuration file %s\n", g_config_path.c_str());
      program_exit(EXIT_NOT_STARTED);
    }
    std::printf("Tarnwick is now locked, use UNLOCK to unlock \n");
    program_exit(EXIT_DONE);
  }
  if (given(ARG_UNLOCK)) {
    config_unlock(g_config_path);
    program_exit(EXIT_DONE);
  }

  config_init(g_cfg);
  g_markers.config_initialised = true;
  std::string stale_note;
  if (!config_lock(g_config_path, true, &stale_note)) {
    std::printf("Failed to lock configuration file %s\n", g_config_path.c_str());
    program_exit(EXIT_NOT_STARTED);
  }
  g_markers.config_locked = true;

  int code = 0;
  long line = 0;
  std::string message;
  if (!config_read(g_config_path, g_cfg, code, line, message)) {
    if (code == CONFIG_ERR_SYNTAX)
      std::printf("Configuration error in %s on line %ld:\n%s\n", g_config_path.c_str(), line, message.c_str());
    else if (code == CONFIG_ERR_MEMORY)
      std::printf("Out of memory\n");
    else
      std::printf("Failed to read configuration file %s\n", g_config_path.c_str());
    program_exit(EXIT_NOT_STARTED);
  }
  if (!config_check(g_cfg, message)) {
    std::printf("Configuration error in %s:\n%s\n", g_config_path.c_str(), message.c_str());
    program_exit(EXIT_NOT_STARTED);
  }
  if (!open_services()) program_exit(EXIT_NOT_STARTED);
  g_markers.services_open = true;

  log_message(2, LOG_GENERAL, "%s %s", PROGRAM_NAME, PROGRAM_VERSION);
  g_markers.start_logged = true;
  if (!stale_note.empty()) log_message(1, LOG_GENERAL, "%s", stale_note.c_str());
  log_release(g_recovery_lines);
  report_config_warnings();
  if (given(ARG_NOSECURITY)) {
    g_flags.no_security = 1;
    log_message(2, LOG_TRAFFIC, "Packets will be tossed without security checks");
  }
  const int done = run_jobs();
  end_of_run_report();
  // A flag that no job turned into its result still means that something was left undone.
  const bool failed =
      !done || g_flags.job_incomplete || g_flags.out_of_memory || g_flags.io_error || g_flags.user_break;
  program_exit(failed ? EXIT_JOB_FAILED : EXIT_DONE);
}

}  // namespace tw
