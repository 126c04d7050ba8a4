// AreaFix: requests by which linked nodes manage their echomail subscriptions by netmail.
#pragma once

namespace tw {

struct MailMessage;

// 1 when the request was handled (also when refused), 0 when the job must stop.
int areafix_handle(MailMessage& request);

}  // namespace tw
