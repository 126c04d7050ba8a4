// Netmail routing: remapping, external programs, AreaFix hand-off, import into netmail areas, bounces and the
// way to the next hop.
#pragma once

#include "base/node_addr.h"

namespace tw {

struct MailMessage;

// Handles one netmail message from the dispatcher: tossed, scanned, or composed by this system. 1 go on, 0
// abort the job (out of memory, a failing writer or messagebase, AreaFix failure, or an external command that
// ended with a status above 19).
[[nodiscard]] int handle_netmail(MailMessage& message);

// Gives the message a new destination (REMAPNODE, REMAP): the addressee becomes name unless that is "*", the
// addressing kludges are made anew for the new addresses, and a "Remapped to" line names the AKA of the route
// that now applies. 0 when memory ran out.
[[nodiscard]] int change_destination(MailMessage& message, const NodeAddr& address, const char* name);

}  // namespace tw
