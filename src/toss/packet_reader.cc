#include "toss/packet_reader.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/buf_file.h"
#include "base/le_bytes.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/result.h"
#include "base/text.h"
#include "config/config.h"
#include "message/message.h"
#include "platform/platform.h"
#include "toss/bad_file.h"
#include "toss/stats.h"

namespace tw {
namespace {

const char* const MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A text piece holds at most this many characters before its line end.
constexpr std::size_t PIECE_CHARS = 198;

enum class Variant { PLAIN, FOUR_D, FIVE_D };

// The packet's origin and destination by the header's variant.
Variant take_addresses(const PacketHeader& h, NodeAddr& orig, NodeAddr& dest) {
  orig = NodeAddr{0, h.orig_net, h.orig_node, 0};
  dest = NodeAddr{0, h.dest_net, h.dest_node, 0};
  if (h.baud == 2) {
    // Type 2.2: zones at 34/36 and points at 4/6, where a Type-2+ header keeps the year and month.
    orig.zone = h.qorig_zone;
    dest.zone = h.qdest_zone;
    orig.point = h.year;
    dest.point = h.month;
    return Variant::FIVE_D;
  }
  if (h.orig_zone != 0) {
    orig.zone = h.orig_zone;
    dest.zone = h.dest_zone;
  } else if (h.qorig_zone != 0) {
    orig.zone = h.qorig_zone;
    dest.zone = h.qdest_zone;
  }
  const std::uint16_t swapped = static_cast<std::uint16_t>(h.capability_copy >> 8 | h.capability_copy << 8);
  if (swapped != h.capability) return Variant::PLAIN;
  orig.point = h.orig_point;
  dest.point = h.dest_point;
  if (orig.point != 0 && h.orig_net == 0xFFFF) orig.net = h.aux_net;
  return Variant::FOUR_D;
}

void complete_zones(NodeAddr& orig, NodeAddr& dest) {
  if (orig.zone == 0) {
    if (const NodeEntry* node = config_find_node(g_cfg, orig)) orig.zone = node->address.zone;
  }
  if (dest.zone == 0) {
    if (const AkaEntry* aka = config_find_aka(g_cfg, dest)) dest.zone = aka->address.zone;
  }
  if (orig.zone == 0) orig.zone = static_cast<std::uint16_t>(g_cfg.default_zone);
  if (dest.zone == 0) dest.zone = static_cast<std::uint16_t>(g_cfg.default_zone);
}

// Where the next byte that can end a piece lies, for a byte that hardly ever comes: one search of the
// buffered text serves every piece up to it, where a search at each piece would pass over every line again.
struct NextByte {
  int byte;
  std::int64_t from = 0;  // file positions searched, from ...
  std::int64_t at = -1;   // ... to the byte found, or to where the search stopped without finding it
  bool found = false;

