#include "outbound/outbound.h"

namespace tw {

// Nothing is packed yet.
int outbound_pass() { return 1; }

}  // namespace tw
