// The outbound as the mailer sees it: a directory per zone (and per other network), in it a base name per node,
// and beside that base the node's busy file, flow files and netmail packets. Files that cannot be listed for a
// node are remembered in orphan files in the packet directory and listed by a later run. Netmail routing lists
// attached files through add_to_outbound too.
#pragma once

#include <string>
#include <vector>

#include "base/node_addr.h"

namespace tw {

// What the mailer does with a listed file after sending it.
constexpr int FLOW_PLAIN = 0;     // nothing
constexpr int FLOW_TRUNCATE = 1;  // "#": truncates it
constexpr int FLOW_DELETE = 2;    // "^": deletes it

// The outbound base of a node (directories and "%04x%04x", for a point ".pnt" and "%08x"), creating the zone
// or network directory and the point directory when missing. 1, or 0 after logging a directory that cannot be
// created.
[[nodiscard]] int node_base_path(const NodeAddr& address, std::string& path);

// A flow-file line as the file it names, sent or not: trailing blanks and control characters and one leading
// prefix ("#", "^", "-", or the mailer's "~" for sent) off.
std::string_view flow_line_file(std::string_view line);

// base + ".hlo" Hold, ".dlo" Direct, ".clo" Crash, ".flo" Normal and Echomail.
std::string flow_file_path(const std::string& base, int flavour);
// base + ".hut" Hold, ".dut" Direct, ".cut" Crash, ".out" Normal.
std::string netmail_packet_path(const std::string& base, int flavour);

// Creates base + ".bsy" exclusively, as mailers do, stamped with this process and host. One that a run of
// ours left when its process was killed is removed (logged) and taken; a mailer's is never touched. 0 when it
// exists already (the node is busy; nothing is logged) or cannot be created (logged).
[[nodiscard]] int set_busy(const std::string& base);
// Deletes base + ".bsy" only when this run created it: a mailer's busy file is never removed.
void clear_busy(const std::string& base);

// Takes the busy files of the free nodes among nodes (not busy, not held by this run) together, with one flush
// of the disk for all of them where set_busy flushes each; a set_busy of such a node while the batch lives
// takes that file at no cost. A node that cannot be taken so is left to set_busy; the files that no set_busy
// took are removed when the batch ends.
class BusyBatch {
 public:
  explicit BusyBatch(const std::vector<NodeAddr>& nodes);
  ~BusyBatch();
  BusyBatch(const BusyBatch&) = delete;
  BusyBatch& operator=(const BusyBatch&) = delete;

 private:
  std::vector<std::string> placed_;
};

// Busy files written ahead for the nodes whose packets a checkpoint of the toss completes, so that the flush of
// the disk that the checkpoint makes anyway puts their stamps there too: handing those packets on then takes
// each busy file with a rename alone, where set_busy and BusyBatch flush the disk first. busy_prepare writes
// the stamps of nodes not held by this run and adds their directories to dirs (the checkpoint's flush);
// busy_prepared_flushed says that a flush of dirs has succeeded since; busy_prepared_drop removes the stamps
// that no set_busy or BusyBatch took. Each is only a saving: whatever fails here leaves the node to set_busy.
void busy_prepare(const std::vector<NodeAddr>& nodes, std::vector<std::string>& dirs);
void busy_prepared_flushed();
void busy_prepared_drop();

// A busy file held from take to release or the end of the holder's life.
class BusyFile {
 public:
  BusyFile() = default;
  ~BusyFile() { release(); }
  BusyFile(BusyFile&& other) noexcept;
  BusyFile& operator=(BusyFile&& other) noexcept;
  BusyFile(const BusyFile&) = delete;
  BusyFile& operator=(const BusyFile&) = delete;

  [[nodiscard]] int take(const std::string& base);  // set_busy
  void release();                                   // clear_busy when taken
  bool held() const { return held_; }
  // busy_hold_for_child on the busy file held: while the packer started next runs, the node stays busy for
  // later runs even when this one is killed. -1 when not held.
  [[nodiscard]] int hold_for_child() const;

 private:
  std::string base_;
  bool held_ = false;
};

// Lists file in the node's flow file by its full path (a relative one is taken from the current directory) for flavour
// with the prefix of mode, unless a line lists it already (ignoring case and the prefix; a line the mailer marked sent
// with "~" does not count). The line is appended with one write, after a line feed when the last line lacks one. 0
// after logging a flow file that cannot be opened, read or written; a failed write is cut off again.
[[nodiscard]] int add_to_flow(const std::string& file, const std::string& base, int flavour, int mode);

// Lists file for the node while holding its busy file. When the node is busy or the flow file fails, an
// orphan file remembers the file for the next run and 0 is returned; 1 when the file was listed.
[[nodiscard]] int add_to_outbound(const std::string& file, const NodeAddr& address, int flavour, int mode);
// write_orphan, and when not even that works, the job-incomplete flag: the job then ends as not done.
void keep_for_next_run(const std::string& file, const NodeAddr& address, int flavour, int mode);

// Writes the orphan file for a file that could not be listed: file + ".orphan" in the packet directory. A
// file elsewhere is first copied into the packet directory under its own name; the copy is what gets listed
// (deleted after sending), and with FLOW_DELETE the original is deleted once the orphan file exists. 1, or 0
// after logging.
[[nodiscard]] int write_orphan(const std::string& file, const NodeAddr& address, int flavour, int mode);

// Lists the file that an orphan file names (its path without ".orphan") and deletes the orphan file once the
// file is really listed. 1 then; 0 after logging an orphan file that cannot be read or understood, or when the
// file is still not listed.
[[nodiscard]] int retry_orphan(const std::string& orphan_path);

}  // namespace tw
