#include "netmail/netmail.h"

#include "driver/log.h"

namespace tw {

// Routing is not built yet: netmail is only reported.
int handle_netmail(MailMessage&) {
  log_message(1, LOG_PROBLEM, "Netmail routing is not available, message not handled");
  return 1;
}

}  // namespace tw
