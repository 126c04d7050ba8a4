// Echomail handling: access checks, SEEN-BY and PATH, duplicates, forwarding to the links and import into the
// area's messagebase, for tossed and for scanned messages alike.
#pragma once

#include "base/list.h"
#include "base/node_addr.h"

namespace tw {

struct MailMessage;
struct PathBlock;

// 1 go on, 0 stop the job (memory ran out, or a packet or the messagebase could not be written). Refused
// messages go to the BAD area and give 1.
[[nodiscard]] int handle_echomail(MailMessage& message);
// Appends address to the PATH lines unless it already ends them; 0 when memory ran out.
[[nodiscard]] int add_own_path(List<PathBlock>& path, const NodeAddr& address);

}  // namespace tw
