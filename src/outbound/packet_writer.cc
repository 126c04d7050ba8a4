#include "outbound/packet_writer.h"

namespace tw {

// No packets are written yet, so there is nothing to close.
void close_all_packets() {}
void free_open_packets() {}

}  // namespace tw
