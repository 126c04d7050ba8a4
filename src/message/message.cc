#include "message/message.h"

#include <cstring>
#include <new>

#include "base/msgid_serial.h"
#include "base/process_state.h"
#include "base/text.h"
#include "base/version.h"
#include "platform/platform.h"

namespace tw {
namespace {

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Every line of every message passes here: the first byte turns nearly all of them away without comparing more.
bool starts_with(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && (prefix.empty() || line[0] == prefix[0]) &&
         line.compare(0, prefix.size(), prefix) == 0;
}

// The kludge value from offset on, up to the line's end (a carriage return, or a line feed from a peer that
// ends its lines so); a line too short to hold it gives "".
std::string_view value_from(std::string_view line, std::size_t offset) {
  if (line.size() <= offset) return {};
  std::string_view v = line.substr(offset);
  const auto end = v.find_first_of("\r\n");
  return end == std::string_view::npos ? v : v.substr(0, end);
}

// A word ending at a blank (or, when at_line_end, also at the carriage return or line feed that ends the line),
// at most 59 characters. Blanks before it are passed over: with a doubled blank an empty first word would hand
// the destination to the origin.
std::string_view word_at(std::string_view line, std::size_t& pos, bool at_line_end) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ' && !(at_line_end && (line[pos] == '\r' || line[pos] == '\n'))) ++pos;
  std::string_view w = line.substr(start, pos - start);
  if (w.size() > 59) w = w.substr(0, 59);
  return w;
}

void set_3d(std::string_view word, NodeAddr& target) {
  NodeAddr parsed;
  if (word.empty() || !node_parse_plain(word, parsed)) return;
  target.zone = parsed.zone;
  target.net = parsed.net;
  target.node = parsed.node;
}

void set_point(std::string_view line, std::uint16_t& point) {
  if (line.size() <= 6) return;
  unsigned long long v = 0;
  std::string_view digits = line.substr(6);
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  parse_decimal(digits, 0xFFFFFFFFull, v);
  point = static_cast<std::uint16_t>(v);
}

void examine_kludge(MailMessage& m, std::string_view line) {
  const bool netmail = m.area[0] == '\0';
  if (starts_with(line, "\x01RESCANNED")) {
    m.rescanned = 1;
  } else if (starts_with(line, "\x01MSGID:")) {
    copy_bounded(m.msgid, value_from(line, 8));
  } else if (starts_with(line, "\x01REPLY:")) {
    copy_bounded(m.reply, value_from(line, 8));
  } else if (netmail && starts_with(line,
                                    "\x01"
                                    "FMPT")) {
    set_point(line, m.orig.point);
  } else if (netmail && starts_with(line, "\x01TOPT")) {
    set_point(line, m.dest.point);
  } else if (netmail && starts_with(line, "\x01INTL")) {
    // "INTL 2:5020/1 ...", "INTL: 2:5020/1 ..." and "INTL:2:5020/1 ..." all start the first word at the zone.
    std::size_t pos = 5;
    if (pos < line.size() && line[pos] == ':') ++pos;
    if (pos >= line.size()) return;
    const std::string_view first = word_at(line, pos, false);
    const std::string_view second = word_at(line, pos, true);
    set_3d(first, m.dest);
    set_3d(second, m.orig);
  }
}

}  // namespace

void msg_free(MailMessagePtr message) { message.reset(); }

MailMessagePtr msg_new() {
  MailMessagePtr m(new (std::nothrow) MailMessage());
  if (!m) g_flags.out_of_memory = 1;
  return m;
}

void msg_reset(MailMessage& m) {
  const std::uint32_t number = m.number;
  m.orig = m.dest = m.pkt_orig = m.pkt_dest = NodeAddr{};
  copy_bounded(m.area, "");
  copy_bounded(m.to, "");
  copy_bounded(m.from, "");
  copy_bounded(m.subject, "");
  copy_bounded(m.date, "");
  copy_bounded(m.msgid, "");
  copy_bounded(m.reply, "");
  m.attributes = m.cost = 0;
  m.flavour = 0;
  m.rescanned = m.unchecked = m.generated = m.empty_area = 0;
  m.text.clear();
  m.seenby.clear();
  m.path.clear();
  m.number = number;
}

int msg_add_text(MailMessage& m, const char* bytes, std::size_t length) {
  try {
    while (length > 0) {
      TextChunk* chunk = m.text.last();
      if (!chunk || chunk->used + length > TEXT_CHUNK_SIZE) chunk = &m.text.append();
      const std::size_t room = TEXT_CHUNK_SIZE - chunk->used;
      const std::size_t take = length < room ? length : room;
      std::memcpy(chunk->data + chunk->used, bytes, take);
      chunk->used += static_cast<std::uint32_t>(take);
      bytes += take;
      length -= take;
    }
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return 0;
  }
  return 1;
}

int msg_add_line(MailMessage& m, std::string_view line) {
  if (m.area[0] != '\0') {
    if (starts_with(line, "SEEN-BY:")) return seenby_parse(m.seenby, line.substr(8));
    if (starts_with(line, "\x01PATH:")) {
      // The content follows "PATH:" and its blank; a peer that left the blank out loses no digit.
      std::string_view text = line.substr(6);
      if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      const auto cr = text.find('\r');
      if (cr != std::string_view::npos) text = text.substr(0, cr);
      return path_add_line(m.path, text);
    }
  }
  if (!line.empty() && line[0] == '\x01') examine_kludge(m, line);
  return msg_add_text(m, line.data(), line.size());
}

int msg_add_tid(MailMessage& m) {
  const std::string line = str_printf("\x01TID: %s/%s %s    \r", PROGRAM_NAME, PLATFORM_NAME, PROGRAM_VERSION);
  return msg_add_line(m, line);
}

int msg_add_addressing(MailMessage& m, bool force_intl) {
  std::string text;
  if (m.orig.point != 0)
    text += str_printf(
        "\x01"
        "FMPT %u\r",
        m.orig.point);
  if (m.dest.point != 0) text += str_printf("\x01TOPT %u\r", m.dest.point);
  if (m.orig.zone != m.dest.zone || force_intl)
    text += str_printf("\x01INTL %u:%u/%u %u:%u/%u\r", m.dest.zone, m.dest.net, m.dest.node, m.orig.zone, m.orig.net,
                       m.orig.node);
  return text.empty() ? 1 : msg_add_text(m, text.data(), text.size());
}

int msg_add_msgid(MailMessage& m, const char* reply_to) {
  const std::string msgid = str_printf("\x01MSGID: %s %08lx\r", node_to_string(m.orig).c_str(),
                                       static_cast<unsigned long>(msgid_serial_next()));
  if (!msg_add_line(m, msgid)) return 0;
  return reply_to[0] ? msg_add_line(m, str_printf("\x01REPLY: %s\r", reply_to)) : 1;
}

void format_msg_date(std::time_t time, char* text) {
  std::tm tm{};
  platform().local_time(time, tm);
  const char* month = tm.tm_mon >= 0 && tm.tm_mon < 12 ? MONTHS[tm.tm_mon] : "???";
  const std::string date =
      str_printf("%02d %s %02d  %02d:%02d:%02d", tm.tm_mday, month, tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
  copy_bounded(text, date, 20);
}

std::uint32_t msg_text_size(const MailMessage& m) {
  std::uint32_t size = 0;
  for (const TextChunk& c : m.text) size += c.used;
  return size;
}

std::string msg_text(const MailMessage& m) {
  std::string out;
  out.reserve(msg_text_size(m));
  for (const TextChunk& c : m.text) out.append(c.data, c.used);
  return out;
}

}  // namespace tw