  // Offset of the byte among the n bytes at data, the file's bytes from position on, of which shown are buffered
  // (n or more); n when it is not among them.
  std::size_t find(const unsigned char* data, std::size_t n, std::size_t shown, std::int64_t position) {
    if (position < from || position > at || (!found && position + static_cast<std::int64_t>(n) > at)) {
      const void* hit = std::memchr(data, byte, shown);
      found = hit != nullptr;
      from = position;
      at = position + static_cast<std::int64_t>(found ? static_cast<const unsigned char*>(hit) - data : shown);
    }
    const std::int64_t offset = at - position;
    return found && offset < static_cast<std::int64_t>(n) ? static_cast<std::size_t>(offset) : n;
  }
};

struct TextReader {
  explicit TextReader(BufFile& f) : file(f) {}
  BufFile& file;
  bool eof = false;          // end of file met
  bool too_long = false;     // a header string did not end within its capacity
  bool end_of_text = false;  // the text's zero byte was read
  char piece[PIECE_CHARS + 1];
  NextByte line_feed{'\n'};
  NextByte zero{0};
};

// A header string of capacity n (n-1 characters): after n-1 characters one more byte is read, and anything but
// the zero that ends the string makes it too long; the next string starts after that byte. Reads nothing once
// the end of the file was met, so a packet cut short inside its header strings is reported as short even when
// one of them was too long.
// The string is taken from the file's buffer as a whole, not byte by byte.
std::string_view read_string(TextReader& r, char* text, std::size_t n) {
  std::size_t stored = 0;
  while (!r.eof) {
    const unsigned char* data = nullptr;
    const std::size_t shown = bf_peek(r.file, &data);
    if (shown == 0) {
      r.eof = true;
      break;
    }
    const std::size_t room = n - 1 - stored;
    const std::size_t look = shown < room + 1 ? shown : room + 1;  // what may be stored, and the byte after it
    if (const void* zero = std::memchr(data, 0, look)) {
      const std::size_t length = static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - data);
      std::memcpy(text + stored, data, length);
      bf_skip(r.file, length + 1);
      return {text, stored + length};
    }
    if (look == room + 1) {
      std::memcpy(text + stored, data, room);
      bf_skip(r.file, look);
      r.too_long = true;
      return {text, stored + room};
    }
    std::memcpy(text + stored, data, shown);
    stored += shown;
    bf_skip(r.file, shown);
  }
  return {text, stored};
}

// Appends bytes of the file's buffer to a piece: a piece that lies whole in the buffer is handed on in place, so
// the text is copied only into the message.
std::string_view take(TextReader& r, const unsigned char* data, std::size_t length, std::size_t stored,
                      std::size_t consumed) {
  std::string_view piece;
  if (stored == 0) {
    piece = std::string_view(reinterpret_cast<const char*>(data), length);
  } else {
    std::memcpy(r.piece + stored, data, length);
    piece = std::string_view(r.piece, stored + length);
  }
  bf_skip(r.file, consumed);
  return piece;
}

// The next piece of text: up to a zero byte (not stored; ends the text), a carriage return or line feed
// (stored), the end of the file, or 198 characters without a line end (a line end right after them still
// belongs to the piece; anything else starts the next piece). The view holds until the next read.
std::string_view read_piece(TextReader& r) {
  std::size_t stored = 0;
  for (;;) {
    const unsigned char* data = nullptr;
    const std::size_t shown = bf_peek(r.file, &data);
    if (shown == 0) {
      r.eof = true;
      return {r.piece, stored};
    }
    const std::size_t room = PIECE_CHARS - stored;
    const std::size_t scan = shown < room + 1 ? shown : room + 1;
    // A piece ends at the first zero, carriage return or line feed; lines end with a carriage return far more
    // often than otherwise.
    const std::int64_t position = bf_tell(r.file);
    std::size_t i = scan;
    if (const void* cr = std::memchr(data, '\r', scan))
      i = static_cast<std::size_t>(static_cast<const unsigned char*>(cr) - data);
    i = r.line_feed.find(data, i, shown, position);
    i = r.zero.find(data, i, shown, position);
    if (i < scan) {
      if (data[i] == 0) {
        r.end_of_text = true;
        return take(r, data, i, stored, i + 1);
      }
      return take(r, data, i + 1, stored, i + 1);
    }
    if (scan == room + 1) return take(r, data, room, stored, room);
    // The buffer ran out inside the piece: keep what it held and look at the next fill.
    std::memcpy(r.piece + stored, data, shown);
    stored += shown;
    bf_skip(r.file, shown);
  }
}

bool ends_line(std::string_view piece) { return !piece.empty() && (piece.back() == '\r' || piece.back() == '\n'); }

// "AREA:" and the tag: leading blanks and trailing blanks and controls go, at most 79 characters stay.
void take_area(MailMessage& m, std::string_view rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() > sizeof m.area - 1) rest = rest.substr(0, sizeof m.area - 1);
  while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 32) rest.remove_suffix(1);
  copy_bounded(m.area, rest);
  m.empty_area = rest.empty() ? 1 : 0;
}

std::string marks_text(bool pw, Variant variant) {
  std::string marks;
  if (pw) marks += ", pw";
  if (variant == Variant::FOUR_D) marks += ", 4d";
  if (variant == Variant::FIVE_D) marks += ", 5d";
  if (!marks.empty()) marks[0] = '/';
  return marks;
}

