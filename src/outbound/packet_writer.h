// The packet writer: outbound packets open during a job.
#pragma once

namespace tw {

// Closes every open outbound packet (complete and renamed as closed).
void close_all_packets();
// Forgets the open-packet list.
void free_open_packets();

}  // namespace tw
