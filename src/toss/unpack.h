// Unpacking inbound bundles: recognising the archive type by its first bytes, running the configured unpack
// command in a private directory, and tossing the packets that come out.
#pragma once

#include <cstddef>
#include <string>

#include "base/files.h"
#include "base/result.h"
#include "config/config.h"

namespace tw {

struct CheckpointGauge;

// How many bytes of a bundle recognition looks at.
constexpr std::size_t ARCHIVE_SNIFF_SIZE = 40;

// True when the recognition text ("$" and two hex digits a byte, "?" any byte, anything else itself) matches
// the start of data. Only the n bytes read count: a text that needs more never matches.
bool archive_matches(const char* recognition, const unsigned char* data, std::size_t n);
// The first packer whose recognition text matches the file; nullptr when none does or the file cannot be
// opened (logged). A read error is logged and sets the I/O-error flag.
PackerEntry* recognize_archive(const std::string& path);

// Removes the private unpack directories that runs on this host left in TEMPDIR when their process was killed
// (their bundles are still in the inbound), each with a log line. Only directories of the name unpack_bundle
// gives are ever touched: "tarnwick-unpack-<host>-<pid>-" and six characters. Called with the configuration
// lock held.
void remove_stale_unpack_dirs();

// Tosses one bundle. What became of it, each failure logged:
//   OK             every packet in it was read to its end or set aside: it may be deleted after the job;
//   REFUSED        nothing of it was tossed: deleted for being empty, set aside as .bad for an unknown archive
//                  type, or left in the inbound (a name that the unpacker takes for a pattern, an unpack
//                  command too long);
//   DAMAGED        the archiver failed on it: set aside as .bad with the packets that came out tossed, or left
//                  in the inbound untossed when it could not be set aside;
//   IO_ERROR       it stays in the inbound: the archiver did not run;
//   otherwise      what read_packet said of the first packet from it that could be neither read to its end
//                  nor set aside (not opened, or its .bad name not taken): the bundle stays for it;
//   OUT_OF_MEMORY, STOPPED  the job must stop, and the bundle stays (a read error or a full disk, with the
//                  system's code and the I/O-error flag set; no private directory; a user break; or what a
//                  packet's read said).
// toss_goes_on (toss/packet_reader.h) tells the last two from the rest.
//
// With a gauge, a checkpoint may fall between the bundle's packets when enough has gathered since the last one;
// the packets handled of a bundle that stays in the inbound are recorded at the next checkpoint, and a later
// toss of the same file skips them (toss/bundle_progress.h).
[[nodiscard]] Result unpack_bundle(const std::string& path, const DirEntry& entry, CheckpointGauge* gauge = nullptr);

}  // namespace tw
