// Areas made for unknown echomail tags from a template area, linked to the node the tag came from and to the
// nodes that auto-link its group; written back to the configuration file at the end of the run.
#pragma once

#include "base/node_addr.h"
#include "config/config.h"

namespace tw {

// Appends a new echomail area for tag, handled under the AKA that destination names (else the main AKA), and
// marks it and the configuration changed. Unless confirmed it is UNCONFIRMED. With keep_format the template's
// messagebase format is not taken. nullptr when memory ran out (the out-of-memory flag is then set).
AreaEntry* auto_add_area(const char* tag, const NodeAddr& origin, const NodeAddr& destination, int confirmed,
                         int keep_format);

// The tag with every character that cannot stand in a file name made "_".
std::string file_safe_tag(const char* tag);

}  // namespace tw
