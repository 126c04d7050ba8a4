// Scanning: export of messages written locally in the message areas. The area's messagebase finds the new
// local messages and marks them sent; each is handed to the dispatcher as tossed mail is, but as a scan.
#pragma once

namespace tw {

struct MailMessage;

// The three jobs, each inside the run frame. 1 when every area was scanned; 0 when the frame could not start
// or an area failed (the job then ends with the frame's failure path).
[[nodiscard]] int scan_all();                  // SCAN: every echomail and netmail area with a messagebase that can scan
[[nodiscard]] int scan_area(const char* tag);  // SCANAREA
[[nodiscard]] int scan_list(const char* path);  // SCANLIST: one tag a line; the first failing area ends the job

// Checks and scans one area (tag ignoring case); 0 after logging why it cannot be scanned, or when its scan
// failed.
[[nodiscard]] int scan_one(const char* tag);

// The callback given to the messagebase's scan: logs the message and returns HandleMessage's result. The
// messagebase counts the messages it marks sent.
int export_message(MailMessage& message);

}  // namespace tw
