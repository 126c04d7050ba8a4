// One closed packet on its way into the outbound: packed into its node's bundle, sent unpacked, or appended to
// the node's netmail packet. The steps are split where the packer runs, so that the outbound pass can run the
// packers of different nodes side by side.
#pragma once

#include <cstdint>
#include <string>

#include "base/node_addr.h"
#include "config/config.h"
#include "outbound/flow_files.h"
#include "platform/platform.h"

namespace tw {

// True for "%08lx_%s_%d_%d_%d_%d" with a word and a 16-bit zone, net, node and point, followed by extension
// (".newpkt" for a packet just closed, ".pkttmp" for one that waits for another try), the extension in either
// case. Fills dest and flavour when given; flavour is -1 when the word names no flavour.
bool is_closed_packet_name(const char* name, const char* extension, NodeAddr* dest = nullptr, int* flavour = nullptr);

// Renames from to to, or copies it there and deletes it when the two are on different file systems; never
// replaces a file at to. 1, or 0 with the OS code in last_os_error().
[[nodiscard]] int move_packet(const std::string& from, const std::string& to);

// Puts back the packets that an interrupted packing left in the staging directories of dir (see PacketJob), so
// that the pass packs them again. Logged.
void recover_interrupted_packing(const std::string& dir);

struct PacketJob {
  std::string path;  // the closed packet
  // Set by begin_packet when it returns PacketStep::PACK:
  std::string command;            // the packer command to run
  std::string staged;             // the packet as "%08lx.pkt" in path + ".packing", where the packer takes it from
  std::string bundle;             // the bundle in the packet directory
  std::int64_t bundle_size = -1;  // before packing; -1 when there was none
  DirInfo bundle_before;          // the bundle before packing, when there was one
  NodeEntry* node = nullptr;
  NodeAddr dest;
  std::string base;
  BusyFile busy;  // held until the job ends
  // Set when the inbound this packet came from may be deleted already (a checkpoint of the job deleted files):
  // the packet is then deleted only once the bundle is on disk.
  bool sync_bundle = false;
};

enum class PacketStep { DONE, FAILED, BUSY, PACK };

// The steps before the packer: the name, the node's busy file (BUSY when another program holds it: the packet
// waits, and that is no failure), and then either the whole work for netmail and unpacked echomail (DONE or
// FAILED), or for echomail with a packer the bundle name, the log line and the packet
// put aside for packing (PACK: run job.command and call finish_packet).
PacketStep begin_packet(PacketJob& job);
// The steps after the packer, given its exit status: a failure (also an exit 0 that left the bundle as it was:
// same file, size and change time)
// puts the packet back under its name; success records the bundle, deletes the packet and lists the bundle.
// 1 or 0. The busy file is released either way.
[[nodiscard]] int finish_packet(PacketJob& job, int status);

}  // namespace tw
