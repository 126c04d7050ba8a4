// Scanning: export of messages written locally in the message areas.
#pragma once

namespace tw {

int scan_all();                      // SCAN
int scan_area_job(const char* tag);  // SCANAREA
int scan_list(const char* file);     // SCANLIST

}  // namespace tw
