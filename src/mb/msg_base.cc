#include "mb/msg_base.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/buf_file.h"
#include "base/files.h"
#include "base/le_bytes.h"
#include "base/list.h"
#include "base/log.h"
#include "base/node_addr.h"
#include "base/process_state.h"
#include "base/run_state.h"
#include "base/text.h"
#include "message/message.h"
#include "message/seenby.h"
#include "platform/platform.h"

namespace tw {
namespace {

constexpr std::uint32_t MAX_NUMBER = 0xFFFFFFFFu;
constexpr std::uint16_t ATTRIBUTES_READ = 0x7A13;  // what a read message keeps of the attribute word
constexpr std::uint32_t HIGHWATER_LIMIT = 65535;
constexpr const char* HIGHWATER_FROM = "Tarnwick.All.HighWater mark    ";
constexpr const char* TEMP_SUFFIX = ".tw-tmp";

// A message file as the listing found it; name is empty when it is the usual "<number>.msg".
struct MsgFile {
  std::uint32_t number = 0;
  std::string name;
};

struct MsgAreaState {
  AreaEntry* area = nullptr;
  std::uint32_t lowest = 2;   // smallest number above 1, else 2
  std::uint32_t highest = 1;  // largest number, 1 included; raised by every stored message
  std::uint32_t highwater_read = 0;
  std::uint32_t highwater = 0;
  bool highwater_checked = false;  // 1.msg is read once per job
  std::vector<MsgFile> files;      // sorted by number; stored messages are appended
};

struct MsgRun {
  List<MsgAreaState> states;
  std::unordered_map<const AreaEntry*, MsgAreaState*> state_of;
  std::unordered_set<const AreaEntry*> failed;  // areas that could not be opened in this job
};
MsgRun& msg_run() { return run_state().part<MsgRun>(); }

std::string number_name(std::uint32_t number) { return str_printf("%lu.msg", static_cast<unsigned long>(number)); }

std::string file_path(const MsgAreaState& state, const MsgFile& file) {
  return path_join(state.area->path, file.name.empty() ? number_name(file.number) : file.name);
}

std::string_view field_text(const unsigned char* p, std::size_t width) {
  const char* text = reinterpret_cast<const char*>(p);
  return std::string_view(text, strnlen(text, width));
}

void put_text(unsigned char* p, const char* text, std::size_t width) {
  std::memset(p, 0, width);
  std::memcpy(p, text, strnlen(text, width - 1));
}

// The number of a message file name: the decimal value of its leading digits ("0012.MSG" is 12), then anything
// up to ".msg" in any case. 0 when the name is no message file at all, -1 when it ends in ".msg" but starts with
// no digit or its number does not fit in 32 bits.
int parse_message_name(const char* name, std::uint32_t& number) {
  const std::size_t length = std::strlen(name);
  if (length <= 4 || !str_ieq(std::string_view(name + length - 4), ".msg")) return 0;
  const std::string_view stem(name, length - 4);
  unsigned long long value = 0;
  if (parse_decimal(stem, MAX_NUMBER + 1ull, value) == 0 || value > MAX_NUMBER) return -1;
  number = static_cast<std::uint32_t>(value);
  return 1;
}

NodeAddr area_aka(const AreaEntry& area) {
  if (area.aka) return area.aka->address;
  const AkaEntry* first = g_cfg.akas.first();
  return first ? first->address : NodeAddr{};
}

bool is_highwater_record(const MsgHeader& h) {
  std::string_view to(h.to);
  while (!to.empty() && to.back() == ' ') to.remove_suffix(1);
  return str_ieq(to, "HighWater mark");
}

void log_os_error(int err) { log_message(1, LOG_ERROR, "Error: %s", os_error_text(err)); }

// --- Writing files. ------------------------------------------------------------------------------------------

enum class Commit { NEW, REPLACE };  // NEW never replaces a file that exists
enum WriteResult { WRITE_OK, WRITE_FAILED, WRITE_TAKEN };

// Writes data as the file at path, in one piece. A new file is created under its own name, exclusively, so a
// number another program took since the listing is never overwritten (WRITE_TAKEN); a rewritten file replaces
// the only copy of a message, so it goes through "<name>.tw-tmp", onto the disk and then over the old one.
// Whatever fails leaves no new file behind; err holds the OS code and open_failed says whether the file could
// not even be created.
WriteResult write_whole(const std::string& path, std::string_view data, Commit how, int& err, bool& open_failed) {
  const std::string target = how == Commit::NEW ? path : path + TEMP_SUFFIX;
  int fd = platform().open_file(target, FILE_MODE_CREATE_NEW);
  if (fd < 0 && how == Commit::REPLACE && platform().last_error() == EEXIST) {
    platform().remove_file(target);  // left by a run that crashed
    fd = platform().open_file(target, FILE_MODE_CREATE_NEW);
  }
  open_failed = fd < 0;
  if (fd < 0) {
    err = platform().last_error();
    return how == Commit::NEW && err == EEXIST ? WRITE_TAKEN : WRITE_FAILED;
  }
  bool ok = platform().write_file(fd, data.data(), data.size()) == static_cast<long>(data.size());
  if (ok && how == Commit::REPLACE) ok = platform().sync_file(fd) == 0;
  err = ok ? 0 : platform().last_error();
  if (platform().close_file(fd) != 0 && ok) {
    ok = false;
    err = platform().last_error();
  }
  if (ok && how == Commit::REPLACE && platform().rename_file(target, path) != 0) {
    ok = false;
    err = platform().last_error();
  }
  if (ok) return WRITE_OK;
  platform().remove_file(target);
  return WRITE_FAILED;
}

// The whole message file: header, text, SEEN-BY (with IMPORTSEENBY), PATH, and the closing zero byte.
std::string message_file(const MailMessage& m) {
  MsgHeader h;
  header_from_message(m, h);
  std::string data;
  data.reserve(MSG_HEADER_SIZE + msg_text_size(m) + 1);
  data.resize(MSG_HEADER_SIZE);
  msg_header_encode(h, reinterpret_cast<unsigned char*>(data.data()));
  for (const TextChunk& chunk : m.text) data.append(chunk.data, chunk.used);
  if (m.area[0] != '\0' && (g_cfg.switches & CFG_IMPORTSEENBY)) data += seenby_format(m.seenby);
  data += path_format(m.path);
  data += '\0';
  return data;
}

WriteResult msg_write_message(const MailMessage& m, const std::string& path, Commit how) {
  std::string data;
  try {
    data = message_file(m);
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return WRITE_FAILED;
  }
  int err = 0;
  bool open_failed = false;
  const WriteResult result = write_whole(path, data, how, err, open_failed);
  if (result == WRITE_FAILED) {
    if (!open_failed) set_io_error(err);
    log_message(1, LOG_ERROR, "Failed to write to %s", path.c_str());
    log_os_error(err);
  }
  return result;
}

// --- Opening an area: its numbers are listed once per job. ---------------------------------------------------

void add_listed_name(MsgAreaState& state, const char* name, std::vector<std::string>& stale) {
  std::uint32_t number = 0;
  const int kind = parse_message_name(name, number);
  if (kind == 0) {
    const std::string_view n(name);
    const std::size_t suffix = std::strlen(TEMP_SUFFIX);
    std::uint32_t unused = 0;
    if (n.size() > suffix && n.ends_with(TEMP_SUFFIX) &&
        parse_message_name(std::string(n.substr(0, n.size() - suffix)).c_str(), unused) != 0)
      stale.emplace_back(n);
    return;
  }
  if (kind < 0) {
    log_message(2, LOG_PROBLEM, "Skipping %s, its name is not a message number",
                path_join(state.area->path, name).c_str());
    return;
  }
  // A link could publish a file from anywhere and have its attribute word rewritten in place.
  const std::string path = path_join(state.area->path, name);
  DirInfo info;
  if (platform().stat_path(path, info, false) == 0 && info.is_symlink) {
    log_message(1, LOG_PROBLEM, "Skipping %s, it is a symbolic link", path.c_str());
    return;
  }
  MsgFile& file = state.files.emplace_back();
  file.number = number;
  if (name != number_name(number)) file.name = name;
}

// Lowest and highest from the sorted list of files.
void set_range(MsgAreaState& state) {
  state.highest = state.files.empty() ? 1 : std::max<std::uint32_t>(1, state.files.back().number);
  const auto above_one =
      std::find_if(state.files.begin(), state.files.end(), [](const MsgFile& f) { return f.number > 1; });
  state.lowest = above_one == state.files.end() ? 2 : above_one->number;
}

bool list_area(MsgAreaState& state) {
  const std::string dir = state.area->path;
  if (!file_exists(dir)) {
    log_message(2, LOG_GENERAL, "Creating directory \"%s\"", dir.c_str());
    if (!dir_create(dir)) {
      const int err = last_os_error();
      log_message(1, LOG_ERROR, "Unable to create directory");
      log_os_error(err);
      return false;
    }
  }
  std::vector<std::string> stale;
  if (!dir_walk(dir, [&](const char* name) { add_listed_name(state, name, stale); })) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Failed to scan directory %s", dir.c_str());
    log_os_error(err);
    return false;
  }
  // Left by a run that stopped while rewriting a message: the message itself is still whole under its name.
  for (const std::string& name : stale) platform().remove_file(path_join(dir, name));
  // Two names of one number ("7.msg" and "7.MSG"): the usual name wins, the other is left alone.
  std::sort(state.files.begin(), state.files.end(), [](const MsgFile& a, const MsgFile& b) {
    return a.number != b.number ? a.number < b.number : a.name.empty() > b.name.empty();
  });
  std::vector<MsgFile> unique;
  unique.reserve(state.files.size());
  for (MsgFile& f : state.files) {
    if (!unique.empty() && unique.back().number == f.number) {
      log_message(2, LOG_PROBLEM, "Skipping %s, message number %lu is taken by %s", file_path(state, f).c_str(),
                  static_cast<unsigned long>(f.number), file_path(state, unique.back()).c_str());
      continue;
    }
    unique.push_back(std::move(f));
  }
  state.files.swap(unique);
  set_range(state);
  return true;
}

// The area's state for this job, listing the directory at its first use. Nothing when the area cannot be
// opened; it then stays failed for the rest of the job, without logging again.
MsgAreaState* msg_open_area(AreaEntry& area) {
  const auto known = msg_run().state_of.find(&area);
  if (known != msg_run().state_of.end()) return known->second;
  if (msg_run().failed.count(&area)) return nullptr;
  try {
    MsgAreaState state;
    state.area = &area;
    if (!list_area(state)) {
      msg_run().failed.insert(&area);
      return nullptr;
    }
    MsgAreaState& stored = msg_run().states.append(std::move(state));
    msg_run().state_of.emplace(&area, &stored);
    return &stored;
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return nullptr;
  }
}

// --- Reading. ------------------------------------------------------------------------------------------------

constexpr std::size_t LINE_BUFFER_SIZE = 200;
constexpr std::size_t LINE_CHARACTERS = 198;

// One line into buffer (LINE_BUFFER_SIZE bytes): up to and including a CR or LF, or LINE_CHARACTERS characters, the
// rest of a longer line being the next line. Returns 0 when the zero byte or the end of the file ended the text.
int msg_read_line(BufFile& file, char* buffer, std::size_t& length) {
  length = 0;
  for (;;) {
    const int c = bf_getc(file);
    if (c <= 0) {
      buffer[length] = '\0';
      return 0;
    }
    buffer[length++] = static_cast<char>(c);
    if (c == '\r' || c == '\n' || length == LINE_CHARACTERS) {
      buffer[length] = '\0';
      return 1;
    }
  }
}

// What a read message gets once, after its leading kludges: TID or RESCANNED, and the zones of netmail.
int complete_message(MailMessage& m, const AreaEntry& area) {
  const NodeAddr aka = area_aka(area);
  if ((g_cfg.switches & CFG_ADDTID) && !g_flags.rescanning && !msg_add_tid(m)) return 0;
  if (g_flags.rescanning &&
      !msg_add_line(m, str_printf("\x01RESCANNED %u:%u/%u.%u\r", aka.zone, aka.net, aka.node, aka.point)))
    return 0;
  if (m.area[0] == '\0' && (m.dest.zone == 0 || m.orig.zone == 0)) {
    m.dest.zone = m.orig.zone = aka.zone;  // no INTL kludge: both are in the area's zone
    if ((g_cfg.switches & CFG_FORCEINTL) &&
        !msg_add_line(m, str_printf("\x01INTL %u:%u/%u %u:%u/%u\r", m.dest.zone, m.dest.net, m.dest.node, m.orig.zone,
                                    m.orig.net, m.orig.node)))
      return 0;
  }
  return 1;
}

// Fills m from the open file after its header. 0 when memory ran out.
int read_body(BufFile& file, MailMessage& m, const AreaEntry& area) {
  char line[LINE_BUFFER_SIZE];
  bool completed = false;
  for (;;) {
    std::size_t length = 0;
    const int more = msg_read_line(file, line, length);
    if (length > 0) {
      if (!completed && line[0] != '\x01' && line[0] != '\n') {
        completed = true;
        if (!complete_message(m, area)) return 0;
      }
      if (!msg_add_line(m, std::string_view(line, length))) return 0;
    }
    if (!more) break;
  }
  // A text of kludges alone still gets its zones and its marks.
  return completed || complete_message(m, area);
}

// What a scan exports: written here and not yet sent. A purge spares exactly these.
bool awaits_export(std::uint16_t attributes) { return (attributes & MSG_LOCAL) && !(attributes & MSG_SENT); }

int mark_sent(const std::string& path, MailMessage& m, unsigned char* raw) {
  const std::uint16_t attributes = get_le16(raw + 186) | MSG_SENT;
  if (g_cfg.msg_switches & CFG_MSG_WRITEBACK) {
    m.attributes = attributes;
    return msg_write_message(m, path, Commit::REPLACE) == WRITE_OK;
  }
  put_le16(raw + 186, attributes);
  BufFilePtr file = bf_open(path, FILE_MODE_READ_WRITE | FILE_NO_FOLLOW);
  bool ok = file && bf_write(*file, raw, MSG_HEADER_SIZE);
  int err = ok ? 0 : last_os_error();
  if (file && !bf_close_checked(std::move(file)) && ok) {
    ok = false;
    err = last_os_error();
  }
  if (!ok) {
    log_message(1, LOG_ERROR, "Failed to mark %s as sent", path.c_str());
    log_os_error(err);
  }
  return ok;
}

// One message to handler. 1 to go on (also after a message that was skipped), 0 to stop.
int msg_read_message(MsgAreaState& state, const MsgFile& entry, const MessageHandler& handler) {
  AreaEntry& area = *state.area;
  MailMessagePtr m = msg_new();
  if (!m) return 0;
  const std::string path = file_path(state, entry);
  BufFilePtr file = bf_open(path, FILE_MODE_READ | FILE_NO_FOLLOW);
  if (!file) {
    // Gone since the listing, or made a link since.
    if (last_os_error() == ELOOP) log_message(1, LOG_PROBLEM, "Skipping %s, it is a symbolic link", path.c_str());
    return 1;
  }
  unsigned char raw[MSG_HEADER_SIZE];
  if (bf_read(*file, raw, sizeof raw) != sizeof raw) {
    log_message(1, LOG_PROBLEM, "Unexpected EOF while reading %s, message ignored", path.c_str());
    return 1;
  }
  MsgHeader h;
  msg_header_decode(raw, h);
  if (!g_flags.rescanning && !awaits_export(h.attributes)) return 1;

  m->orig.net = h.orig_net;
  m->orig.node = h.orig_node;
  m->dest.net = h.dest_net;
  m->dest.node = h.dest_node;
  copy_bounded(m->area, area.kind == AREA_NETMAIL ? "" : area.tag);
  copy_bounded(m->to, h.to);
  copy_bounded(m->from, h.from);
  copy_bounded(m->subject, h.subject);
  copy_bounded(m->date, h.date);
  m->attributes = h.attributes & ATTRIBUTES_READ;
  m->cost = h.cost;
  if (!read_body(*file, *m, area)) return 0;
  if (file->failed) {
    // A text cut short by a read error is not exported; the message stays unsent for the next scan.
    log_message(1, LOG_ERROR, "Failed to read %s, message ignored", path.c_str());
    log_os_error(file->error_code);
    return 1;
  }
  file.reset();
  m->number = entry.number;
  if (!handler(*m)) return 0;
  if (g_flags.rescanning) return 1;

  ++g_run.exported;
  if ((g_cfg.switches & CFG_ALLOWKILLSENT) && (h.attributes & MSG_KILLSENT) && area.kind == AREA_NETMAIL) {
    log_message(2, LOG_TRAFFIC, "Deleting message with KILLSENT flag");
    if (!file_delete(path)) {
      const int err = last_os_error();
      log_message(1, LOG_ERROR, "Failed to delete %s", path.c_str());
      log_os_error(err);
    }
    return 1;
  }
  return mark_sent(path, *m, raw);
}

const MsgFile* find_file(const MsgAreaState& state, std::uint32_t number) {
  const auto it = std::lower_bound(state.files.begin(), state.files.end(), number,
                                   [](const MsgFile& f, std::uint32_t n) { return f.number < n; });
  return it != state.files.end() && it->number == number ? &*it : nullptr;
}

std::string highwater_path(const MsgAreaState& state) {
  const MsgFile* one = find_file(state, 1);
  return one ? file_path(state, *one) : path_join(state.area->path, "1.msg");
}

// The header of an existing 1.msg: 1 read, 0 missing, -1 present but not readable as a header.
int read_first_header(const std::string& path, MsgHeader& h, int& err) {
  BufFilePtr file = bf_open(path, FILE_MODE_READ);
  if (!file) {
    err = last_os_error();
    return err == ENOENT ? 0 : -1;
  }
  unsigned char raw[MSG_HEADER_SIZE];
  if (bf_read(*file, raw, sizeof raw) != sizeof raw) {
    err = file->failed ? file->error_code : 0;
    return -1;
  }
  msg_header_decode(raw, h);
  return 1;
}

// Reads the highwater mark of 1.msg once per job. Only a highwater record counts: a message that another
// program stored as 1.msg says nothing about our scans.
void read_highwater(MsgAreaState& state) {
  state.highwater_checked = true;
  const std::string path = highwater_path(state);
  MsgHeader h;
  int err = 0;
  if (read_first_header(path, h, err) != 1 || !is_highwater_record(h)) return;
  state.highwater_read = h.reply_to;
  if (h.reply_to > state.highest) {
    // The area was renumbered or purged: scan it from its lowest message.
    log_message(2, LOG_PROBLEM, "Highwater mark %u in %s is above the highest message %lu, ignored", h.reply_to,
                path.c_str(), static_cast<unsigned long>(state.highest));
    return;
  }
  state.highwater = h.reply_to;
}

int msg_write_highwater(const MsgAreaState& state) {
  if (state.highwater > HIGHWATER_LIMIT) {
    log_message(1, LOG_PROBLEM, "Warning: Highwater mark in %s exceeds 65535, cannot store in 1.msg", state.area->tag);
    return 1;
  }
  const std::string path = highwater_path(state);
  MsgHeader existing;
  int err = 0;
  const int found = read_first_header(path, existing, err);
  if (found < 0 || (found == 1 && !is_highwater_record(existing))) {
    if (err != 0) {
      log_message(1, LOG_ERROR, "Failed to write Highwater mark to %s", path.c_str());
      log_os_error(err);
      return 0;
    }
    log_message(1, LOG_PROBLEM, "Highwater mark not stored, %s is not a highwater record", path.c_str());
    return 1;
  }
  MsgHeader h;
  copy_bounded(h.from, HIGHWATER_FROM);
  copy_bounded(h.to, HIGHWATER_FROM + 13);       // "HighWater mark    "
  copy_bounded(h.subject, HIGHWATER_FROM + 17);  // "Water mark    "
  format_msg_date(platform().now(), h.date);
  h.reply_to = static_cast<std::uint16_t>(state.highwater);
  h.attributes = MSG_PRIVATE | MSG_SENT;
  unsigned char raw[MSG_HEADER_SIZE + 1];
  msg_header_encode(h, raw);
  raw[MSG_HEADER_SIZE] = 0;  // an empty text
  bool open_failed = false;
  const WriteResult result = write_whole(path, std::string_view(reinterpret_cast<const char*>(raw), sizeof raw),
                                         found == 1 ? Commit::REPLACE : Commit::NEW, err, open_failed);
  if (result == WRITE_TAKEN) {
    log_message(1, LOG_PROBLEM, "Highwater mark not stored, %s is not a highwater record", path.c_str());
    return 1;
  }
  if (result == WRITE_FAILED) {
    set_io_error(err);
    log_message(1, LOG_ERROR, "Failed to write Highwater mark to %s", path.c_str());
    log_os_error(err);
    return 0;
  }
  return 1;
}

// Hands the listed messages numbered first to last to handler.
int read_range(MsgAreaState& state, std::uint64_t first, std::uint32_t last, const MessageHandler& handler) {
  auto index =
      static_cast<std::size_t>(std::lower_bound(state.files.begin(), state.files.end(), first,
                                                [](const MsgFile& f, std::uint64_t n) { return f.number < n; }) -
                               state.files.begin());
  // By index and by copy: a handler that stores netmail into this area appends to the list.
  for (; index < state.files.size() && state.files[index].number <= last; ++index) {
    const MsgFile entry = state.files[index];
    if (!msg_read_message(state, entry, handler) || g_flags.user_break) return 0;
  }
  return 1;
}

// --- Purging. ------------------------------------------------------------------------------------------------

// A message file that a purge looks at.
struct PurgeFile {
  std::size_t index = 0;  // into the state's files
  std::uint64_t size = 0;
  std::time_t arrived = 0;
};

// True when the file's header says it still waits to be exported, or cannot be read to tell.
bool purge_spares(const std::string& path, const AreaEntry& area) {
  BufFilePtr file = bf_open(path, FILE_MODE_READ);
  unsigned char raw[MSG_HEADER_SIZE];
  if (!file || bf_read(*file, raw, sizeof raw) != sizeof raw) {
    if (file || last_os_error() != ENOENT)
      log_message(2, LOG_PROBLEM, "Keeping %s, its header cannot be read", path.c_str());
    return true;
  }
  MsgHeader h;
  msg_header_decode(raw, h);
  return purge_spares_unsent(area) && awaits_export(h.attributes);
}

// Before the highest messages go, a highwater mark above what stays is lowered to it: else the numbers freed
// are given again to new mail, and a scan would pass over new local messages below the old mark.
bool lower_highwater(MsgAreaState& state, std::uint32_t highest_left) {
  MsgHeader h;
  int err = 0;
  if (read_first_header(highwater_path(state), h, err) != 1 || !is_highwater_record(h) || h.reply_to <= highest_left)
    return true;
  state.highwater = highest_left;
  if (!msg_write_highwater(state)) return false;
  state.highwater_read = state.highwater;
  state.highwater_checked = true;
  return true;
}

}  // namespace

