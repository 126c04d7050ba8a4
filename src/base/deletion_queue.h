// The deletion queue: the inbound files a job has read to their end. A toss's checkpoints delete them once
// everything made from them is on the disk; the run frame empties the queue in any case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

class Platform;

// A path queued twice is deleted once. When memory runs out the out-of-memory flag is set and the file stays
// (it is tossed again next time; the duplicate table guards its echomail).
void deletion_queue_add(const std::string& path);
// Deletes every queued file (a file that cannot be deleted is logged and left); 1 when all went.
[[nodiscard]] int deletion_queue_flush();
// Takes the queued files out of the queue, in the order they were queued, for a later deletion_queue_delete:
// a checkpoint deletes them once everything made from them is on the disk, while new files queue up behind.
std::vector<std::string> deletion_queue_take();
// Deletes files taken from the queue as deletion_queue_flush does; 1 when all went.
[[nodiscard]] int deletion_queue_delete(const std::vector<std::string>& paths);
// deletion_queue_delete in two halves, so that the waiting can go beside the toss. deletion_queue_unlink
// deletes with os and touches nothing else: errors must have a place for each path, and gets its OS code (0
// when deleted). deletion_queue_report then logs and counts as deletion_queue_delete does; 1 when all went.
// The files count as deleted from deletion_queue_unlink on, when it may begin.
void deletion_queue_unlink(Platform& os, const std::vector<std::string>& paths, std::vector<int>& errors);
void deletion_queue_handed_on(std::size_t count);
[[nodiscard]] int deletion_queue_report(const std::vector<std::string>& paths, const std::vector<int>& errors);
void deletion_queue_free();
// How many queued files this process has deleted: when it grew during a job, some of the job's input is gone,
// so what was made from it must be on the disk before anything else that holds it is removed.
std::uint64_t deletion_queue_deleted();

}  // namespace tw
