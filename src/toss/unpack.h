// Unpacking inbound bundles: recognising the archive type by its first bytes, running the configured unpack
// command in a private directory, and tossing the packets that come out.
#pragma once

#include <cstddef>
#include <string>

#include "base/files.h"
#include "config/config.h"

namespace tw {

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

// Tosses one bundle. Returns 1 to go on with the next file, 0 when the job must stop. *handled is set when
// every packet of the bundle was read to its end or set aside, so the bundle may be deleted after the job; it
// stays clear for a bundle that was set aside as .bad, deleted for being empty, or not fully tossed.
[[nodiscard]] int unpack_bundle(const std::string& path, const DirEntry& entry, bool* handled = nullptr);

}  // namespace tw
