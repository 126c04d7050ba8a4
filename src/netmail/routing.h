// The routing rules that netmail, its replies and the packet writer share: which ROUTE statement handles a
// destination, what the CHANGE statements make of a flavour, and whether a message has passed this system
// before.
#pragma once

#include "base/node_addr.h"
#include "config/config.h"

namespace tw {

struct MailMessage;

// The first ROUTE statement whose node pattern matches address; nullptr when none does.
RouteEntry* find_route(const NodeAddr& address);

// The flavour that the CHANGE statements give mail of flavour to next_hop: every statement in order that
// matches next_hop and selects flavour (as it was before any change) sets it; the last one wins. Echomail
// (flavour 0) counts as Normal for the selection, and a result of Normal keeps it echomail.
unsigned change_flavour(const NodeAddr& next_hop, unsigned flavour);

// "Hold", "Normal", "Direct" or "Crash" as routing log lines name a flavour; echomail is "Normal".
const char* route_flavour_name(unsigned flavour);

// True when a Via line of this program in the text names one of our AKAs.
bool shows_loop(const MailMessage& message);

}  // namespace tw
