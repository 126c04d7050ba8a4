// The dispatcher every message passes through, echomail handling, and the BAD area.
#pragma once

#include <string_view>

#include "base/list.h"
#include "base/node_addr.h"
#include "config/config.h"
#include "toss/auto_add.h"
#include "toss/echomail.h"

namespace tw {

struct MailMessage;

// 1 go on, 0 abort the job: echomail to handle_echomail, netmail to the netmail handler. A message whose
// "AREA:" line named no tag is neither: it goes to the BAD area.
int HandleMessage(MailMessage& message);

// Netmail routing stands above the toss and AreaFix, and both hand it messages: the dispatcher its netmail,
// AreaFix its replies. The driver sets handle_netmail here once at start; without a handler netmail is
// refused with a log line and the job stops (the inbound stays).
using NetmailHandler = int (*)(MailMessage& message);
void set_netmail_handler(NetmailHandler handler);
// 1 go on, 0 abort the job.
[[nodiscard]] int pass_to_netmail(MailMessage& message);

// Puts the message, with an explanation block in front of its text, into the first BAD area. 1, or 0 when
// memory ran out or the BAD area could not store it. Without a BAD area the message is lost with a log line.
[[nodiscard]] int move_to_bad_area(MailMessage& message, const char* reason);
// The subject without its reply prefixes ("Re:", "Re^2:", "Re[2]:").
const char* strip_re(const char* subject);

}  // namespace tw
