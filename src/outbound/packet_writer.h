// The packet writer: every message that leaves this system goes into a Type-2+ packet, one open for each
// destination, origin AKA and flavour during a job. A packet is written under a temporary name in the packet
// creation directory and renamed, once complete and on disk, to a name that carries its flavour and destination;
// only renamed packets are packed and sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/buf_file.h"
#include "base/list.h"
#include "base/node_addr.h"
#include "base/result.h"
#include "config/config.h"

namespace tw {

class Platform;
struct MailMessage;

// The file that keeps the last packet number, beside the bundle-name index.
constexpr const char* PACKET_NUMBER_FILE_NAME = "twpktnum";

struct OutPacket {
  BufFilePtr file;            // opened for creation
  std::uint32_t number = 0;   // names the temporary file
  std::uint32_t written = 0;  // bytes written so far, header included
  std::uint16_t flavour = 0;  // Flavour
  NodeAddr dest;              // the node the packet is addressed to
  NodeAddr aka;               // this system's address it comes from
  int failed = 0;             // a write failed: the packet is never renamed as complete
  int error = 0;              // why, as the system said; 0 when memory ran out
  std::string pending;        // bytes not yet handed to file: they go out in writes of up to 64 KB, less
                              // when hundreds of packets are open
  std::size_t flush_at = 0;   // pending goes out when it holds this much (0: not worked out yet)
  std::uint32_t queued = 0;   // buffers of it handed to its lane's thread and not yet written
  bool ended = false;         // its two end bytes are written
};

// The open packets, in order of creation.
const List<OutPacket>& open_packets();

// "%08lx.newpkt": the name while the packet is open.
std::string temp_packet_name(std::uint32_t number);
// True for the names temp_packet_name gives (eight hexadecimal digits and ".newpkt", ignoring case): a packet
// of that name left in the packet creation directory was never closed by its run.
bool is_orphan_temp_packet(const char* name);
// "%08lx_%s_%d_%d_%d_%d.newpkt" with the flavour word and dest: the name of a complete packet.
std::string closed_packet_name(std::uint32_t number, unsigned flavour, const NodeAddr& dest);
// A new packet number: one above the last number any run used, which is kept in "twpktnum" in the packet
// directory (the packet creation directory when there is none); the count starts at time × 256 when that file
// is missing. The number is the count's low 32 bits, so a name repeats only after 2^32 packets. IO_ERROR, with
// the system's code, when that file cannot be read or written (logged, I/O-error flag set).
[[nodiscard]] Result make_packet_number(std::uint32_t& number);

// Creates a packet for dest from aka with its header (the password is node's, none without a node), adds it to
// the open packets and sets packet to it. On failure, logged, packet is null: OUT_OF_MEMORY (flag set), or
// IO_ERROR with the system's code when no packet number could be had (I/O-error flag set) or the file could
// not be created or written.
[[nodiscard]] Result open_packet(const NodeAddr& dest, const NodeEntry* node, const NodeAddr& aka, unsigned flavour,
                                 OutPacket*& packet);

// Writes an echomail message to one linked node from the area's AKA, with the SEEN-BY lines that node gets;
// the message's dest and orig become the node's and the AKA's addresses. Fails, after logging, when its packet
// could not be opened or written (IO_ERROR with the system's code) or memory ran out (OUT_OF_MEMORY); and once
// the I/O-error or out-of-memory flag is set by anything else, since the job's mail no longer goes out.
[[nodiscard]] Result write_echomail(MailMessage& message, NodeEntry& node, const AkaEntry& aka);
// Writes a netmail message to address (its next hop) from aka with the message's flavour (Echomail when the node
// has PACKNETMAIL and the flavour is Normal). Fails as write_echomail does, but is not stopped by the
// out-of-memory flag alone.
[[nodiscard]] Result write_netmail(MailMessage& message, const NodeAddr& address, const AkaEntry& aka);

// Ends, syncs, closes and renames one packet (under a later number when its final name is taken) and removes it
// from the list. OK when renamed; else it was kept under its temporary name: IO_ERROR with the system's code
// (logged, I/O-error flag set), or OUT_OF_MEMORY when memory ran out while a message was written into it.
[[nodiscard]] Result close_packet(OutPacket& packet);
// Closes every open packet, in order of creation. The run frame calls it at the end of every job.
void close_all_packets();

// A checkpoint completes the open packets in three steps, so that the waiting for the disk runs beside the
// toss: take them (their last bytes written, their files closed, new mail opening new packets), flush the
// file systems and rename them (in any thread), finish (in the job's thread again).
struct ClosingPacket {
  std::string temp;  // its path while open
  std::uint32_t number = 0;
  std::uint16_t flavour = 0;
  NodeAddr dest;
  std::string final_path;  // the name it is to have
  int error = 0;           // why the rename failed; 0 when renamed
};
struct ClosingPackets {
  std::vector<ClosingPacket> packets;  // in order of creation
  std::string dir;                     // the packet creation directory
  bool renamed = false;                // rename_closing_packets ran
  int dir_error = 0;                   // why the directory could not be synced after the renames
};
// Takes every open packet out of the open set, in order of creation. A packet that failed is not taken: it is
// counted lost at once. Until finish_closing_packets, packets closed from now on wait to be handed on.
void take_open_packets(ClosingPackets& batch);
// Renames each packet to its final name without replacing one, then syncs the directory. Touches nothing but
// the batch and os, so it may run in another thread; call it only once the packets' bytes are on the disk.
void rename_closing_packets(Platform& os, ClosingPackets& batch);
// True when every packet was renamed and the directory synced.
bool closing_packets_complete(const ClosingPackets& batch);
// Logs what failed, renames under a later number a packet whose final name was taken, counts the packets that
// were not renamed as lost (all of them when rename_closing_packets never ran) and hands the renamed ones on,
// before any packet closed since. True when every packet is complete under its name on the disk.
bool finish_closing_packets(ClosingPackets& batch);
// What the outbound pass asks of the writer while a job goes on, so that it can pack mail before the job ends:
// on_closed gets the paths of the packets renamed as complete (at MAXPKTSIZE or by close_all_packets), once
// their names are on disk, all those closed together in one call; on_tick is called at most once a second, before a
// message is written. Either may be null; both null (the default) is the plain writer.
using ClosedPacketHandler = void (*)(const std::vector<std::string>& paths);
void set_packet_hooks(ClosedPacketHandler on_closed, void (*on_tick)());

// While on, full packet buffers are written on threads of their own (each packet's on one, in order), so that building
// the next messages goes on meanwhile; a write that fails there fails its packet when its batch is done, at the latest
// when the packet is closed. For the toss, whose failed packets only make it toss its files again. Off: returns once
// every buffer handed on is in its file.
void packet_writes_in_background(bool on);
// Returns once every buffer handed to the writers' threads is in its file.
void packet_writes_drain();
// Keeps packet writes in the background for its life.
class PacketWritesInBackground {
 public:
  PacketWritesInBackground() { packet_writes_in_background(true); }
  ~PacketWritesInBackground() { packet_writes_in_background(false); }
  PacketWritesInBackground(const PacketWritesInBackground&) = delete;
  PacketWritesInBackground& operator=(const PacketWritesInBackground&) = delete;
};

// Forgets the open-packet list (packets still open are closed, not renamed) and the count of lost packets.
void free_open_packets();
// Packets of this job that were closed without being renamed as complete (a write, sync or rename failed):
// what they carried is lost unless the inbound files it came from are tossed again.
std::uint32_t lost_packet_count();

}  // namespace tw
