// Netmail packets in the outbound: a node's flavoured netmail packet (".out", ".cut", ".dut", ".hut") collects
// the messages of every netmail packet closed for it until the mailer sends it.
#pragma once

#include <string>

namespace tw {

// A Type-2 packet is at least its 58-byte header and the two zero bytes that end it.
constexpr long PACKET_HEADER_BYTES = 58;
constexpr long MIN_PACKET_BYTES = PACKET_HEADER_BYTES + 2;

// Puts the messages of the closed packet source into the node's netmail packet of the flavour: appended over
// the two end bytes of a sound existing packet, or as a new packet written under a temporary name and renamed
// without replacing. An existing packet that is shorter than 60 bytes or does not end in two zero bytes is
// renamed aside (".bad") and a new one started; a damaged source is renamed aside the same way instead of
// being appended. The netmail packet is on disk before the source is deleted. 1 when the source was handled;
// 0 after logging, with the netmail packet as it was (a failed write also sets the I/O-error flag).
[[nodiscard]] int put_netmail_packet(const std::string& source, const std::string& base, int flavour);

}  // namespace tw
