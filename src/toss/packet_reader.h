// The Type-2 packet reader: checks a packet and hands each message in it to a handler.
#pragma once

#include <string>

#include "base/files.h"
#include "mb/messagebase.h"
#include "packet/packet_header.h"

namespace tw {

// Reads one packet and hands each of its messages to handler, reusing one MailMessage (a handler that keeps
// anything copies it). entry gives the name and size for the log line; from_bundle is not used here. A packet
// that fails a check or is damaged is set aside with bad_file. Returns 1 when the caller goes on with the next
// file (read to its end, not openable, or set aside; messages handed on before a failure stay handled) and 0
// when tossing must stop (out of memory, user break, or the handler returned 0). *read_to_end, when given, is
// set only for a packet read up to its end marker: only such a packet may be deleted after the job.
[[nodiscard]] int read_packet(const std::string& path, const DirEntry& entry, int from_bundle,
                              const MessageHandler& handler, bool* read_to_end = nullptr);

}  // namespace tw