void header_from_message(const MailMessage& m, MsgHeader& h) {
  copy_bounded(h.from, m.from);
  copy_bounded(h.to, m.to);
  copy_bounded(h.subject, m.subject);
  copy_bounded(h.date, m.date);
  h.cost = m.cost;
  h.attributes = m.attributes;
  if (m.area[0] == '\0') {  // netmail keeps its addresses; echomail stores none
    h.dest_zone = m.dest.zone;
    h.dest_net = m.dest.net;
    h.dest_node = m.dest.node;
    h.dest_point = m.dest.point;
    h.orig_zone = m.orig.zone;
    h.orig_net = m.orig.net;
    h.orig_node = m.orig.node;
    h.orig_point = m.orig.point;
  }
}

void msg_header_decode(const unsigned char* p, MsgHeader& h) {
  copy_bounded(h.from, field_text(p + 0, 36));
  copy_bounded(h.to, field_text(p + 36, 36));
  copy_bounded(h.subject, field_text(p + 72, 72));
  copy_bounded(h.date, field_text(p + 144, 20));
  h.times_read = get_le16(p + 164);
  h.dest_node = get_le16(p + 166);
  h.orig_node = get_le16(p + 168);
  h.cost = get_le16(p + 170);
  h.orig_net = get_le16(p + 172);
  h.dest_net = get_le16(p + 174);
  h.dest_zone = get_le16(p + 176);
  h.orig_zone = get_le16(p + 178);
  h.dest_point = get_le16(p + 180);
  h.orig_point = get_le16(p + 182);
  h.reply_to = get_le16(p + 184);
  h.attributes = get_le16(p + 186);
  h.next_reply = get_le16(p + 188);
}

