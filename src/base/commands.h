// Expansion of the external command templates (packer, unpacker, external netmail programs). Every value goes
// into the command as one shell word, so a bundle name or a subject can never change what the command does.
#pragma once

#include <cstddef>

namespace tw {

// Both expansions copy the template and replace "%" and a known letter by the value; "%" and any other
// character gives that character alone ("%%" is "%"), and a "%" at the very end stays. Each value is quoted
// whole with shell_quote, control bytes included; a placeholder that the template wraps in quotes
// ('%a' or "%a") is replaced, quotes included, by that quoted word, and one inside a longer quoted stretch
// closes and reopens the quotes around it. An empty value adds nothing unless the template quotes it.
// Return 1, or 0 with an empty output when the expansion needs more than size-1 characters (a command is
// never cut) or the template escapes a placeholder with a backslash.

// "%a" the archive, "%f" the file (either case).
[[nodiscard]] int expand_packer_command(const char* tmpl, char* output, std::size_t size, const char* archive,
                                        const char* file);

// "%r" (lower case only) the RFC-style file with network addresses, "%R" (upper case only) the one with
// Internet addresses, "%m" the message file, "%s" subject, "%x" date, "%f" sender, "%t" addressee, "%o" origin
// address, "%d" destination address (these in either case).
[[nodiscard]] int expand_command(const char* tmpl, char* output, std::size_t size, const char* rfc_file,
                                 const char* rfc_internet_file, const char* message_file, const char* subject,
                                 const char* date, const char* from, const char* to, const char* orig,
                                 const char* dest);

}  // namespace tw
