// Busy files that runs of this program make (the configuration's and a node's): created exclusively and
// stamped with the process and the host, so that a later run on the same host can tell one left behind by a
// run that was killed and take it over. A file without our stamp (a mailer's, or the one LOCK makes) is never
// taken for stale. A stamped busy file is written under a temporary name of this process and only then put in
// place, so that no kill and no power cut can leave it empty (and so never stale).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw {

// "tarnwick <pid> <host>\n" for this process; empty when the host name is unknown.
std::string busy_stamp();
// Creates path exclusively holding stamp (empty: an empty file) and flushes it to the disk, so that a stamp
// survives whatever removes the run. 1 when created; 0 when it exists already; -1 on any other failure (the OS
// code is in last_os_error(), the file is not left behind).
[[nodiscard]] int busy_create(const std::string& path, std::string_view stamp);
// busy_create for several busy files that are made together, with one flush of the disk for all of them where
// each busy_create flushes its own. placed[i] says whether paths[i] was created holding stamp; one that exists
// already or cannot be made so is left as it is, for busy_create to try alone.
void busy_create_together(const std::vector<std::string>& paths, std::string_view stamp, std::vector<bool>& placed);
// Writes stamp under busy_temp_name(path) without flushing it: busy_place_flushed puts it in place once a
// flush of its file system made after this has put it on the disk. 1, or -1 with nothing left.
[[nodiscard]] int busy_write_unflushed(const std::string& path, std::string_view stamp);
// Puts in place what busy_write_unflushed wrote for path. 1 when placed; 0 when path exists already (the
// temporary file stays for a later try); -1 on any other failure, with the temporary file removed.
[[nodiscard]] int busy_place_flushed(const std::string& path);
// "<busy file>.tarnwick-<host>-<pid>": the temporary name under which this process writes the busy file path,
// and moves aside a stale one before removing it. Nothing else names a file so, and mailers pass it by.
std::string busy_temp_name(const std::string& path);
// Removes, from the directory that holds the busy file path, what busy_temp_name named there for processes of
// this host that are gone (what a kill left between writing a busy file and placing it). It lists the whole
// directory: once a run for each directory of busy files is enough.
void busy_remove_leftovers(const std::string& path);
// When path is stamped by a run on this host whose process is gone, and no child of that run still holds it
// (see busy_hold_for_child), removes it and returns that process's id; otherwise 0 and the file stays as it is.
long busy_remove_stale(const std::string& path);
// Opens path, a busy file of this run, with a lock that the next child started inherits and keeps while it
// runs, even after this run is killed: close the descriptor right after starting that child. The descriptor,
// or -1 (the OS code is in last_os_error()).
[[nodiscard]] int busy_hold_for_child(const std::string& path);

}  // namespace tw
