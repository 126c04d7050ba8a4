#include "areafix/areafix.h"

#include "driver/log.h"

namespace tw {

// Requests are not answered yet.
int areafix_handle(MailMessage&) {
  log_message(1, LOG_AREAFIX, "AreaFix is not available, request not handled");
  return 1;
}

}  // namespace tw
