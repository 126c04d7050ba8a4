// Start-up, job selection and exit of the program.
#pragma once

#include <string>

namespace tw {

// Runs the program with its command line; never returns (it leaves through program_exit).
[[noreturn]] void tarnwick_main(int argc, char** argv);
[[noreturn]] void program_exit(int code);

// Creates the busy file next to the configuration, waiting while another process holds it; 1 when this process
// created it, 0 when it could not or the user broke off the wait. A run's busy file carries its process and
// host (stamped); LOCK's carries nothing and is never taken for stale. A busy file that a run on this host left
// when its process ended is removed (told on the console and in stale_note, for the log) and taken.
[[nodiscard]] int config_lock(const std::string& config_path, bool stamped = true, std::string* stale_note = nullptr);
void config_unlock(const std::string& config_path);

[[nodiscard]] int open_services();
void close_services();

// The configuration path: TWCONFIGFILE, else TARNWICK.CFG (or tarnwick.cfg when only that exists), replaced by
// a SETTINGS value; always made absolute.
std::string resolve_config_path(const char* settings);

}  // namespace tw
