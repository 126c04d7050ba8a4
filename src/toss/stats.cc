/*
 * Keeps the traffic counters of areas and nodes in a binary file between runs, and prints what a
 * toss did. Loading reads the file into a StatsFile, indexes the configuration with a Lookup and
 * copies matching counters into g_cfg; saving lays g_cfg out as one byte string and replaces the
 * file with it. Encoders and decoders work in pairs on the same fixed offsets, so a layout change
 * has to touch both. Loading must come before any counting, because it overwrites the counters in
 * g_cfg instead of adding to them.
 */
#include "toss/stats.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/buf_file.h"
#include "base/files.h"
#include "base/le_bytes.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "message/message.h"
#include "platform/platform.h"

namespace tw {

// Taken from the file by apply_records, or set to the current day by stats_save while it is still
// 0.
std::int32_t stats_day = 0;

namespace {

constexpr char STATS_MAGIC[4] = {'T', 'S', 'T', '3'};

// An address takes eight bytes, 16 bits each for zone, net, node and point; get_addr reads them
// back in the same order.
void put_addr(unsigned char* p, const NodeAddr& a) {
  put_le16(p + 0, a.zone);
  put_le16(p + 2, a.net);
  put_le16(p + 4, a.node);
  put_le16(p + 6, a.point);
}

NodeAddr get_addr(const unsigned char* p) {
  return NodeAddr{get_le16(p), get_le16(p + 2), get_le16(p + 4), get_le16(p + 6)};
}

void encode_area(const StatsAreaRecord& s, unsigned char* p) {
  // Clears the bytes that no field below fills, such as the rest of a short tag and offsets 89 to
  // 91.
  std::memset(p, 0, STATS_AREA_RECORD_SIZE);
  // Copies at most 79 of the 80 bytes, so the cleared field always keeps a terminating zero.
  std::memcpy(p + 0, s.tag, strnlen(s.tag, sizeof s.tag - 1));
  put_addr(p + 80, s.aka);
  p[88] = static_cast<unsigned char>(s.group);
  put_le32(p + 92, s.total_messages);
  // The day counters have the 16 bytes from 96 up to 112, so more than eight of them would run
  // into total_dupes.
  for (int i = 0; i < AREA_DAY_COUNT; ++i) put_le16(p + 96 + 2 * i, s.day_messages[i]);
  put_le32(p + 112, s.total_dupes);
  put_le32(p + 116, s.first_time);
  put_le32(p + 120, s.last_time);
}

void decode_area(const unsigned char* p, StatsAreaRecord& s) {
  // The stored tag ends at its field whether or not another program terminated it.
  copy_bounded(s.tag,
               std::string_view(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), 80)));
  s.aka = get_addr(p + 80);
  s.group = static_cast<char>(p[88]);
  s.total_messages = get_le32(p + 92);
  for (int i = 0; i < AREA_DAY_COUNT; ++i) s.day_messages[i] = get_le16(p + 96 + 2 * i);
  s.total_dupes = get_le32(p + 112);
  s.first_time = get_le32(p + 116);
  s.last_time = get_le32(p + 120);
}

// The nine counters of a node record in file order.
constexpr int NODE_COUNTERS = 9;

// Works for NodeEntry and StatsNodeRecord alike, const or not, and gives pointers into n, which
// must outlive the array. The order here is the order in the file: moving an entry would make old
// files load into the wrong counters.
template <typename Node>
auto node_counters(Node& n) {
  return std::array{&n.netmail_in,        &n.netmail_in_bytes,   &n.netmail_out,
                    &n.netmail_out_bytes, &n.echomail_in,        &n.echomail_in_bytes,
                    &n.echomail_out,      &n.echomail_out_bytes, &n.dupes_in};
}

void encode_node(NodeEntry& n, unsigned char* p) {
  put_addr(p + 0, n.address);
  const auto counters = node_counters(n);
  // The nine counters fill offsets 8 to 43, which puts first_time at 44 and ends the record at 48
  // bytes.
  for (int i = 0; i < NODE_COUNTERS; ++i) put_le32(p + 8 + 4 * i, *counters[i]);
  put_le32(p + 44, static_cast<std::uint32_t>(n.first_time));
}

