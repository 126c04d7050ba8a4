// The outbound manager: packs closed packets into bundles and keeps the flow files for the mailer.
#pragma once

namespace tw {

// Packs every closed packet of the packet directory; 1 or 0.
int outbound_pass();

}  // namespace tw
