// The inbound driver: tosses the packets and bundles of a directory or one file, and keeps the queue of inbound
// files that the run frame deletes once the whole job succeeded.
#pragma once

#include <string>
#include <vector>

#include "base/files.h"

namespace tw {

[[nodiscard]] int toss_dir(const char* dir);    // 1 when every file was handled, 0 when the job stopped
[[nodiscard]] int toss_file(const char* path);  // 1 or 0

// Inbound names, compared ignoring case (bundle names are those of outbound/bundles.h). A packet: eight
// characters and ".pkt". A bad file: at least one character before ".bad".
bool is_packet_name(const char* name);
bool is_bad_name(const char* name);
// Oldest first; equal times by name ignoring case.
void sort_inbound(std::vector<DirEntry>& entries);

// The deletion queue: inbound files read to their end during the job.
void deletion_queue_add(const std::string& path);
// Deletes every queued file (a file that cannot be deleted is logged and left); 1 when all went.
[[nodiscard]] int deletion_queue_flush();
void deletion_queue_free();

}  // namespace tw
