// The deletion queue: the inbound files a job has read to their end. The run frame deletes them only when the
// whole job succeeded and everything made from them is on the disk, and empties the queue in any case.
#pragma once

#include <string>

namespace tw {

// A path queued twice is deleted once. When memory runs out the out-of-memory flag is set and the file stays
// (it is tossed again next time; the duplicate table guards its echomail).
void deletion_queue_add(const std::string& path);
// Deletes every queued file (a file that cannot be deleted is logged and left); 1 when all went.
[[nodiscard]] int deletion_queue_flush();
void deletion_queue_free();

}  // namespace tw
