// Serial numbers for the MSGIDs of the netmail that Tarnwick writes itself. They never repeat from one run to
// the next: a run reserves a block of numbers in a small file beside the outbound's other state (durably, before
// it hands out the first of them), and no number is below the clock's seconds, so even a lost file gives
// numbers ahead of those given before as long as fewer than one a second were used on average.
#pragma once

#include <cstdint>
#include <string>

namespace tw {

constexpr const char* MSGID_SERIAL_FILE_NAME = "twmsgid";
constexpr std::uint32_t MSGID_SERIAL_BLOCK = 64;

// Where the reservations are kept; empty keeps them in memory only. Drops what this process had reserved.
void msgid_serial_use_file(const std::string& path);
// The next serial, never 0. When the reservation cannot be written the number still comes (from the clock and
// the numbers given in this run) and the failure waits for msgid_serial_take_error.
std::uint32_t msgid_serial_next();
// 1 once for each failure to keep a reservation, with the file and the system's error code; else 0.
int msgid_serial_take_error(std::string& path, int& code);

}  // namespace tw
