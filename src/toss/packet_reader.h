// The Type-2 packet reader: checks a packet and hands each message in it to a handler.
#pragma once

#include <string>

#include "base/files.h"
#include "base/result.h"
#include "mb/messagebase.h"
#include "packet/packet_header.h"

namespace tw {

// Reads one packet and hands each of its messages to handler, reusing one MailMessage (a handler that keeps
// anything copies it). entry gives the name and size for the log line; from_bundle is not used here. What became
// of the packet, each failure logged:
//   OK             read up to its end marker: only such a packet may be deleted after the job;
//   REFUSED        it failed a check (not Type-2, not addressed to us, wrong password) and was set aside;
//   DAMAGED        it is cut short or breaks off inside a message and was set aside; the messages handed on
//                  before stay handled;
//   IO_ERROR       it could not be opened and stays where it is;
//   OUT_OF_MEMORY, STOPPED  tossing must stop (a read error, a user break, or the handler returned 0; a read
//                  error leaves the packet where it is and sets the I/O-error flag).
[[nodiscard]] Result read_packet(const std::string& path, const DirEntry& entry, int from_bundle,
                                 const MessageHandler& handler);

// Whether tossing goes on with the next file after what read_packet said.
inline bool toss_goes_on(const Result& read) {
  return read.outcome != Outcome::OUT_OF_MEMORY && read.outcome != Outcome::STOPPED;
}

}  // namespace tw