void msg_header_encode(const MsgHeader& h, unsigned char* p) {
  put_text(p + 0, h.from, 36);
  put_text(p + 36, h.to, 36);
  put_text(p + 72, h.subject, 72);
  put_text(p + 144, h.date, 20);
  put_le16(p + 164, h.times_read);
  put_le16(p + 166, h.dest_node);
  put_le16(p + 168, h.orig_node);
  put_le16(p + 170, h.cost);
  put_le16(p + 172, h.orig_net);
  put_le16(p + 174, h.dest_net);
  put_le16(p + 176, h.dest_zone);
  put_le16(p + 178, h.orig_zone);
  put_le16(p + 180, h.dest_point);
  put_le16(p + 182, h.orig_point);
  put_le16(p + 184, h.reply_to);
  put_le16(p + 186, h.attributes);
  put_le16(p + 188, h.next_reply);
}

int msg_before_run() {
  msg_run().states.clear();
  msg_run().state_of.clear();
  msg_run().failed.clear();
  return 1;
}

void msg_after_run(int success) {
  if (success && (g_cfg.msg_switches & CFG_MSG_HIGHWATER)) {
    for (const MsgAreaState& state : msg_run().states) {
      if (state.highwater != state.highwater_read) msg_write_highwater(state);
    }
  }
  static_cast<void>(msg_before_run());  // only forgets this job's states
}

