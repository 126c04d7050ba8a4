// The toss and scan jobs as the command line runs them: each job's own start, then its work inside the run
// frame, which the driver puts around every job so that no subsystem has to call back up for it.
#pragma once

namespace tw {

// 1 when the job did all its work; 0 when it could not start or stopped (the frame then ends as failed).
[[nodiscard]] int toss_dir_job(const char* dir);    // TOSS and TOSSDIR
[[nodiscard]] int toss_file_job(const char* path);  // TOSSFILE
[[nodiscard]] int scan_all_job();                   // SCAN
[[nodiscard]] int scan_area_job(const char* tag);   // SCANAREA
[[nodiscard]] int scan_list_job(const char* path);  // SCANLIST

}  // namespace tw
