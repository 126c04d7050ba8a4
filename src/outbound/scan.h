// Scanning: export of messages written locally in the message areas. The area's messagebase finds the new
// local messages and marks them sent; each is handed to the handler given (the dispatcher) as tossed mail is,
// but as a scan.
#pragma once

#include "mb/messagebase.h"

namespace tw {

struct MailMessage;

// The three jobs. The driver calls scan_start before run_begin (it sets the scanning flag) and the job inside
// the run frame. 1 when every area was scanned (the summary is then logged); 0 when an area failed.
void scan_start();
[[nodiscard]] int scan_all(const MessageHandler& handler);                    // SCAN: the areas that can be scanned
[[nodiscard]] int scan_area(const char* tag, const MessageHandler& handler);  // SCANAREA
[[nodiscard]] int scan_list(const char* path,
                            const MessageHandler& handler);  // SCANLIST: one tag a line; the first failure ends

// Checks and scans one area (tag ignoring case); 0 after logging why it cannot be scanned, or when its scan
// failed.
[[nodiscard]] int scan_one(const char* tag, const MessageHandler& handler);

// The callback given to the messagebase's scan: logs the message and returns what handler says of it. The
// messagebase counts the messages it marks sent.
[[nodiscard]] int export_message(MailMessage& message, const MessageHandler& handler);

}  // namespace tw
