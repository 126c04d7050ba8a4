// Process-wide state: the flags that end jobs and the driver reports at exit, the kind of job that feeds the
// message handlers, and the counters of the current run.
#pragma once

#include <csignal>
#include <cstdint>

namespace tw {

struct ProcessFlags {
  volatile std::sig_atomic_t user_break = 0;  // set by the break signals only
  int out_of_memory = 0;
  int io_error = 0;
  int io_error_code = 0;  // the OS error code that goes with io_error
  int job_abort = 0;      // a problem after which the job must stop
  // A file was left for the next run after a failure (an unpacker that did not run, a packet that cannot be
  // opened): the job goes on with the rest, but ends as failed, so the return code tells the scheduler.
  int job_incomplete = 0;
  int no_security = 0;    // NOSECURITY: packets are tossed without checks
  int tossing = 0;        // which kind of job feeds the message handlers
  int scanning = 0;
  int rescanning = 0;
};
// The configuration's changed flag lives in the configuration itself (Config::changed).

extern ProcessFlags g_flags;

// Back to the start state (for tests).
void reset_process_flags();

// Sets the I/O-error flag with the OS code that goes with it.
void set_io_error(int code);

// Counters of one run, reset by run_begin.
struct RunCounters {
  std::uint32_t read = 0;      // messages handed to the dispatcher by a toss
  std::uint32_t written = 0;   // messages written to outbound packets
  std::uint32_t imported = 0;  // messages stored in local areas
  std::uint32_t routed = 0;    // netmail routed to another system
  std::uint32_t bad = 0;       // messages stored in the BAD area
  std::uint32_t dupes = 0;     // echomail found in the duplicate table
  std::uint32_t exported = 0;  // messages exported by a scan (the scanner's own counter)
};

extern RunCounters g_run;

}  // namespace tw
