// The run frame around every job: the same housekeeping before and after, whatever the job.
#pragma once

namespace tw {

// 1 when the job may go on; 0 when it must not (its own steps are then already undone).
[[nodiscard]] int run_begin();
// done: 1 after a job that completed its work, 0 after one that gave up. A job during which the I/O-error or
// out-of-memory flag was set counts as not done, so its inbound files stay. Returns the job's result: 1 when it
// was done and everything after it succeeded too (packing, deleting the tossed files, statistics, duplicates,
// the configuration) and no file was left for the next run after a failure (the job-incomplete flag, which
// run_begin clears); 0 otherwise, each failure logged where it happened.
[[nodiscard]] int run_end(int done);

// run_begin, then work, then run_end with what work returned (1 done, 0 gave up). The job's result: 0 when the
// frame could not start, else what run_end says.
template <typename Work>
[[nodiscard]] int in_run_frame(Work&& work) {
  if (!run_begin()) return 0;
  return run_end(work());
}

}  // namespace tw
