// The inbound driver: tosses the packets and bundles of a directory or one file, and queues the inbound files
// that were fully handled (base/deletion_queue.h); a checkpoint (toss/checkpoint.h) deletes them once everything
// made from them is on the disk, after enough files and at the end of the job.
#pragma once

#include <string>
#include <vector>

#include "base/files.h"
#include "base/result.h"

namespace tw {

// The toss jobs in two steps, so that the driver can wrap the work in the run frame. toss_dir_start and
// toss_file_start come before run_begin: they log the job and set the tossing flag, and toss_file_start also
// finds the file's entry (0, logged, when there is no regular file of that name: the job does not run).
// toss_dir and toss_file do the work inside the frame and print the summary when every file was handled:
// OK then, else OUT_OF_MEMORY or STOPPED (with the system's code for a read error, a full disk or an inbound
// that cannot be listed) when the job stopped. A file set aside or left for the next run does not stop the job.
void toss_dir_start(const char* dir);
[[nodiscard]] Result toss_dir(const char* dir);
[[nodiscard]] int toss_file_start(const char* path, DirEntry& entry);
[[nodiscard]] Result toss_file(const char* path, const DirEntry& entry);

// Inbound names, compared ignoring case (bundle names are those of base/mail_names.h). A packet: eight
// characters and ".pkt". A bad file: at least one character before ".bad".
bool is_packet_name(const char* name);
bool is_bad_name(const char* name);
// Oldest first; equal times by name ignoring case.
void sort_inbound(std::vector<DirEntry>& entries);

}  // namespace tw
