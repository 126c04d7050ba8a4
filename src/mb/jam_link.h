// Reply linking of a JAM base: after a job has stored messages, every new message whose REPLY matches the
// MSGID of a message of the base (or whose MSGID is the REPLY of one) gets its reply-to, first-reply and
// next-reply fields set, so that readers can follow threads.
#pragma once

#include <cstdint>

#include "mb/jam_files.h"

namespace tw {

// Links the messages from index position first_new to the end against the whole base. With quick, equal CRCs
// are enough; otherwise the MSGID and REPLYID texts must be equal too. Logs its own problems with the area's tag
// and path; 1 when every changed header was written.
[[nodiscard]] int jam_link_area(JamBase& base, const char* tag, const char* path, std::uint32_t first_new, bool quick);

}  // namespace tw