Result msg_import_message(MailMessage& message, AreaEntry& area) {
  // The cause was logged where it was met; only the out-of-memory flag tells the two apart here.
  const auto failed = [] { return failure(g_flags.out_of_memory ? Outcome::OUT_OF_MEMORY : Outcome::IO_ERROR); };
  MsgAreaState* state = msg_open_area(area);
  if (!state) return failed();
  for (;;) {
    if (state->highest == MAX_NUMBER) {
      log_message(1, LOG_ERROR, "No free message number left in %s", area.path);
      return failure(Outcome::REFUSED);
    }
    const std::uint32_t number = state->highest + 1;
    const WriteResult result = msg_write_message(message, path_join(area.path, number_name(number)), Commit::NEW);
    if (result == WRITE_FAILED) return failed();
    state->highest = number;  // taken by us, or by another program since the listing
    if (result == WRITE_OK) {
      try {
        state->files.push_back(MsgFile{number, {}});
      } catch (const std::bad_alloc&) {
        g_flags.out_of_memory = 1;  // stored, but a scan in this job would not see it
      }
      return RESULT_OK;
    }
  }
}

int msg_scan_area(AreaEntry& area, const MessageHandler& handler) {
  MsgAreaState* state = msg_open_area(area);
  if (!state) return 0;
  if ((g_cfg.msg_switches & CFG_MSG_HIGHWATER) && state->highwater == 0 && !state->highwater_checked)
    read_highwater(*state);
  const std::uint64_t start = std::max<std::uint64_t>(
      state->highwater != 0 ? std::uint64_t{state->highwater} + 1 : state->lowest, state->lowest);
  const std::uint32_t last = state->highest;
  if (!read_range(*state, start, last, handler)) return 0;
  state->highwater = last;
  return 1;
}

