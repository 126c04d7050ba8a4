// Bundles: the archives in the packet directory into which each node's echomail is packed. A bundle name is a
// bundle number ("%08lx"), a dot, a day name and a digit; every node keeps its current bundle name, and the
// bundle-name index ("twindex" in the packet directory) keeps the names across runs.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "base/files.h"
#include "base/list.h"
#include "base/mail_names.h"
#include "config/config.h"

namespace tw {

// The bundle files of the packet directory, listed at the start of the outbound pass and kept up to date by
// packing. load_bundle_files returns 0 when the directory cannot be read (nothing logged).
[[nodiscard]] int load_bundle_files();
List<DirEntry>& bundle_files();

// Gives every configured node the bundle name that the index lists for its address (names that are no bundle
// names are ignored). Of two nodes whose names carry the same number the second loses its name, which is
// logged, and the index is rewritten.
void load_bundle_index();
// Rewrites the index through a temporary file and a rename: one "address name" line per node with a name, in
// node order. 1, or 0 after logging.
[[nodiscard]] int save_bundle_index();

// Picks the bundle that the next packet for the node goes into, makes it the node's bundle name (rewriting the
// index when the name changes) and deletes the node's bundles that the mailer has sent and truncated. Returns
// the name.
std::string choose_bundle_name(NodeEntry& node);

// Records a bundle's time and size after packing, adding it to the list when it is new.
void note_bundle(const char* name, std::time_t time, std::uint64_t size);

}  // namespace tw
