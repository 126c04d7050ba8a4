// The inbound driver: tosses the packets and bundles of a directory or one file.
#pragma once

namespace tw {

int toss_dir(const char* dir);    // 1 when every file was handled
int toss_file(const char* path);  // 1 or 0
// The deletion queue: inbound files tossed during the job, deleted only after the job succeeded.
int deletion_queue_flush();
void deletion_queue_free();

}  // namespace tw
