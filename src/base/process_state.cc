/*
 * Defines the process-wide flags and run counters, resets both together, and records an I/O
 * failure and its code in one step.
 */
#include "base/process_state.h"

namespace tw {

ProcessFlags g_flags;
RunCounters g_run;

void reset_process_flags() {
  g_flags.user_break = 0;
  g_flags.out_of_memory = 0;
  g_flags.io_error = 0;
  g_flags.io_error_code = 0;
  g_flags.job_abort = 0;
  g_flags.job_incomplete = 0;
  g_flags.no_security = 0;
  g_flags.tossing = 0;
  g_flags.scanning = 0;
  g_flags.rescanning = 0;
  g_run = RunCounters{};
}

void set_io_error(int code) {
  g_flags.io_error = 1;
  g_flags.io_error_code = code;
}

}  // namespace tw