void decode_node(const unsigned char* p, StatsNodeRecord& n) {
  n.address = get_addr(p + 0);
  const auto counters = node_counters(n);
  for (int i = 0; i < NODE_COUNTERS; ++i) *counters[i] = get_le32(p + 8 + 4 * i);
  n.first_time = get_le32(p + 44);
}

// build_file asks this once to size the buffer and again to fill it, so the answer must depend on
// nothing that changes in between.
bool area_is_saved(const AreaEntry& a) {
  return (a.kind == AREA_NETMAIL || a.kind == AREA_ECHOMAIL || a.kind == AREA_BAD) && !(a.flags & AREA_UNCONFIRMED);
}

std::int32_t today() { return static_cast<std::int32_t>(platform().now() / 86400); }

std::string build_file() {
  std::size_t areas = 0;
  for (const AreaEntry& a : g_cfg.areas) areas += area_is_saved(a) ? 1 : 0;
  const std::size_t nodes = g_cfg.nodes.size();
  // The exact size is allocated up front and p only walks through it. With 2 saved areas and 3
  // nodes that is 12 + 248 + 4 + 144 = 408 bytes.
  std::string data(STATS_HEADER_SIZE + STATS_AREA_RECORD_SIZE * areas + 4 + STATS_NODE_RECORD_SIZE * nodes, '\0');
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  std::memcpy(p, STATS_MAGIC, 4);
  put_le32(p + 4, static_cast<std::uint32_t>(stats_day));
  put_le32(p + 8, static_cast<std::uint32_t>(areas));
  p += STATS_HEADER_SIZE;
  for (const AreaEntry& a : g_cfg.areas) {
    if (!area_is_saved(a)) continue;
    StatsAreaRecord s;
    copy_bounded(s.tag, a.tag);
    // An area without an AKA keeps the address a new record starts with.
    if (a.aka) s.aka = a.aka->address;
    s.group = a.group;
    s.total_messages = a.total_messages;
    std::memcpy(s.day_messages, a.day_messages, sizeof s.day_messages);
    s.total_dupes = a.total_dupes;
    s.first_time = static_cast<std::uint32_t>(a.first_time);
    s.last_time = static_cast<std::uint32_t>(a.last_time);
    encode_area(s, p);
    p += STATS_AREA_RECORD_SIZE;
  }
  put_le32(p, static_cast<std::uint32_t>(nodes));
  p += 4;
  for (NodeEntry& n : g_cfg.nodes) {
    encode_node(n, p);
    p += STATS_NODE_RECORD_SIZE;
  }
  return data;
}

// Areas by tag ignoring case, the first of equal tags; nodes by net, node and point, in configuration order, so
// that the zone rule of node_compare picks the first match.
struct Lookup {
  std::unordered_map<std::string, AreaEntry*> areas;
  std::unordered_map<std::uint64_t, std::vector<NodeEntry*>> nodes;

  // The zone is left out of the key, so addresses that differ only in zone share one list and
  // node() lets node_compare choose among them. Net sits above bit 32, node above bit 16, and
  // point in the low 16 bits.
  static std::uint64_t node_key(const NodeAddr& a) {
    return std::uint64_t{a.net} << 32 | std::uint64_t{a.node} << 16 | a.point;
  }
  Lookup() {
    // emplace leaves an existing key alone, which is what makes the first of equal tags win. The
    // maps hold pointers to the entries of g_cfg, so these must stay in place while the Lookup is
    // used.
    for (AreaEntry& a : g_cfg.areas) areas.emplace(str_lower(a.tag), &a);
    for (NodeEntry& n : g_cfg.nodes) nodes[node_key(n.address)].push_back(&n);
  }
  AreaEntry* area(const char* tag) const {
    const auto it = areas.find(str_lower(tag));
    return it == areas.end() ? nullptr : it->second;
  }
  NodeEntry* node(const NodeAddr& address) const {
    const auto it = nodes.find(node_key(address));
    if (it == nodes.end()) return nullptr;
    for (NodeEntry* n : it->second) {
      if (node_compare(n->address, address) == 0) return n;
    }
    return nullptr;
  }
};