void log_tossing(const DirEntry& entry, const PacketHeader& h, const NodeAddr& orig, Variant variant,
                 const std::string& marks) {
  const unsigned long kilobytes = static_cast<unsigned long>((entry.size + 512) / 1024);
  if (variant == Variant::FIVE_D) {
    log_message(1, LOG_PROGRESS, "Tossing %s (%luK) from %ld:%ld/%ld.%ld@%s %s", entry.name, kilobytes,
                static_cast<long>(orig.zone), static_cast<long>(orig.net), static_cast<long>(orig.node),
                static_cast<long>(orig.point), h.orig_domain, marks.c_str());
    return;
  }
  log_message(1, LOG_PROGRESS, "Tossing %s (%luK) from %ld:%ld/%ld.%ld (%02ld-%s-%02ld %02ld:%02ld:%02ld) %s",
              entry.name, kilobytes, static_cast<long>(orig.zone), static_cast<long>(orig.net),
              static_cast<long>(orig.node), static_cast<long>(orig.point), static_cast<long>(h.day),
              h.month < 12 ? MONTH_NAMES[h.month] : "???", static_cast<long>(h.year % 100), static_cast<long>(h.hour),
              static_cast<long>(h.minute), static_cast<long>(h.second), marks.c_str());
}

bool password_accepted(const NodeEntry* sender, const PacketHeader& h) {
  if (!sender || sender->packet_password[0] == '\0' || g_flags.no_security) return true;
  std::size_t n = 0;
  while (n < sizeof h.password && h.password[n] != '\0') ++n;
  return str_ieq(sender->packet_password, std::string_view(h.password, n));
}

// Where the packet comes from, as its header says and the configuration completes it.
struct PacketOrigin {
  NodeAddr orig, dest;
  NodeEntry* sender = nullptr;  // the configured node that sent it, if any
};

// Reads and checks the packet header and logs the "Tossing" line. OK when the packet may be tossed; else why
// set: DAMAGED for a header cut short, REFUSED for a packet we must not toss.
Result check_header(BufFile& file, const std::string& path, const DirEntry& entry, PacketOrigin& from,
                    std::string& why) {
  unsigned char raw[PACKET_HEADER_SIZE];
  if (bf_read(file, raw, sizeof raw) != sizeof raw) {
    why = str_printf("Packet header in %s is too short", path.c_str());
    return failure(Outcome::DAMAGED);
  }
  PacketHeader header;
  packet_header_decode(raw, header);
  if (header.packet_type != 2) {
    why = str_printf("%s is not a Type-2 packet", path.c_str());
    return failure(Outcome::REFUSED);
  }
  NodeAddr& orig = from.orig;
  NodeAddr& dest = from.dest;
  const Variant variant = take_addresses(header, orig, dest);
  if ((g_cfg.switches & CFG_CHECKPKTDEST) && !g_flags.no_security && !config_find_aka(g_cfg, dest)) {
    why = str_printf("Addressed to %u:%u/%u.%u, not to me", dest.zone, dest.net, dest.node, dest.point);
    return failure(Outcome::REFUSED);
  }
  complete_zones(orig, dest);
  from.sender = config_find_node(g_cfg, orig);
  const bool pw_mark = from.sender && from.sender->packet_password[0] != '\0' && header.password[0] != '\0';
  log_tossing(entry, header, orig, variant, marks_text(pw_mark, variant));
  if (!password_accepted(from.sender, header)) {
    why = "Wrong password";
    return failure(Outcome::REFUSED);
  }
  return RESULT_OK;
}

// The text of a packed message: its first line may name the area, a line longer than a piece goes on as text.
// DAMAGED (why set) when the file ends inside it; OUT_OF_MEMORY when the message cannot hold it.
Result read_text(TextReader& reader, MailMessage& m, unsigned long count, long offset, std::string& why) {
  std::string_view piece = read_piece(reader);
  if (piece.substr(0, 5) == "AREA:") {
    take_area(m, piece.substr(5));
  } else if (!msg_add_line(m, piece)) {
    return failure(Outcome::OUT_OF_MEMORY);
  }
  bool line_start = ends_line(piece);
  while (!reader.end_of_text) {
    if (reader.eof) {
      why = str_printf("Got unexpected EOF when reading msg #%lu (offset %ld)", count, offset);
      return failure(Outcome::DAMAGED);
    }
    piece = read_piece(reader);
    if (piece.empty()) continue;
    // The rest of a line longer than a piece is text, never a SEEN-BY, PATH or kludge line of its own.
    if (!(line_start ? msg_add_line(m, piece) : msg_add_text(m, piece.data(), piece.size())))
      return failure(Outcome::OUT_OF_MEMORY);
    line_start = ends_line(piece);
  }
  return RESULT_OK;
}

