// The files through which external netmail programs (ROBOTNAME) get a message: the message file in the
// format of a *.msg message, and the RFC-style file with mail headers, in network-style ("2:280/1.0@FidoNet")
// or Internet-style ("Joe_Sysop@f1.n280.z2.fidonet.org") addresses.
#pragma once

#include <string>

namespace tw {

struct MailMessage;

// The Internet domain of the network that the configuration names "FidoNet" (or gives no name).
constexpr const char* FIDONET_INTERNET_DOMAIN = "fidonet.org";

// The bytes of the message file: the 190-byte *.msg header (attributes with Sent added), the text, the SEEN-BY
// and PATH lines and a closing zero byte.
std::string message_file_bytes(const MailMessage& message);
// The RFC-style file: header lines, an empty line and the body wrapped at 78 characters, lines ended by a line
// feed. Control characters in header values become blanks, so no value can start a header line of its own.
std::string rfc_message_text(const MailMessage& message, bool internet_addresses);

// Write the files to path (which exists already and is replaced). 1, or 0 after logging; a failed write also
// sets the I/O-error flag.
[[nodiscard]] int write_message_file(const MailMessage& message, const std::string& path);
[[nodiscard]] int write_rfc_file(const MailMessage& message, const std::string& path, bool internet_addresses);

}  // namespace tw
