// What a toss has fully handled of a bundle that is still in the inbound. A checkpoint may fall between the
// packets of a bundle: the bundle then stays until it is done, and a record beside it ("<bundle>.tossed") names
// the packets whose messages the checkpoint put on the disk. A run that unpacks the very same file again (same
// name, size and time) drops those packets instead of tossing them twice. The record goes with its bundle.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace tw {

class Platform;

constexpr std::string_view BUNDLE_PROGRESS_SUFFIX = ".tossed";

// One bundle's record: the file it belongs to and the names of its handled packets, in the order handled.
struct BundleProgress {
  std::string bundle;  // the bundle's path
  std::uint64_t size = 0;
  std::time_t time = 0;
  std::vector<std::string> packets;
  bool attempted = false;  // bundle_progress_write ran
  int error = 0;           // why it failed; 0 when the record is on the disk
};

std::string bundle_progress_path(const std::string& bundle);
// The record as the file holds it: a header line, the bundle's line, a line per packet and a last line with
// their count, names escaped so that any byte can stand in them.
std::string bundle_progress_encode(const BundleProgress& record);
// false when the text is not a whole record (torn, damaged, or from another version): it then counts for nothing.
bool bundle_progress_decode(std::string_view text, BundleProgress& record);
// Writes the record through a temporary file, fsync and a rename, touching nothing but os and the record (it
// runs beside the toss). Sets attempted and error.
void bundle_progress_write(Platform& os, BundleProgress& record);

// The toss's side, kept in the run state.
//
// A bundle is about to be tossed: the names of its packets that a record beside it says were handled, when the
// record is whole and belongs to this very file (entry's name, size and time); otherwise none.
std::vector<std::string> bundle_progress_begin(const std::string& bundle, const DirEntry& entry);
// A packet of the bundle being tossed was read to its end or set aside.
void bundle_progress_packet_done(const std::string& name);
// The bundle's toss ended. When the bundle stays in the inbound (it was neither handled whole nor set aside),
// the packets handled of it still go into its record at the next checkpoint.
void bundle_progress_end(bool bundle_stays);
// For a checkpoint: the records that changed since the last one.
std::vector<BundleProgress> bundle_progress_take();
// After the checkpoint's job: writes the records that the job did not get to (its platform had no thread)
// and logs those that could not be written; the bundle is then tossed whole again, which loses nothing.
void bundle_progress_finish(std::vector<BundleProgress>& records);
// The inbound files a checkpoint deleted: their records go too.
void bundle_progress_deleted(const std::vector<std::string>& paths);
// A bundle was set aside as a bad file: its record goes.
void bundle_progress_dropped(const std::string& bundle);
// At the start of a toss of dir: removes the records (and their temporary files) whose bundle is not among
// bundles, the inbound's bundle names.
void bundle_progress_clean(const std::string& dir, const std::vector<std::string>& records,
                           const std::vector<DirEntry>& bundles);
// A record's file name, or the temporary one of a write that was cut short.
bool is_bundle_progress_name(const char* name);

}  // namespace tw
