// The netmail this system writes back to the sender of a netmail: a bounce when routing refuses it, a receipt
// when mail for this system asks for one, and an audit reply when mail routed through it asks for one. Each
// reply is composed as generated mail and routed through handle_netmail like any other netmail.
#pragma once

namespace tw {

struct MailMessage;

// Each returns 1 (also when no route leads back to the sender, after one log line, and whatever routing the
// reply gave), or 0 when memory ran out.
// reason: the warning that opens the bounce, already filled in.
[[nodiscard]] int send_bounce(const MailMessage& message, const char* reason);
[[nodiscard]] int send_receipt(const MailMessage& message);
[[nodiscard]] int send_audit(const MailMessage& message);

}  // namespace tw