// One packed message, whose fixed header is in mraw, into m: the header fields, the four strings and the text.
// DAMAGED (why set) for a damaged message; OUT_OF_MEMORY when its text cannot be stored.
Result read_message(TextReader& reader, const unsigned char* mraw, const PacketOrigin& from, unsigned long count,
                    long offset, MailMessage& m, std::string& why) {
  PackedMessageHeader packed;
  packed_header_decode(mraw, packed);
  msg_reset(m);
  m.orig = NodeAddr{from.orig.zone, packed.orig_net, packed.orig_node, 0};
  m.dest = NodeAddr{from.dest.zone, packed.dest_net, packed.dest_node, 0};
  m.attributes = packed.attributes;
  m.cost = packed.cost;
  m.pkt_orig = from.orig;
  m.pkt_dest = from.dest;
  m.unchecked = g_flags.no_security ? 1 : 0;

  reader.eof = reader.too_long = reader.end_of_text = false;
  char text[sizeof m.subject];
  copy_bounded(m.date, read_string(reader, text, sizeof m.date));
  copy_bounded(m.to, read_string(reader, text, sizeof m.to));
  copy_bounded(m.from, read_string(reader, text, sizeof m.from));
  copy_bounded(m.subject, read_string(reader, text, sizeof m.subject));
  if (reader.eof) {
    why = str_printf("Message header for msg #%lu (offset %ld) is short", count, offset);
    return failure(Outcome::DAMAGED);
  }
  if (reader.too_long) {
    why = str_printf("Header strings too long in msg #%lu (offset %ld)", count, offset);
    return failure(Outcome::DAMAGED);
  }
  return read_text(reader, m, count, offset, why);
}

}  // namespace

Result read_packet(const std::string& path, const DirEntry& entry, int /*from_bundle*/, const MessageHandler& handler) {
  MailMessagePtr m = msg_new();
  if (!m) return failure(Outcome::OUT_OF_MEMORY);
  BufFilePtr file = bf_open(path, FILE_MODE_READ | FILE_NO_FOLLOW);
  if (!file) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Unable to open %s", path.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    return failure(Outcome::IO_ERROR, err);
  }
  // A damaged or refused packet is logged and set aside (closed first). A read error is no fault of the
  // packet: it stays where it is and the job stops, so the next run reads it again.
  auto refuse = [&](const std::string& why, Outcome outcome) {
    if (file->failed) {
      const int err = file->error_code;
      log_message(1, LOG_ERROR, "Unable to read %s", path.c_str());
      log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
      set_io_error(err);
      return failure(Outcome::STOPPED, err);
    }
    log_message(1, LOG_PROBLEM, "%s", why.c_str());
    file.reset();
    if (!bad_file(path)) g_flags.job_incomplete = 1;  // logged; it stays for the next run
    return failure(outcome);
  };

  PacketOrigin from;
  std::string why;
  if (const Result header = check_header(*file, path, entry, from, why); !header.ok())
    return refuse(why, header.outcome);

  ConsoleProgress progress;
  TextReader reader(*file);
  unsigned char mraw[PACKED_MESSAGE_HEADER_SIZE];
  long offset = static_cast<long>(bf_tell(*file));
  std::size_t got = bf_read(*file, mraw, sizeof mraw);
  if (got < 2) {
    return refuse(str_printf("Message header for msg #1 (offset %ld) is too short", offset), Outcome::DAMAGED);
  }
  unsigned long count = 0;
  for (;;) {
    const std::uint16_t type = get_le16(mraw);
    if (type == 0) {
      progress.clear();
      return RESULT_OK;
    }
    if (type != 2) {
      return refuse(str_printf("Unknown message type %lu for message #%lu (offset %ld)",
                               static_cast<unsigned long>(type), count + 1, offset),
                    Outcome::DAMAGED);
    }
    ++count;
    if (got < sizeof mraw) {
      return refuse(str_printf("Message header for msg #%lu (offset %ld) is short", count, offset), Outcome::DAMAGED);
    }
    progress.show_message(count);
    const Result read = read_message(reader, mraw, from, count, offset, *m, why);
    if (read.outcome == Outcome::DAMAGED) return refuse(why, Outcome::DAMAGED);
    if (!read.ok()) return read;
    if (from.sender) stats_count_received(*from.sender, *m);
    if (g_flags.user_break || !handler(*m)) return failure(Outcome::STOPPED);

    offset = static_cast<long>(bf_tell(*file));
    got = bf_read(*file, mraw, sizeof mraw);
    if (got < 2) {
      return refuse(str_printf("Packet header too short for msg #%lu (offset %ld)", count + 1, offset),
                    Outcome::DAMAGED);
    }
  }
}

}  // namespace tw
