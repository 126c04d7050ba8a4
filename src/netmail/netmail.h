// Netmail routing: remapping, external programs, AreaFix hand-off, import into netmail areas, bounces and the
// way to the next hop.
#pragma once

namespace tw {

struct MailMessage;

// 1 go on, 0 abort the job.
int handle_netmail(MailMessage& message);

}  // namespace tw