int msg_rescan_area(AreaEntry& area, long count, const MessageHandler& handler) {
  MsgAreaState* state = msg_open_area(area);
  if (!state) return 0;
  std::uint64_t start = state->lowest;
  const std::uint64_t span = state->highest >= state->lowest ? state->highest - state->lowest + 1 : 0;
  if (count > 0 && static_cast<std::uint64_t>(count) < span) start = state->highest - count + 1;
  return read_range(*state, start, state->highest, handler);
}

int msg_purge_area(AreaEntry& area, const PurgeRules& rules, PurgeCounts& counts) {
  if (!file_exists(area.path)) return 1;  // nothing was ever stored
  MsgAreaState* state = msg_open_area(area);
  if (!state) return 0;
  try {
    // Numbers from 2 up are messages; 1.msg is the highwater record or another program's.
    std::vector<PurgeFile> files;
    for (std::size_t i = 0; i < state->files.size(); ++i) {
      if (state->files[i].number < 2) continue;
      DirInfo info;
      if (platform().stat_path(file_path(*state, state->files[i]), info, false) != 0) continue;  // gone meanwhile
      files.push_back({i, info.size, info.mtime});
    }
    const std::time_t cutoff = purge_cutoff(rules);
    std::vector<bool> expired(files.size(), false);
    for (std::size_t i = 0; i < files.size(); ++i) expired[i] = cutoff != 0 && files[i].arrived < cutoff;
    const std::vector<bool> due = purge_due(rules, expired);

    std::vector<bool> remove(state->files.size(), false);
    std::uint32_t highest_left = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const MsgFile& f = state->files[files[i].index];
      if (due[i] && !purge_spares(file_path(*state, f), area))
        remove[files[i].index] = true;
      else
        highest_left = f.number;
    }
    if (!lower_highwater(*state, highest_left)) return 0;

    PurgeCounts done;
    for (const PurgeFile& pf : files) {
      const std::string path = file_path(*state, state->files[pf.index]);
      if (remove[pf.index]) {
        if (!g_flags.user_break && file_delete(path)) {
          ++done.removed;
          done.bytes_freed += pf.size;
          continue;
        }
        if (!g_flags.user_break) {
          const int err = last_os_error();
          log_message(1, LOG_ERROR, "Failed to delete %s", path.c_str());
          log_os_error(err);
        }
        remove[pf.index] = false;
      }
      ++done.kept;
    }
    std::vector<MsgFile> left;
    left.reserve(state->files.size() - done.removed);
    for (std::size_t i = 0; i < state->files.size(); ++i) {
      if (!remove[i]) left.push_back(std::move(state->files[i]));
    }
    state->files.swap(left);
    set_range(*state);
    counts.add(done);
    return g_flags.user_break ? 0 : 1;
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return 0;
  }
}

}  // namespace tw