// The counts only bound the loops: reading stops at the first short record, whatever they claim, and memory is
// taken for what the file can hold.
void read_records(BufFile& file, std::int64_t size, StatsFile& out) {
  unsigned char raw[STATS_AREA_RECORD_SIZE];
  // stats_read has already taken the four magic bytes, so 8 of the 12 header bytes are left: the
  // day and the area count.
  if (bf_read(file, raw, 8) != 8) {
    out.damage = "it ends inside its header";
    return;
  }
  const std::uint64_t room = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  out.day = static_cast<std::int32_t>(get_le32(raw));
  const std::uint32_t areas = get_le32(raw + 4);
  // A file of 1240 bytes that claims four billion areas reserves only 1240 / 124 = 10 records.
  out.areas.reserve(std::min<std::uint64_t>(areas, room / STATS_AREA_RECORD_SIZE));
  for (std::uint32_t i = 0; i < areas; ++i) {
    if (bf_read(file, raw, STATS_AREA_RECORD_SIZE) != STATS_AREA_RECORD_SIZE) {
      out.damage = str_printf("it ends after %lu of its %lu area records", static_cast<unsigned long>(i),
                              static_cast<unsigned long>(areas));
      return;
    }
    // The record is added only after its bytes came in whole, so out never holds a partly filled
    // one.
    decode_area(raw, out.areas.emplace_back());
  }
  if (bf_read(file, raw, 4) != 4) {
    out.damage = "it ends before its node count";
    return;
  }
  const std::uint32_t nodes = get_le32(raw);
  out.nodes.reserve(std::min<std::uint64_t>(nodes, room / STATS_NODE_RECORD_SIZE));
  for (std::uint32_t i = 0; i < nodes; ++i) {
    if (bf_read(file, raw, STATS_NODE_RECORD_SIZE) != STATS_NODE_RECORD_SIZE) {
      out.damage = str_printf("it ends after %lu of its %lu node records", static_cast<unsigned long>(i),
                              static_cast<unsigned long>(nodes));
      return;
    }
    decode_node(raw, out.nodes.emplace_back());
  }
  // Tries for one byte beyond the promised records, since only that shows whether the file really
  // ends there.
  if (bf_read(file, raw, 1) != 0) out.damage = "more data follows its last node record";
}

// Entries of g_cfg without a record in the file keep their counters. If two records lead to the
// same entry, the later one replaces the earlier.
void apply_records(const StatsFile& stored, const Lookup& lookup) {
  stats_day = stored.day;
  for (const StatsAreaRecord& s : stored.areas) {
    AreaEntry* a = lookup.area(s.tag);
    if (!a) continue;  // no longer configured: dropped at the next save
    a->total_messages = s.total_messages;
    std::memcpy(a->day_messages, s.day_messages, sizeof a->day_messages);
    a->total_dupes = s.total_dupes;
    a->first_time = s.first_time;
    a->last_time = s.last_time;
  }
  for (const StatsNodeRecord& s : stored.nodes) {
    NodeEntry* n = lookup.node(s.address);
    if (!n) continue;
    // Both arrays list the counters in the same order, so equal indexes mean the same counter in
    // the entry and in the record.
    const auto to = node_counters(*n);
    const auto from = node_counters(s);
    for (int c = 0; c < NODE_COUNTERS; ++c) *to[c] = *from[c];
    n->first_time = s.first_time;
  }
}

}  // namespace

int stats_read(const char* path, StatsFile& out) {
  out = StatsFile{};
  BufFilePtr file = bf_open(path, FILE_MODE_READ);
  if (!file) return STATS_READ_NO_FILE;
  char magic[4];
  // A file shorter than four bytes, even an empty one, counts as foreign too.
  if (bf_read(*file, magic, 4) != 4 || std::memcmp(magic, STATS_MAGIC, 4) != 0) return STATS_READ_FOREIGN;
  read_records(*file, bf_size(*file), out);
  if (file->failed) out.io_error = file->error_code;
  // OK promises only that the magic matched; damage and io_error tell whether everything after it
  // was read.
  return STATS_READ_OK;
}

