// The deletion queue: the inbound files a job has read to their end. A toss's checkpoints delete them once
// everything made from them is on the disk; the run frame empties the queue in any case.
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
