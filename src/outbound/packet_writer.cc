#include "outbound/packet_writer.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/run_state.h"
#include "base/text.h"
#include "message/message.h"
#include "packet/packet_header.h"
#include "platform/crash_point.h"
#include "platform/platform.h"

namespace tw {
namespace {

// Descriptors kept free for everything else a job opens: log, duplicate and statistics files, messagebases.
constexpr long RESERVED_DESCRIPTORS = 64;
constexpr long DESCRIPTORS_PER_JAM_BASE = 4;
// A packet's bytes gather to this much before they are written: three links take three copies of each message,
// and a write for each few kilobytes cost more than the rest of the toss. The system also keeps a file written
// in whole pieces of 64 KB in pieces of that size, which costs it half as much as 16 KB ones.
constexpr std::size_t PACKET_WRITE_BYTES = 64 * 1024;
// What the buffers of all open packets may hold together: a hub with hundreds of links open gathers less for
// each, halving the buffers as more open, so that its packets take no more memory than 512 links' would. Never
// below PACKET_WRITE_MIN_BYTES, which is still more than a BufFile gathers.
constexpr std::size_t PACKET_BUFFERS_BYTES = 32u << 20;
constexpr std::size_t PACKET_WRITE_MIN_BYTES = 8 * 1024;
// While the toss runs, full buffers are written on threads of their own, each packet's in the order they filled,
// as the toss builds the next messages: at a hub, copying hundreds of links' copies of each message into the
// system is most of the toss, more than one thread keeps up with. Each packet belongs to one of WRITE_LANES
// lanes, whose buffers go in batches of this much (or of WRITE_BATCH_ENTRIES), one written while the next
// gathers.
constexpr std::size_t WRITE_LANES = 3;
constexpr std::size_t WRITE_BATCH_BYTES = 2u << 20;
constexpr std::size_t WRITE_BATCH_ENTRIES = 1024;
// Written buffers kept for the packets' next bytes, so that the memory is not asked of the system again.
constexpr std::size_t SPARE_BUFFERS = 64;
// A temporary or final name taken this many times in a row is no accident.
constexpr int MAX_NAME_ATTEMPTS = 1000;

using PacketKey = std::array<std::uint16_t, 9>;  // dest, aka, flavour

struct KeyHash {
  std::size_t operator()(const PacketKey& k) const {
    std::uint64_t h = 1469598103934665603ull;
    for (const std::uint16_t v : k) h = (h ^ v) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

PacketKey key_of(const NodeAddr& dest, const NodeAddr& aka, unsigned flavour) {
  return {dest.zone,  dest.net,  dest.node,
          dest.point, aka.zone,  aka.net,
          aka.node,   aka.point, static_cast<std::uint16_t>(flavour)};
}

// A buffer of a packet on its way to the file. Only its lane's thread touches handle, bytes and error while its
// batch is written.
struct QueuedWrite {
  OutPacket* packet;
  int handle;
  std::string bytes;
  int error = 0;  // why the write failed, as the system said
};
struct WriteBatch {
  std::vector<QueuedWrite> writes;  // room for WRITE_BATCH_ENTRIES kept: adding one never asks for memory
  std::size_t bytes = 0;
};
struct WriteLane {
  WriteBatch gathering;                  // buffers not yet handed to the thread
  WriteBatch writing;                    // what the thread writes while work runs
  std::unique_ptr<BackgroundWork> work;  // last: ended, and so waited for, before the batches go
};

struct Slot {
  OutPacket* packet;
  bool open;                            // its file is open (else it waits, closed, to be opened for appending)
  std::list<OutPacket*>::iterator use;  // while open: its place in the least-recently-used order
};

// The number file holds the highest packet number any run may have used, so that a later run counts on above
// it; the configuration lock keeps runs apart. Once the file exists the numbers are a plain counter: a name
// comes round again only after 2^32 packets, not after 2^24 seconds as it would if they followed the clock.
// Numbers reserved at each write of the number file: a run that makes packets uses up at least this many, so
// the counter stays far behind time × 256 (the seed of a lost file) while runs come less than once a second.
constexpr std::uint64_t NUMBERS_RESERVED = 256;
ClosedPacketHandler g_on_closed = nullptr;
void (*g_on_tick)() = nullptr;

// The packets of this run, and the numbers and names it has handed out.
struct WriterRun {
  List<OutPacket> packets;
  std::unordered_map<PacketKey, Slot, KeyHash> index;
  std::list<OutPacket*> use_order;               // the packets whose files are open, least recently used first
  std::size_t write_bytes = PACKET_WRITE_BYTES;  // what each open packet gathers before it is written
  long max_open = 0;                             // 0: not yet asked this run
  bool renamed_unsynced = false;
  std::uint64_t last_number = 0;  // the last number handed out
  // The highest number that the number file says may be in use: numbers up to it are this process's to hand out.
  std::uint64_t reserved_number = 0;
  std::string number_path;  // the number file read, empty before the first number
  std::time_t last_tick = 0;
  std::vector<std::string> closed;  // renamed, not yet on disk as a name, not yet handed on
  // While a checkpoint's packets wait for their renames, those closed since wait behind them: a node's packets
  // go to its packer in the order they were closed.
  bool hand_on_held = false;
  std::uint32_t lost = 0;  // packets of this job that were never renamed as complete
  // The last whole SEEN-BY set formatted, as its net << 16 | node keys, and its lines.
  std::vector<std::uint32_t> seenby_keys;
  std::string seenby_text;
  bool background = false;                   // full buffers go to the writers' threads
  std::vector<std::string> spare;            // written buffers, for reuse
  std::array<WriteLane, WRITE_LANES> lanes;  // last: their threads end before the packets they write go
};
WriterRun& writer() { return run_state().part<WriterRun>(); }

std::string in_packet_dir(const std::string& name) { return path_join(g_cfg.create_pkt_dir, name); }

long max_open_packets() {
  if (writer().max_open == 0) {
    const long limit = platform().raise_fd_limit();
    const long reserve =
        RESERVED_DESCRIPTORS + DESCRIPTORS_PER_JAM_BASE * (g_cfg.jam_max_open > 0 ? g_cfg.jam_max_open : 0);
    writer().max_open = limit - reserve >= limit / 2 ? limit - reserve : limit / 2;
    if (writer().max_open < 1) writer().max_open = 1;
  }
  return writer().max_open;
}

void note_failure(OutPacket& p, int err) {
  set_io_error(err);
  if (p.failed) return;
  p.failed = 1;
  p.error = err;
  log_message(1, LOG_ERROR, "Failed to write packet %s", in_packet_dir(temp_packet_name(p.number)).c_str());
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
}

// A lane's thread: each buffer into its file, in order. Touches nothing but os and the batch.
void write_batch(Platform& os, WriteBatch& batch) {
  for (QueuedWrite& w : batch.writes) {
    const long put = os.write_file(w.handle, w.bytes.data(), w.bytes.size());
    if (put < 0 || static_cast<std::size_t>(put) != w.bytes.size()) w.error = os.last_error() ? os.last_error() : EIO;
  }
}

// A packet's buffers all go through one lane, so that they reach its file in order.
WriteLane& lane_of(const OutPacket& p) { return writer().lanes[p.number % WRITE_LANES]; }

// Waits for the lane's batch on its thread, notes what failed in it and keeps its buffers for reuse.
void finish_writing(WriteLane& lane) {
  WriterRun& w = writer();
  lane.work.reset();
  for (QueuedWrite& q : lane.writing.writes) {
    --q.packet->queued;
    if (q.error != 0) note_failure(*q.packet, q.error);
    const std::size_t size = q.bytes.capacity();
    if (w.spare.size() < w.spare.capacity() && size >= w.write_bytes && size < 2 * w.write_bytes) {
      q.bytes.clear();
      w.spare.push_back(std::move(q.bytes));
    }
  }
  lane.writing.writes.clear();
  lane.writing.bytes = 0;
}

// Hands the lane's gathered buffers to its thread once that is done with the last batch (at once, in this
// thread, when the platform has no other).
void hand_off(WriteLane& lane) {
  finish_writing(lane);
  if (lane.gathering.writes.empty()) return;
  lane.gathering.writes.swap(lane.writing.writes);
  lane.writing.bytes = lane.gathering.bytes;
  lane.gathering.bytes = 0;
  Platform& os = platform();
  WriteBatch* batch = &lane.writing;
  lane.work = os.run_in_background([&os, batch] { write_batch(os, *batch); });
}

// Returns once every buffer handed on is in its file and its failures are noted.
void drain_writes() {
  for (WriteLane& lane : writer().lanes) hand_off(lane);
  for (WriteLane& lane : writer().lanes) finish_writing(lane);
}

// Writes bytes into the packet's file now, after everything handed on for it, and leaves nothing in the
// BufFile, so that what its lane's thread writes next comes after them.
void write_now(OutPacket& p, const void* data, std::size_t n) {
  if (p.queued) drain_writes();
  if (p.failed || !p.file) return;
  if (!bf_write(*p.file, data, n) || !bf_flush(*p.file)) note_failure(p, p.file->error_code);
}

// Hands bytes to the packet's lane, after everything handed on for it before.
void queue_write(OutPacket& p, std::string&& bytes) {
  WriteLane& lane = lane_of(p);
  const std::size_t n = bytes.size();
  lane.gathering.writes.push_back(QueuedWrite{&p, p.file->handle, std::move(bytes)});  // within the room kept
  ++p.queued;
  lane.gathering.bytes += n;
  if (lane.gathering.bytes >= WRITE_BATCH_BYTES || lane.gathering.writes.size() >= WRITE_BATCH_ENTRIES) hand_off(lane);
}

// Bytes of the caller's into the packet's file: at once, or as a copy on its lane's thread.
void write_bytes(OutPacket& p, const char* bytes, std::size_t n) {
  if (!writer().background) {
    if (!bf_write(*p.file, bytes, n)) note_failure(p, p.file->error_code);
    return;
  }
  try {
    queue_write(p, std::string(bytes, n));
  } catch (const std::bad_alloc&) {
    write_now(p, bytes, n);
  }
}

// Hands the gathered bytes to the file, in one write; on its lane's thread, the packet gathers on in a
// written buffer when one is spare.
void write_pending(OutPacket& p) {
  WriterRun& w = writer();
  if (!p.failed && p.file && !p.pending.empty()) {
    if (!w.background) {
      if (!bf_write(*p.file, p.pending.data(), p.pending.size())) note_failure(p, p.file->error_code);
    } else {
      queue_write(p, std::move(p.pending));
      p.pending = std::string();
      if (!w.spare.empty()) {
        p.pending.swap(w.spare.back());
        w.spare.pop_back();
      }
    }
  }
  p.pending.clear();
  p.flush_at = 0;  // the next piece works out where the next write ends
}

// Takes a packet out of the list once nothing of it waits for its lane's thread.
void remove_packet(OutPacket& p) {
  if (p.queued) drain_writes();
  writer().packets.remove(&p);
}

std::size_t write_bytes_for(std::size_t open) {
  std::size_t bytes = PACKET_WRITE_BYTES;
  while (bytes > PACKET_WRITE_MIN_BYTES && bytes * open > PACKET_BUFFERS_BYTES) bytes /= 2;
  return bytes;
}

// Sizes the buffers for the packets open now. When they must shrink, every bigger buffer is written out and
// given back at once, so that the total holds at every moment; that happens only when the count of open
// packets crosses a step, a few times a job. When they may grow, each grows at its next write.
void fit_buffers() {
  const std::size_t bytes = write_bytes_for(writer().use_order.size());
  const bool shrink = bytes < writer().write_bytes;
  writer().write_bytes = bytes;
  if (!shrink) return;
  writer().spare.clear();  // too big now
  for (OutPacket* p : writer().use_order) {
    if (p->pending.capacity() <= bytes) continue;
    write_pending(*p);
    std::string().swap(p->pending);
  }
}

// The one way bytes go into a packet: the count is added to written in any case; after a failure the packet
// is never complete, so nothing more is written into it.
void put(OutPacket& p, const void* data, std::size_t n) {
  const std::uint32_t before = p.written;
  p.written += static_cast<std::uint32_t>(n);
  if (p.failed || !p.file) return;
  // Most pieces fit before the buffer's next write is due.
  if (p.pending.size() + n < p.flush_at) {
    p.pending.append(static_cast<const char*>(data), n);
    return;
  }
  // Each write ends where the file reaches a multiple of the write size, cutting a piece where it must: the
  // system then keeps the packet in whole blocks of that size, which costs it far less than blocks that every
  // write starts anew.
  const std::size_t limit = writer().write_bytes;
  const char* bytes = static_cast<const char*>(data);
  std::uint64_t in_file = before - p.pending.size();
  std::size_t room = limit - static_cast<std::size_t>(in_file % limit);  // what the buffer takes before its write
  while (n > 0 && !p.failed) {
    if (p.pending.empty() && n >= room) {
      // Whole blocks go out from the caller's memory.
      const std::size_t direct = room + (n - room) / limit * limit;
      write_bytes(p, bytes, direct);
      in_file += direct;
      bytes += direct;
      n -= direct;
      room = limit;
      continue;
    }
    const std::size_t take = n < room - p.pending.size() ? n : room - p.pending.size();
    try {
      if (p.pending.capacity() < limit) p.pending.reserve(limit);
      p.pending.append(bytes, take);
    } catch (const std::bad_alloc&) {
      // Without the memory the bytes go out as they come.
      write_pending(p);
      write_now(p, bytes, n);
      return;
    }
    bytes += take;
    n -= take;
    if (p.pending.size() == room) {
      in_file += room;
      write_pending(p);
      room = limit;
    }
  }
  // Until the buffer has its room, appending could grow it past the bound of the buffers.
  p.flush_at = p.pending.capacity() >= room ? room : 0;
}

void put_text(OutPacket& p, const char* text) { put(p, text, std::strlen(text) + 1); }

void put_packed_header(OutPacket& p, const MailMessage& m) {
  PackedMessageHeader h;
  h.type = 2;
  h.orig_node = m.orig.node;
  h.dest_node = m.dest.node;
  h.orig_net = m.orig.net;
  h.dest_net = m.dest.net;
  h.attributes = m.attributes;
  h.cost = m.cost;
  unsigned char raw[PACKED_MESSAGE_HEADER_SIZE];
  packed_header_encode(h, raw);
  put(p, raw, sizeof raw);
  put_text(p, m.date);
  put_text(p, m.to);
  put_text(p, m.from);
  put_text(p, m.subject);
}

// A zero byte would end the text early and make the rest of the message garbage to the receiver: the text
// goes out without any.
void put_body(OutPacket& p, const MailMessage& m) {
  for (const TextChunk& c : m.text) {
    const char* at = c.data;
    const char* const end = c.data + c.used;
    while (at < end) {
      const char* zero = static_cast<const char*>(std::memchr(at, 0, static_cast<std::size_t>(end - at)));
      const char* stop = zero ? zero : end;
      put(p, at, static_cast<std::size_t>(stop - at));
      at = zero ? zero + 1 : end;
    }
  }
}

// The last byte of the text that goes out (zero bytes do not), 0 when there is none.
char last_text_byte(const MailMessage& m) {
  const TextChunk* c = m.text.last();
  for (std::uint32_t i = c ? c->used : 0; i > 0; --i) {
    if (c->data[i - 1] != '\0') return c->data[i - 1];
  }
  return '\0';
}

void put_string(OutPacket& p, const std::string& s) { put(p, s.data(), s.size()); }

Slot* slot_of(const OutPacket& p) {
  const auto it = writer().index.find(key_of(p.dest, p.aka, p.flavour));
  return it != writer().index.end() && it->second.packet == &p ? &it->second : nullptr;
}

void forget(OutPacket& p) {
  const auto it = writer().index.find(key_of(p.dest, p.aka, p.flavour));
  if (it != writer().index.end() && it->second.packet == &p) {
    if (it->second.open) writer().use_order.erase(it->second.use);
    writer().index.erase(it);
    fit_buffers();
  }
}

// Closes the file of the least recently used packet to give its descriptor to another one. The packet stays
// what it was; its next message opens the file again and appends, so its bytes are those it would have had.
void set_aside_least_used() {
  OutPacket& p = *writer().use_order.front();
  writer().use_order.pop_front();
  if (Slot* slot = slot_of(p)) slot->open = false;
  write_pending(p);
  std::string().swap(p.pending);  // a packet set aside keeps no buffer
  if (p.queued) drain_writes();
  if (!bf_close_checked(std::move(p.file)) && !p.failed) note_failure(p, last_os_error());
  fit_buffers();
}

void make_room() {
  while (!writer().use_order.empty() && static_cast<long>(writer().use_order.size()) >= max_open_packets())
    set_aside_least_used();
}

// Opens again, for appending, a packet set aside by set_aside_least_used, and makes it the most recently used.
// A packet that cannot be opened again is failed (logged): it is never renamed as complete.
void use(OutPacket& p, Slot& slot) {
  if (slot.open) {
    writer().use_order.splice(writer().use_order.end(), writer().use_order, slot.use);
    return;
  }
  make_room();
  writer().use_order.push_back(&p);
  slot.open = true;
  slot.use = std::prev(writer().use_order.end());
  fit_buffers();
  if (p.failed) return;
  p.file = bf_open(in_packet_dir(temp_packet_name(p.number)), FILE_MODE_APPEND);
  if (!p.file) {
    const int err = last_os_error();
    p.file.reset();
    note_failure(p, err);
  }
}

// Where packets are made.
std::string packet_create_dir() { return g_cfg.create_pkt_dir[0] ? g_cfg.create_pkt_dir : "."; }

// Renames are on disk only once the directory is. false (logged, I/O-error flag set) when it could not be synced.
bool sync_packet_dir() {
  if (!writer().renamed_unsynced) return true;
  writer().renamed_unsynced = false;
  const std::string dir = packet_create_dir();
  if (dir_sync(dir)) return true;
  const int err = last_os_error();
  set_io_error(err);
  log_message(1, LOG_ERROR, "Failed to sync directory %s", dir.c_str());
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
  return false;
}

// Hands the packets closed since the last call to the handler, once their names are on disk.
void hand_on_closed() {
  if (writer().closed.empty()) return;
  static_cast<void>(sync_packet_dir());  // logged, flag set: the job fails
  if (writer().hand_on_held) return;
  std::vector<std::string> closed;
  closed.swap(writer().closed);
  if (g_on_closed) g_on_closed(closed);
}

// The open packet for the key, a new one when there is none or it has grown past MAXPKTSIZE. Near the
// descriptor limit the file of the least recently used packet is closed first, to be opened again for its next
// message. Fails as open_packet does.
Result find_packet(const NodeAddr& dest, const NodeEntry* node, const NodeAddr& aka, unsigned flavour,
                   OutPacket*& packet) {
  if (g_on_tick) {
    const std::time_t now = platform().now();
    if (now != writer().last_tick) {
      writer().last_tick = now;
      g_on_tick();
    }
  }
  const auto it = writer().index.find(key_of(dest, aka, flavour));
  if (it != writer().index.end()) {
    OutPacket* p = it->second.packet;
    if (g_cfg.max_pkt_size <= 0 || p->written <= g_cfg.max_pkt_size) {
      use(*p, it->second);
      packet = p;
      return RESULT_OK;
    }
    // A packet that cannot be closed is logged and sets the I/O-error flag, which fails the job.
    static_cast<void>(close_packet(*p));
    hand_on_closed();
  }
  make_room();
  return open_packet(dest, node, aka, flavour, packet);
}

// The lines of a message's whole SEEN-BY set: a hub sends each message to dozens of links with the same set,
// so it is formatted once for all of them.
const std::string& whole_seenby(const SeenBySet& set) {
  WriterRun& w = writer();
  std::size_t k = 0;
  bool same = true;
  for (const SeenByBlock& b : set.blocks) {
    for (int i = 0; i < b.count && same; ++i, ++k)
      same = k < w.seenby_keys.size() && w.seenby_keys[k] == (std::uint32_t{b.nets[i]} << 16 | b.nodes[i]);
    if (!same) break;
  }
  if (same && k == w.seenby_keys.size()) return w.seenby_text;
  std::vector<std::uint32_t> keys;
  keys.reserve(k);
  for (const SeenByBlock& b : set.blocks) {
    for (int i = 0; i < b.count; ++i) keys.push_back(std::uint32_t{b.nets[i]} << 16 | b.nodes[i]);
  }
  std::string text = seenby_format(set);
  // Both or neither, should memory run out above.
  w.seenby_keys.swap(keys);
  w.seenby_text.swap(text);
  return w.seenby_text;
}

// The SEEN-BY lines this node gets: in another zone, or with TINYSEENBY, only itself and the AKA (the nets of
// another zone mean nothing there); none with NOSEENBY; else the message's whole set. 0 when memory ran out.
int seenby_lines(MailMessage& m, const NodeEntry& node, const AkaEntry& aka, std::string& out) {
  out.clear();
  if (node.address.zone != aka.address.zone || (node.flags & NODE_TINYSEENBY)) {
    SeenBySet tiny;
    if (node.address.point == 0 && !seenby_add(tiny, node.address.net, node.address.node)) return 0;
    if (aka.address.point == 0 && !seenby_add(tiny, aka.address.net, aka.address.node)) return 0;
    if (!seenby_sort(tiny)) return 0;
    out = seenby_format(tiny);
  } else if (!(node.flags & NODE_NOSEENBY)) {
    if (!seenby_sort(m.seenby)) return 0;
    out = whole_seenby(m.seenby);
  }
  return 1;
}

// Reads the number file into reserved and sets found; a missing file, or one that holds no number, leaves found
// false. IO_ERROR after logging when the file cannot be read.
Result load_number_file(const std::string& path, std::uint64_t& reserved, bool& found) {
  found = false;
  BufFilePtr in = bf_open(path, FILE_MODE_READ);
  char raw[32];
  const std::size_t n = in ? bf_read(*in, raw, sizeof raw) : 0;
  if (!in || in->error_code != 0) {
    const int err = in ? in->error_code : last_os_error();
    if (err == ENOENT) return RESULT_OK;
    log_message(1, LOG_ERROR, "Unable to open %s", path.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    set_io_error(err);
    return failure(Outcome::IO_ERROR, err);
  }
  const std::string_view text(raw, n);
  unsigned long long value = 0;
  const std::size_t digits = parse_decimal(text, ~0ull, value);
  if (digits == 0 || (digits != text.size() && text.substr(digits) != "\n")) {
    // Seeded from the clock as if the file were missing; the next write mends it.
    log_message(1, LOG_ERROR, "Warning: %s holds no packet number, numbering from the clock", path.c_str());
    return RESULT_OK;
  }
  reserved = value;
  found = true;
  return RESULT_OK;
}

// Whether a message just written into p goes out: never in a packet that failed, nor once the I/O-error flag
// says that some of the job's mail does not (a packet closed at MAXPKTSIZE or set aside on the way may have
// failed).
Result sent_on(const OutPacket& p) {
  if (p.failed && p.error != 0) return failure(Outcome::IO_ERROR, p.error);
  if (g_flags.io_error) return failure(Outcome::IO_ERROR, g_flags.io_error_code);
  return RESULT_OK;
}

}  // namespace

const List<OutPacket>& open_packets() { return writer().packets; }

std::string temp_packet_name(std::uint32_t number) {
  return str_printf("%08lx.newpkt", static_cast<unsigned long>(number));
}

bool is_orphan_temp_packet(const char* name) {
  if (std::strlen(name) != 15 || !str_ieq(name + 8, ".newpkt")) return false;
  for (int i = 0; i < 8; ++i) {
    const unsigned char c = ascii_lower(static_cast<unsigned char>(name[i]));
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string closed_packet_name(std::uint32_t number, unsigned flavour, const NodeAddr& dest) {
  return str_printf("%08lx_%s_%d_%d_%d_%d.newpkt", static_cast<unsigned long>(number), flavour_name(flavour), dest.zone,
                    dest.net, dest.node, dest.point);
}

Result make_packet_number(std::uint32_t& number) {
  // Beside the bundle-name index; a node without a packet directory keeps it with its packets.
  const std::string path =
      path_join(g_cfg.packet_dir[0] ? g_cfg.packet_dir : g_cfg.create_pkt_dir, PACKET_NUMBER_FILE_NAME);
  if (path != writer().number_path) {
    writer().reserved_number = 0;
    bool found = false;
    if (const Result loaded = load_number_file(path, writer().reserved_number, found); !loaded.ok()) return loaded;
    writer().number_path = path;
    // Without the file nothing says which numbers are in use. Time × 256 is normally above every number the
    // counter has reached since its file was made, as runs use far fewer than 256 numbers a second.
    std::uint64_t last = writer().reserved_number;
    if (!found) {
      const std::uint64_t seed = static_cast<std::uint64_t>(platform().now()) * 256;
      last = seed > 0 ? seed - 1 : 0;
    }
    if (last > writer().last_number) writer().last_number = last;
  }
  // The file keeps the full count; the name takes its low 32 bits, so the names wrap at 2^32.
  const std::uint64_t next = writer().last_number + 1;
  if (next > writer().reserved_number) {
    const std::uint64_t reserved = next + NUMBERS_RESERVED - 1;
    if (!file_replace(path, std::to_string(reserved) + "\n")) {
      const int err = last_os_error();
      log_message(1, LOG_ERROR, "Failed to write to \"%s\"", path.c_str());
      log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
      set_io_error(err);
      return failure(Outcome::IO_ERROR, err);
    }
    writer().reserved_number = reserved;
  }
  writer().last_number = next;
  number = static_cast<std::uint32_t>(next);
  return RESULT_OK;
}

Result open_packet(const NodeAddr& dest, const NodeEntry* node, const NodeAddr& aka, unsigned flavour,
                   OutPacket*& packet) {
  packet = nullptr;
  OutPacket* p = nullptr;
  try {
    p = &writer().packets.append();
    writer().use_order.push_back(p);
    writer().index[key_of(dest, aka, flavour)] = Slot{p, true, std::prev(writer().use_order.end())};
    fit_buffers();
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    if (p) {
      forget(*p);
      remove_packet(*p);
    }
    return failure(Outcome::OUT_OF_MEMORY);
  }
  p->dest = dest;
  p->aka = aka;
  p->flavour = static_cast<std::uint16_t>(flavour);
  std::string path;
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS && !p->file; ++attempt) {
    if (const Result numbered = make_packet_number(p->number); !numbered.ok()) {  // logged
      forget(*p);
      remove_packet(*p);
      return numbered;
    }
    path = in_packet_dir(temp_packet_name(p->number));
    p->file = bf_open(path, FILE_MODE_CREATE_NEW);
    if (!p->file && last_os_error() != EEXIST) break;
  }
  if (!p->file) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Unable to create packet %s", path.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    forget(*p);
    remove_packet(*p);
    return failure(Outcome::IO_ERROR, err);
  }

  std::tm tm{};
  platform().local_time(platform().now(), tm);
  PacketHeader h;
  h.orig_node = aka.node;
  h.dest_node = dest.node;
  h.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
  h.month = static_cast<std::uint16_t>(tm.tm_mon);
  h.day = static_cast<std::uint16_t>(tm.tm_mday);
  h.hour = static_cast<std::uint16_t>(tm.tm_hour);
  h.minute = static_cast<std::uint16_t>(tm.tm_min);
  h.second = static_cast<std::uint16_t>(tm.tm_sec);
  h.packet_type = 2;
  h.orig_net = aka.net;
  h.dest_net = dest.net;
  h.product_low = 0xFE;
  h.revision_minor = 62;
  if (node) std::memcpy(h.password, node->packet_password, sizeof h.password);  // zero-padded, 8 at most
  h.qorig_zone = h.orig_zone = aka.zone;
  h.qdest_zone = h.dest_zone = dest.zone;
  h.capability_copy = 0x0100;
  h.capability = 1;
  h.orig_point = aka.point;
  h.dest_point = dest.point;
  unsigned char raw[PACKET_HEADER_SIZE];
  packet_header_encode(h, raw);
  put(*p, raw, sizeof raw);
  if (p->failed) {
    const int err = p->error;
    if (p->queued) drain_writes();
    p->file.reset();
    platform().remove_file(path);  // holds no message yet
    forget(*p);
    remove_packet(*p);
    return failure(Outcome::IO_ERROR, err);
  }
  packet = p;
  return RESULT_OK;
}

Result write_echomail(MailMessage& m, NodeEntry& node, const AkaEntry& aka) {
  ++g_run.written;
  m.flavour = FLAVOUR_ECHOMAIL;
  const std::uint32_t size = msg_text_size(m);
  ++node.echomail_out;
  node.echomail_out_bytes += size;
  OutPacket* p = nullptr;
  if (const Result found = find_packet(node.address, &node, aka.address, FLAVOUR_ECHOMAIL, p); !found.ok())
    return found;
  m.dest = node.address;
  m.orig = aka.address;
  try {
    put_packed_header(*p, m);
    put(*p, "AREA:", 5);
    put(*p, m.area, std::strlen(m.area));
    put(*p, "\r", 1);
    put_body(*p, m);
    std::string seenby;
    if (!seenby_lines(m, node, aka, seenby)) {
      p->failed = 1;  // the message is incomplete, so the packet must not go out as complete
      return failure(Outcome::OUT_OF_MEMORY);
    }
    const std::string path = path_format(m.path);
    // SEEN-BY and PATH are only seen as such at the start of a line.
    const char last = last_text_byte(m);
    if (last != '\0' && last != '\r' && last != '\n' && !(seenby.empty() && path.empty())) put(*p, "\r", 1);
    put_string(*p, seenby);
    put_string(*p, path);
  } catch (const std::bad_alloc&) {
    // The message is incomplete, so the packet must not go out as complete.
    g_flags.out_of_memory = 1;
    p->failed = 1;
    return failure(Outcome::OUT_OF_MEMORY);
  }
  put(*p, "", 1);
  crash_point(CrashPoint::PACKET_WRITTEN);
  const Result sent = sent_on(*p);
  return sent.ok() && g_flags.out_of_memory ? failure(Outcome::OUT_OF_MEMORY) : sent;
}

Result write_netmail(MailMessage& m, const NodeAddr& address, const AkaEntry& aka) {
  ++g_run.written;
  NodeEntry* node = config_find_node_exact(g_cfg, address);
  if (node) {
    ++node->netmail_out;
    node->netmail_out_bytes += msg_text_size(m);
    if ((node->flags & NODE_PACKNETMAIL) && m.flavour == FLAVOUR_NORMAL) m.flavour = FLAVOUR_ECHOMAIL;
  }
  // No flavour word exists past Crash; such a message travels as Normal.
  const unsigned flavour = m.flavour <= FLAVOUR_CRASH ? m.flavour : static_cast<unsigned>(FLAVOUR_NORMAL);
  OutPacket* p = nullptr;
  if (const Result found = find_packet(address, node, aka.address, flavour, p); !found.ok()) return found;
  put_packed_header(*p, m);
  put_body(*p, m);
  put(*p, "", 1);
  crash_point(CrashPoint::PACKET_WRITTEN);
  return sent_on(*p);
}

namespace {

// The two end bytes and the buffer out to the file, once.
void end_packet(OutPacket& p) {
  if (p.ended) return;
  p.ended = true;
  if (Slot* slot = slot_of(p)) use(p, *slot);  // the end of the packet goes after what it holds
  static const unsigned char END_OF_PACKET[2] = {0, 0};
  put(p, END_OF_PACKET, sizeof END_OF_PACKET);
  write_pending(p);
}

// Renames a complete packet from temp to its final name, under a later number when that name is taken.
// tried: what a first try of the final name, made elsewhere, failed with (0: none was made). Failures are
// logged; all but a lack of numbers set the I/O-error flag here.
Result rename_complete(const std::string& temp, std::uint32_t number, unsigned flavour, const NodeAddr& dest,
                       int tried) {
  for (int attempt = 1;; ++attempt) {
    const std::string final_path = in_packet_dir(closed_packet_name(number, flavour, dest));
    int err = tried;
    tried = 0;
    if (err == 0) {
      if (platform().rename_noreplace(temp, final_path) == 0) {
        writer().renamed_unsynced = true;
        if (g_on_closed) writer().closed.push_back(final_path);
        return RESULT_OK;
      }
      err = last_os_error();
    }
    log_message(1, LOG_ERROR, "Failed to rename %s to %s", temp.c_str(), final_path.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    // A packet left under its temporary name is deleted as an orphan by the next run: the job must fail,
    // so that what it carries is tossed again.
    if (err != EEXIST || attempt >= MAX_NAME_ATTEMPTS) {
      set_io_error(err);
      return failure(Outcome::IO_ERROR, err);
    }
    if (const Result numbered = make_packet_number(number); !numbered.ok()) return numbered;  // logged, flag set
  }
}

// data_on_disk: a flush of the whole file system already put the packet's bytes on the disk.
Result finish_packet_close(OutPacket& p, bool data_on_disk) {
  end_packet(p);
  forget(p);
  if (p.queued) drain_writes();
  const std::string temp = in_packet_dir(temp_packet_name(p.number));
  if (!p.failed && p.file && !data_on_disk && !bf_sync(*p.file)) note_failure(p, p.file->error_code);
  if (!bf_close_checked(std::move(p.file)) && !p.failed) note_failure(p, last_os_error());
  const Result renamed = p.failed ? failure(p.error != 0 ? Outcome::IO_ERROR : Outcome::OUT_OF_MEMORY, p.error)
                                  : rename_complete(temp, p.number, p.flavour, p.dest, 0);
  if (!renamed.ok()) ++writer().lost;
  remove_packet(p);
  return renamed;
}

// Ends every packet, then waits once for the lanes' threads to write them all. Only while all of them are
// open, so that ending one never sets another aside.
void end_all_packets() {
  for (OutPacket& p : writer().packets) end_packet(p);
  drain_writes();
}

}  // namespace

Result close_packet(OutPacket& p) { return finish_packet_close(p, false); }

void close_all_packets() {
  // With several packets open, one flush of their file system puts all their bytes on the disk, where a sync
  // of each would wait for the disk once per packet. Every rename still comes after the bytes are on the
  // disk. Only while all of them can be open at once, so that ending one never sets another aside.
  bool data_on_disk = false;
  if (writer().packets.size() > 1 && static_cast<long>(writer().packets.size()) < max_open_packets()) {
    bool flushed = true;
    end_all_packets();
    for (OutPacket& p : writer().packets) {
      if (!p.failed && p.file && !bf_flush(*p.file)) {
        note_failure(p, p.file->error_code);
        flushed = false;
      }
    }
    const std::string dir = packet_create_dir();
    data_on_disk = flushed && platform().sync_fs(dir) == 0;
  }
  // Failures set the I/O-error flag.
  while (OutPacket* p = writer().packets.first()) static_cast<void>(finish_packet_close(*p, data_on_disk));
  static_cast<void>(sync_packet_dir());
  hand_on_closed();
}

void take_open_packets(ClosingPackets& batch) {
  batch = ClosingPackets{};
  batch.dir = packet_create_dir();
  if (writer().use_order.size() == writer().packets.size()) end_all_packets();
  while (OutPacket* p = writer().packets.first()) {
    // Otherwise each file is closed as soon as it has its end, so that ending one never sets another aside.
    end_packet(*p);
    forget(*p);
    if (p->queued) drain_writes();
    if (!bf_close_checked(std::move(p->file)) && !p->failed) note_failure(*p, last_os_error());
    try {
      if (!p->failed)
        batch.packets.push_back(ClosingPacket{in_packet_dir(temp_packet_name(p->number)), p->number, p->flavour,
                                              p->dest,
                                              in_packet_dir(closed_packet_name(p->number, p->flavour, p->dest))});
      else
        ++writer().lost;
    } catch (const std::bad_alloc&) {
      g_flags.out_of_memory = 1;
      ++writer().lost;
    }
    remove_packet(*p);
  }
  writer().hand_on_held = true;
}

void rename_closing_packets(Platform& os, ClosingPackets& batch) {
  batch.renamed = true;
  bool any = false;
  for (ClosingPacket& p : batch.packets) {
    p.error = os.rename_noreplace(p.temp, p.final_path) == 0 ? 0 : os.last_error();
    any = any || p.error == 0;
  }
  if (!any) return;
  // Renames are on disk only once the directory is.
  if (!dir_sync(os, batch.dir)) batch.dir_error = os.last_error();
}

bool closing_packets_complete(const ClosingPackets& batch) {
  if (!batch.renamed || batch.dir_error != 0) return false;
  for (const ClosingPacket& p : batch.packets)
    if (p.error != 0) return false;
  return true;
}

bool finish_closing_packets(ClosingPackets& batch) {
  writer().hand_on_held = false;
  // The packets closed while these waited go to the packers after them.
  std::vector<std::string> later;
  later.swap(writer().closed);
  bool complete = batch.renamed;
  if (!batch.renamed) {
    // Their bytes may not be on the disk: they stay under their temporary names, which the next run deletes.
    writer().lost += static_cast<std::uint32_t>(batch.packets.size());
  } else {
    for (const ClosingPacket& p : batch.packets) {
      if (p.error == 0) {
        if (g_on_closed) writer().closed.push_back(p.final_path);
      } else if (!rename_complete(p.temp, p.number, p.flavour, p.dest, p.error).ok()) {
        ++writer().lost;
        complete = false;
      }
    }
    if (batch.dir_error != 0) {
      set_io_error(batch.dir_error);
      log_message(1, LOG_ERROR, "Failed to sync directory %s", batch.dir.c_str());
      log_message(1, LOG_ERROR, "Error: %s", os_error_text(batch.dir_error));
      complete = false;
    }
  }
  writer().closed.insert(writer().closed.end(), later.begin(), later.end());
  if (!sync_packet_dir()) complete = false;  // for those that got a later number
  hand_on_closed();
  return complete;
}

void set_packet_hooks(ClosedPacketHandler on_closed, void (*on_tick)()) {
  g_on_closed = on_closed;
  g_on_tick = on_tick;
  writer().closed.clear();
}

void packet_writes_in_background(bool on) {
  WriterRun& w = writer();
  if (!on) {
    drain_writes();
    w.background = false;
    return;
  }
  try {
    for (WriteLane& lane : w.lanes) {
      lane.gathering.writes.reserve(WRITE_BATCH_ENTRIES);
      lane.writing.writes.reserve(WRITE_BATCH_ENTRIES);
    }
    w.spare.reserve(SPARE_BUFFERS);
  } catch (const std::bad_alloc&) {
    return;  // written at once, then
  }
  // The thread writes to the descriptors: what a file buffers goes first.
  for (OutPacket& p : w.packets) {
    if (!p.failed && p.file && !bf_flush(*p.file)) note_failure(p, p.file->error_code);
  }
  w.background = true;
}

void packet_writes_drain() { drain_writes(); }

void free_open_packets() {
  drain_writes();
  writer().background = false;
  writer().hand_on_held = false;
  writer().index.clear();
  writer().use_order.clear();
  writer().packets.clear();
  writer().closed.clear();
  writer().max_open = 0;
  writer().write_bytes = PACKET_WRITE_BYTES;
  writer().lost = 0;
}

std::uint32_t lost_packet_count() { return writer().lost; }

}  // namespace tw
