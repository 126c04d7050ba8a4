// File attaches on their way through this system: the names in the subject, the checks a name and a file
// must pass, and moving (mail in transit) or copying (local mail) each file into the packet directory, listed
// in the next hop's flow file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/node_addr.h"

namespace tw {

struct MailMessage;

constexpr int ATTACH_FAILED = 0;   // out of memory or an I/O error: the job stops
constexpr int ATTACH_ROUTED = 1;   // every file is listed for the next hop
constexpr int ATTACH_REFUSED = 2;  // a name or a file may not be sent (logged); nothing was moved

// The paths named in a subject: commas count as blanks, each word is cut to 79 characters.
std::vector<std::string> attach_paths(std::string_view subject);

// True for names of files this system keeps in its inbound and packet directories (packets, bundles, ".bad"
// and ".orphan" files, packets waiting in the packet directory, the bundle-name index, temporary files), which
// an attach may never take or take the place of.
bool is_own_file_name(std::string_view name);

// Lists the files of a file attach for next_hop with flavour. Mail in transit (the scanning flag clear) takes
// only the last component of each name, from the inbound directory, and only a regular file that is no file
// of ours; it is moved. Local mail copies the file it names, or lists the path as given when there is no such
// file. A file never replaces one in the packet directory: it gets a free name there. The subject becomes the
// names the files are sent under, joined by blanks. Every name is checked before anything is moved.
[[nodiscard]] int route_attached_files(MailMessage& message, const NodeAddr& next_hop, unsigned flavour);

}  // namespace tw