long stats_messages_per_day(std::int32_t day, std::time_t first_time, const std::uint16_t* day_messages,
                            std::uint32_t total_messages) {
  if (first_time == 0 || day == 0) return -1;
  // With day 20000 and a first message on day 19997, days is 3 and the counters 1 to 3 are
  // averaged: 10, 20 and 30 give 20. The clamp keeps the index within 1 to 7, and a first message
  // later than day gives n = 0.
  const long days = static_cast<long>(day - first_time / 86400);
  const long n = std::clamp(days, 0L, 7L);
  unsigned long sum = 0;
  for (long i = 1; i <= n; ++i) sum += day_messages[i];
  // An area silent for the past week falls back on its whole life: 500 messages over 100 days give
  // 5. On the first day days is 0, so the divisor becomes 1 and the total itself is returned.
  // Fractions are dropped.
  if (sum == 0 && total_messages != 0) return static_cast<long>(total_messages / (days > 0 ? days : 1));
  return static_cast<long>(sum / (n > 0 ? n : 1));
}

int stats_load(const char* path) {
  try {
    StatsFile stored;
    const int result = stats_read(path, stored);
    // stats_day is left as it was, so on a first run it is still 0 and stats_save fills it in.
    if (result == STATS_READ_NO_FILE) return 1;
    if (result == STATS_READ_FOREIGN) {
      log_message(1, LOG_ERROR, "Unknown format of stats file %s, exiting...", path);
      return 0;
    }
    const Lookup lookup;
    apply_records(stored, lookup);
    // Whatever was read whole has been applied by now, so a read error is logged but the load
    // still succeeds.
    if (stored.io_error) {
      log_message(1, LOG_ERROR, "Failed to read all of stats file %s", path);
      log_message(1, LOG_ERROR, "Error: %s", os_error_text(stored.io_error));
    }
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    log_message(1, LOG_ERROR, "Out of memory while loading stats file %s", path);
    return 0;
  }
  return 1;
}

int stats_save(const char* path) {
  if (stats_day == 0) stats_day = today();
  int ok = 0;
  if (path[0] == '\0') {
    // Gives the shared failure branch below an error code to report, as no system call was made.
    platform().set_last_error(ENOENT);
  } else {
    try {
      // The contents are built in full before file_replace is entered, so running out of memory
      // while building leaves the old file untouched.
      ok = file_replace(path, build_file());
    } catch (const std::bad_alloc&) {
      platform().set_last_error(ENOMEM);
    }
  }
  if (!ok) {
    // Fetched before the first log_message, which may do I/O of its own and change the last error.
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Unable to open %s for writing", path);
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    return 0;
  }
  return 1;
}

void stats_print_summary() {
  std::printf("\n");
  for (const AreaEntry& a : g_cfg.areas) {
    // A break cuts only the list of areas short; the totals below are still printed.
    if (g_flags.user_break) break;
    // Tested first so that an area with nothing but dupes is listed too, with 0 messages.
    if (a.run_dupes != 0) {
      log_message(3, LOG_TRAFFIC, "Area %s -- %lu messages (%lu dupes)", a.tag,
                  static_cast<unsigned long>(a.run_messages), static_cast<unsigned long>(a.run_dupes));
    } else if (a.run_messages != 0) {
      log_message(3, LOG_TRAFFIC, "Area %s -- %lu messages", a.tag, static_cast<unsigned long>(a.run_messages));
    }
  }
  std::printf("\n");
  log_message(1, LOG_TRAFFIC, "   Total ->     Read messages: %6lu     Written messages: %6lu",
              static_cast<unsigned long>(g_run.read), static_cast<unsigned long>(g_run.written));
  log_message(1, LOG_TRAFFIC, "Imported -> Imported messages: %6lu      Routed netmails: %6lu",
              static_cast<unsigned long>(g_run.imported), static_cast<unsigned long>(g_run.routed));
  log_message(1, LOG_TRAFFIC, "     Bad ->      Bad messages: %6lu   Duplicate messages: %6lu",
              static_cast<unsigned long>(g_run.bad), static_cast<unsigned long>(g_run.dupes));
  std::printf("\n");
  std::fflush(stdout);
}

void stats_count_received(NodeEntry& sender, const MailMessage& m) {
  const std::uint32_t size = msg_text_size(m);
  // An empty area name marks netmail. The size is added to the same direction and kind as the
  // message count, so the two stay in step.
  if (m.area[0] != '\0') {
    ++sender.echomail_in;
    sender.echomail_in_bytes += size;
  } else {
    ++sender.netmail_in;
    sender.netmail_in_bytes += size;
  }
}

}  // namespace tw
