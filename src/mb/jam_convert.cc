/*
 * Converts messages between the program's own form and the parts a JAM base stores: a header,
 * subfields and text. For storing, jam_build_message turns names, addresses and attributes into
 * subfields and bits, then passes each body line through BodyWalk, which moves kludges to
 * subfields and keeps the rest as text. For reading, jam_fill_message appends the lines of the
 * subfields, then those made from the header, then the text, so its order of calls is the order of
 * lines in the message. One flag table serves both directions, and stored dates are local
 * wall-clock time in seconds since 1970.
 */
#include "mb/jam_convert.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "platform/platform.h"

namespace tw {
namespace {

// Each row ties a FLAGS word to its JAM bit and its *.msg bit. A zero in the last column means the
// flag can only travel as a FLAGS word, and an empty name means it has no word and travels as a
// bit alone.
constexpr JamFlag FLAGS_TABLE[] = {
    {"PVT", JAM_MSG_PRIVATE, MSG_PRIVATE},
    {"HLD", JAM_MSG_HOLD, MSG_HOLD},
    {"CRA", JAM_MSG_CRASH, MSG_CRASH},
    {"K/S", JAM_MSG_KILLSENT, MSG_KILLSENT},
    {"SNT", JAM_MSG_SENT, MSG_SENT},
    {"RCV", JAM_MSG_READ, MSG_RECEIVED},
    {"A/S", JAM_MSG_ARCHIVESENT, 0},
    {"DIR", JAM_MSG_DIRECT, 0},
    {"FIL", JAM_MSG_FILEATTACH, MSG_FILEATTACH},
    {"FRQ", JAM_MSG_FILEREQUEST, MSG_FILEREQUEST},
    {"IMM", JAM_MSG_IMMEDIATE, 0},
    {"KFS", JAM_MSG_KILLFILE, 0},
    {"TFS", JAM_MSG_TRUNCFILE, 0},
    {"LOK", JAM_MSG_LOCAL, MSG_LOCAL},
    {"RRQ", JAM_MSG_RECEIPTREQ, MSG_RECEIPTREQ},
    {"CFM", JAM_MSG_CONFIRMREQ, 0},
    {"FPU", JAM_MSG_FPU, 0},
    {"", JAM_MSG_INTRANSIT, MSG_INTRANSIT},
    {"", JAM_MSG_ORPHAN, MSG_ORPHAN},
};

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date; months and days out of range carry over.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Brings the month into 1 to 12. Month 14 becomes February of the next year; month 0 gives a
  // remainder of -1, since C++ rounds toward zero, and the branch below turns that into December
  // of the year before.
  y += (m - 1) / 12;
  m = (m - 1) % 12 + 1;
  if (m <= 0) {
    m += 12;
    --y;
  }
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day comes last, where it shifts no other month.
  y -= m <= 2;
  // A division that rounds down for negative years too, which keeps the year within the era in 0
  // to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days before the month, with March as month 0: April gives (153 * 1 + 2) / 5 = 31, the length
  // of March.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 of them lie between 0000-03-01 and 1970-01-01.
  // For that last date era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

// The reverse of days_from_civil. Day 0 gives era 4 and doe 135080, hence year 369 of the era, day
// 306 from March and mp 10, which is 1 January; adding one year for January and February makes it
// 1970.
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. Without these terms the last days of a long
  // era would count as part of the following year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// JAM dates are unsigned 32-bit values, so a time before 1970 becomes 0 and one past early 2106
// stays at the maximum instead of wrapping around.
std::uint32_t clamp_seconds(std::int64_t s) {
  if (s < 0) return 0;
  if (s > 0xFFFFFFFFll) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(s);
}

// Counts the fields as they stand, without a time zone, so the result is the wall clock and not a
// true time_t. The ll constants widen the sums to 64 bits before they are clamped.
std::uint32_t seconds_of(const std::tm& tm) {
  return clamp_seconds(days_from_civil(tm.tm_year + 1900ll, tm.tm_mon + 1, tm.tm_mday) * 86400 + tm.tm_hour * 3600ll +
                       tm.tm_min * 60ll + tm.tm_sec);
}

// A number of at most width characters at pos, leading blanks allowed; false without digits.
bool number_at(std::string_view text, std::size_t pos, std::size_t width, int& out) {
  // The whole field must lie within the text, so a date that is cut short fails rather than giving
  // part of a number.
  if (pos + width > text.size()) return false;
  std::string_view field = text.substr(pos, width);
  while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
  unsigned long long v = 0;
  // The digits must fill what is left of the field: " 5" gives 5, but "5x" and two blanks are
  // refused. On failure out keeps its value.
  if (field.empty() || parse_decimal(field, 9999, v) != field.size()) return false;
  out = static_cast<int>(v);
  return true;
}

bool month_at(std::string_view text, std::size_t pos, int& out) {
  if (pos + 3 > text.size()) return false;
  for (int i = 0; i < 12; ++i) {
    if (str_ieq(text.substr(pos, 3), MONTHS[i])) {
      // Gives 0 to 11, as tm_mon counts months; the names match in either letter case.
      out = i;
      return true;
    }
  }
  return false;
}

// The fields of both date forms; tm_isdst is left to the system.
bool parse_date_fields(std::string_view text, std::tm& tm) {
  tm = std::tm{};
  tm.tm_isdst = -1;
  if (text.size() < 7) return false;
  bool ok;
  // Blanks at 2 and 6 mark the form "15 Jan 26  12:00:00". Anything else is read as "Thu 15 Jan 26
  // 12:00", where every field sits further right and the seconds stay 0.
  if (text[2] == ' ' && text[6] == ' ') {
    ok = number_at(text, 0, 2, tm.tm_mday) && month_at(text, 3, tm.tm_mon) && number_at(text, 7, 2, tm.tm_year) &&
         number_at(text, 11, 2, tm.tm_hour) && number_at(text, 14, 2, tm.tm_min) && number_at(text, 17, 2, tm.tm_sec);
  } else {
    ok = number_at(text, 4, 2, tm.tm_mday) && month_at(text, 7, tm.tm_mon) && number_at(text, 11, 2, tm.tm_year) &&
         number_at(text, 14, 2, tm.tm_hour) && number_at(text, 17, 2, tm.tm_min);
  }
  if (!ok) return false;
  // tm_year counts from 1900, so 26 becomes 126 for 2026 while 85 stays 1985.
  if (tm.tm_year < 80) tm.tm_year += 100;
  return true;
}

// Asked of every line of every message stored: the first byte turns nearly all of them away.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && (prefix.empty() || text[0] == prefix[0]) &&
         text.compare(0, prefix.size(), prefix) == 0;
}

// Subfield data from the rest of a line: leading blanks and trailing blanks and controls go.
std::string_view data_of(std::string_view rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 32) rest.remove_suffix(1);
  return rest;
}

// Copies the data, so callers may pass a view of a temporary string.
void add_subfield(JamSubfields& subfields, std::uint16_t id, std::string_view data) {
  JamSubfield& sf = subfields.emplace_back();
  sf.id = id;
  sf.data.assign(data);
}

// Words of a subject separated by blanks and commas, cut every 80 characters.
void add_words(JamSubfields& subfields, std::uint16_t id, std::string_view subject) {
  std::size_t pos = 0;
  while (pos < subject.size()) {
    while (pos < subject.size() && (subject[pos] == ' ' || subject[pos] == ',')) ++pos;
    std::size_t end = pos;
    while (end < subject.size() && subject[end] != ' ' && subject[end] != ',') ++end;
    // A word of 200 characters gives three subfields of 80, 80 and 40. Blanks at the end of the
    // subject leave end equal to pos and add nothing.
    for (std::size_t p = pos; p < end; p += 80)
      add_subfield(subfields, id, subject.substr(p, std::min<std::size_t>(80, end - p)));
    pos = end;
  }
}

// Rows without a name are passed over. The comparison ignores case, so "pvt" is known as well.
const JamFlag* flag_named(std::string_view word) {
  for (const JamFlag& f : FLAGS_TABLE) {
    if (f.name[0] != '\0' && str_ieq(word, f.name)) return &f;
  }
  return nullptr;
}

// Known FLAGS words become attribute bits; the others are kept for the FLAGS subfield.
void take_flags(std::string_view rest, std::uint32_t& attribute, JamSubfields& subfields) {
  // Bits are only added, so a FLAGS line cannot clear an attribute set before it. "PVT XYZ" sets
  // the private bit and leaves "XYZ" for one subfield.
  std::string unknown;
  std::size_t pos = 0;
  rest = data_of(rest);
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    std::size_t end = pos;
    while (end < rest.size() && rest[end] != ' ') ++end;
    if (end == pos) break;
    const std::string_view word = rest.substr(pos, end - pos);
    if (const JamFlag* f = flag_named(word)) {
      attribute |= f->jam_bits;
    } else {
      if (!unknown.empty()) unknown += ' ';
      unknown += word;
    }
    pos = end;
  }
  if (!unknown.empty()) add_subfield(subfields, JAM_SF_FLAGS, unknown);
}

// Sorts the body lines of one message into subfields and text. It writes through references to the
// caller's results, and its run pointers point into the message, whose text must not change during
// the walk. After the last line the caller must call flush, or the open run is missing from the
// text.
struct BodyWalk {
  const MailMessage& message;
  std::uint32_t& attribute;
  JamSubfields& subfields;
  std::string& text;
  // Only the first Origin line is searched for an address; later ones are plain text.
  bool origin_seen = false;
  // Lines kept for the text that lie one after another in the message, appended together: most of a body.
  const char* run_begin = nullptr;
  const char* run_end = nullptr;

  // A line; in_place when it lies in the message's own text, so that it can join the run before it.
  void line(std::string_view l, bool in_place) {
    // A kludge leaves the open run alone. The next text line does not start at run_end any more,
    // so it closes that run itself and the order is kept.
    if (!l.empty() && l[0] == '\x01') {
      kludge(l);
      return;
    }
    // The prefix has 11 characters, so a length of 12 leaves at least one for the address search.
    // The line itself also stays in the text.
    if (!origin_seen && l.size() >= 12 && starts_with(l, " * Origin: ")) {
      origin_seen = true;
      NodeAddr addr;
      if (parse_origin_address(l.substr(11), addr, nullptr)) {
        // Zone 0 means the Origin line named none, so the zone of the packet's sender stands in.
        if (addr.zone == 0) addr.zone = message.pkt_orig.zone;
        add_subfield(subfields, JAM_SF_OADDRESS, node_to_string(addr));
      }
    }
    // The line starts where the run ends, so moving the end is enough, and many lines cost a
    // single append later. A kludge or the end of a chunk between two lines breaks the run.
    if (in_place && l.data() == run_end) {
      run_end += l.size();
      return;
    }
    // The earlier run has to reach the text before this line does. A line put together elsewhere
    // is appended at once, because its buffer is used again.
    flush();
    if (in_place) {
      run_begin = l.data();
      run_end = l.data() + l.size();
    } else {
      text += l;
    }
  }

  void flush() {
    if (run_begin != run_end) text.append(run_begin, static_cast<std::size_t>(run_end - run_begin));
    run_begin = run_end = nullptr;
  }

  void kludge(std::string_view l) {
    if (starts_with(l, "\x01PID:")) {
      add_subfield(subfields, JAM_SF_PID, data_of(l.substr(5)));
    } else if (starts_with(l, "\x01MSGID:")) {
      add_subfield(subfields, JAM_SF_MSGID, data_of(l.substr(7)));
    } else if (starts_with(l, "\x01REPLY:")) {
      add_subfield(subfields, JAM_SF_REPLYID, data_of(l.substr(7)));
    } else if (starts_with(l,
                           "\x01"
                           "FLAGS:") ||
               starts_with(l,
                           "\x01"
                           "FLAGS ")) {
      take_flags(l.substr(7), attribute, subfields);
    } else if (starts_with(l, "\x01INTL") || starts_with(l, "\x01TOPT") ||
               starts_with(l,
                           "\x01"
                           "FMPT")) {
      // Rebuilt from the stored addresses when the message is read.
    } else {
      // The control byte is left off here and put back by line_prefix on reading. Kludges with no
      // subfield of their own end up in this branch.
      add_subfield(subfields, JAM_SF_FTSKLUDGE, data_of(l.substr(1)));
    }
  }
};

// The pointer leads into the subfield and is good only while the list stays unchanged. When none
// is found, length is not touched.
const char* first_data(const JamSubfields& subfields, std::uint16_t id, std::size_t& length) {
  for (const JamSubfield& sf : subfields) {
    if (sf.id == id) {
      length = sf.data.size();
      return sf.data.data();
    }
  }
  return nullptr;
}

// JAM_NO_CRC marks a missing subfield, which differs from one that is present but empty.
std::uint32_t crc_of_first(const JamSubfields& subfields, std::uint16_t id) {
  std::size_t length = 0;
  const char* data = first_data(subfields, id, length);
  return data ? jam_crc32(std::string_view(data, length)) : JAM_NO_CRC;
}

int add_line(MailMessage& m, std::string_view prefix, std::string_view data) {
  std::string line;
  line.reserve(prefix.size() + data.size() + 1);
  line += prefix;
  line += data;
  line += '\r';
  return msg_add_line(m, line);
}

}  // namespace

std::span<const JamFlag> jam_flags_table() { return FLAGS_TABLE; }

std::uint32_t jam_local_time(std::time_t t) {
  std::tm tm{};
  // Without a local time the plain seconds are stored, which is off by the zone offset but still a
  // usable date.
  if (platform().local_time(t, tm) != 0) return clamp_seconds(t);
  return seconds_of(tm);
}

std::uint32_t jam_date_from_text(const char* text) {
  std::tm tm;
  // An unreadable date is replaced by the present, in the same local form as the others.
  if (!parse_date_fields(text, tm)) return jam_local_time(platform().now());
  return seconds_of(tm);
}

// The stored value is already local time, so no zone is applied. 3661 becomes "01 Jan 70
// 01:01:01": 19 characters and a closing zero, which is why text needs room for 20 bytes.
void jam_format_date(std::uint32_t stored, char* text) {
  int y, m, d;
  civil_from_days(stored / 86400, y, m, d);
  const std::uint32_t s = stored % 86400;
  const std::string date =
      str_printf("%02d %s %02d  %02d:%02d:%02d", d, MONTHS[m - 1], y % 100, s / 3600, s / 60 % 60, s % 60);
  copy_bounded(text, date, 20);
}

// Reads the same date forms as jam_date_from_text but returns a true time_t. The system works out
// the zone and, from a tm_isdst of -1, whether summer time applied. A failed conversion falls back
// to the present as well.
std::time_t parse_fts_date(const char* text) {
  std::tm tm;
  if (!parse_date_fields(text, tm)) return platform().now();
  const std::time_t t = platform().make_local_time(tm);
  return t == -1 ? platform().now() : t;
}

int parse_address_domain(std::string_view text, NodeAddr& address, char* domain) {
  if (text.size() > 99) text = text.substr(0, 99);
  const std::size_t at = text.find('@');
  // The domain is set even when the address turns out to be bad; address itself changes only on
  // success.
  if (domain) copy_bounded(domain, at == std::string_view::npos ? "" : text.substr(at + 1), 20);
  NodeAddr parsed;
  if (!node_parse_plain(text.substr(0, at), parsed)) return 0;
  address = parsed;
  return 1;
}

int parse_origin_address(std::string_view text, NodeAddr& address, char* domain) {
  // The address stands in the last parentheses: "Board (old) (Net 2:280/1)" gives 2:280/1, because
  // the search then skips to the first digit.
  const std::size_t open = text.rfind('(');
  if (open == std::string_view::npos) return 0;
  std::size_t pos = open + 1;
  while (pos < text.size() && text[pos] != '\r' && !(text[pos] >= '0' && text[pos] <= '9')) ++pos;
  if (pos >= text.size() || text[pos] == '\r') return 0;
  std::string_view rest = text.substr(pos);
  // Ends at the closing parenthesis or after 49 characters, whichever comes first, so a line that
  // lacks one still works.
  rest = rest.substr(0, std::min(rest.find(')'), std::size_t{49}));
  return parse_address_domain(rest, address, domain);
}

// Results from an earlier call are cleared first, so the caller can use the same objects again. It
// returns 0 when memory runs out, and the results are then incomplete.
int jam_build_message(const MailMessage& m, JamMsgHeader& header, JamSubfields& subfields, std::string& text) {
  header = JamMsgHeader{};
  subfields.clear();
  text.clear();
  try {
    subfields.reserve(20);
    text.reserve(msg_text_size(m));
    // Netmail is known by its empty area name. Its addresses come from the message; echomail gets
    // its sender's address from the Origin line during the walk.
    const bool netmail = m.area[0] == '\0';
    header.date_processed = jam_local_time(platform().now());
    header.date_written = jam_date_from_text(m.date);
    header.cost = m.cost;

    if (m.from[0]) add_subfield(subfields, JAM_SF_SENDERNAME, m.from);
    if (m.to[0]) add_subfield(subfields, JAM_SF_RECEIVERNAME, m.to);
    if (m.subject[0]) add_subfield(subfields, JAM_SF_SUBJECT, m.subject);
    if (netmail) {
      add_subfield(subfields, JAM_SF_OADDRESS, node_to_string(m.orig));
      add_subfield(subfields, JAM_SF_DADDRESS, node_to_string(m.dest));
    }

    std::uint32_t attribute = 0;
    for (const JamFlag& f : FLAGS_TABLE) {
      // The test for zero is needed: masking with 0 would match every message and set the bits of
      // all rows that have no *.msg equivalent.
      if (f.fts_bits != 0 && (m.attributes & f.fts_bits) == f.fts_bits) attribute |= f.jam_bits;
    }
    if (m.attributes & MSG_FILEATTACH) {
      attribute |= JAM_MSG_FILEATTACH;
      // The subject of a file attach lists files, so "a.zip b.zip" is stored as two enclosed files
      // next to the subject.
      add_words(subfields, JAM_SF_ENCLOSEDFILE, m.subject);
    }
    if (m.attributes & MSG_FILEREQUEST) {
      attribute |= JAM_MSG_FILEREQUEST;
      add_words(subfields, JAM_SF_ENCLOSEDFREQ, m.subject);
    }
    attribute |= netmail ? JAM_MSG_TYPENET : JAM_MSG_TYPEECHO;

    // Lines end after their carriage return; line feeds are dropped. A line that lies whole in one chunk
    // without a line feed, as nearly all do, goes to the walk as it stands; only the others are put together.
    BodyWalk walk{m, attribute, subfields, text};
    std::string line;
    for (const TextChunk& chunk : m.text) {
      const char* at = chunk.data;
      const char* const end = chunk.data + chunk.used;
      // Line feeds are rare: a chunk without any is not searched for them again line by line.
      const bool chunk_feeds = std::memchr(at, '\n', chunk.used) != nullptr;
      while (at < end) {
        const char* cr = static_cast<const char*>(std::memchr(at, '\r', static_cast<std::size_t>(end - at)));
        // The piece includes its carriage return. Without one it runs to the end of the chunk and
        // waits in line for the next chunk.
        const char* const stop = cr ? cr + 1 : end;
        const std::string_view piece(at, static_cast<std::size_t>(stop - at));
        at = stop;
        const bool feeds = chunk_feeds && piece.find('\n') != std::string_view::npos;
        // If one chunk ends in "Hel" and the next begins with "lo\r", line is not empty, so the
        // second piece joins it and the walk gets "Hello\r" as a single line.
        if (cr && line.empty() && !feeds) {
          walk.line(piece, true);
          continue;
        }
        if (feeds) {
          for (const char c : piece) {
            if (c != '\n') line += c;
          }
        } else {
          line += piece;
        }
        if (cr) {
          walk.line(line, false);
          line.clear();
        }
      }
    }
    // A body need not end in a carriage return; its last line is kept as it is.
    if (!line.empty()) walk.line(line, false);
    walk.flush();

    if (g_cfg.switches & CFG_IMPORTSEENBY) {
      const std::string seenby = seenby_format(m.seenby);
      std::size_t pos = 0;
      while (pos < seenby.size()) {
        std::size_t end = seenby.find('\r', pos);
        if (end == std::string::npos) end = seenby.size();
        const std::string_view l = std::string_view(seenby).substr(pos, end - pos);
        // Drops nine characters, the length of the "SEEN-BY: " that line_prefix puts back on
        // reading.
        add_subfield(subfields, JAM_SF_SEENBY2D, l.size() > 9 ? l.substr(9) : std::string_view());
        pos = end + 1;
      }
    }
    for (const PathBlock& block : m.path) {
      for (int i = 0; i < block.count; ++i) {
        if (block.lines[i][0]) add_subfield(subfields, JAM_SF_PATH2D, block.lines[i]);
      }
    }
    // Copied only now, because FLAGS lines in the body may have added bits during the walk.
    header.attribute = attribute;
    // Readers look threads up by the CRC of what the subfields hold.
    header.msgid_crc = crc_of_first(subfields, JAM_SF_MSGID);
    header.reply_crc = crc_of_first(subfields, JAM_SF_REPLYID);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

namespace {

// Written as two literals: "\x01F..." would read as one hex escape.
constexpr std::string_view FLAGS_KLUDGE =
    "\x01"
    "FLAGS: ";
constexpr std::string_view FMPT_KLUDGE =
    "\x01"
    "FMPT ";

// The kludge or control line that a subfield becomes, by its prefix; null for the subfields that are not lines.
const char* line_prefix(std::uint16_t id) {
  switch (id) {
    case JAM_SF_MSGID:
      return "\x01MSGID: ";
    case JAM_SF_REPLYID:
      return "\x01REPLY: ";
    case JAM_SF_PID:
      return "\x01PID: ";
    case JAM_SF_FTSKLUDGE:
      return "\x01";
    case JAM_SF_SEENBY2D:
      return "SEEN-BY: ";
    case JAM_SF_PATH2D:
      return "\x01PATH: ";
    default:
      return nullptr;
  }
}

// The warning for a subfield that we read past, or null.
const char* unsupported(std::uint16_t id) {
  switch (id) {
    case JAM_SF_ENCLOSEDFREQ:
      return "Warning: ENCLOSEDFREQ not supported by Tarnwick ";
    case JAM_SF_ENCLOSEDFILEWALIAS:
      return "Warning: ENCLOSEDFILEWALIAS not supported by Tarnwick ";
    case JAM_SF_ENCLOSEDFILEWCARD:
      return "Warning: ENCLOSEDFILEWCARD with wildcards not supported by Tarnwick ";
    case JAM_SF_ENCLOSEDINDIRECTFILE:
      return "Warning: ENCLOSEDINDIRECTFILE not supported by Tarnwick ";
    default:
      return nullptr;
  }
}

// The subfields in their order: addresses, names and subject into the message, kludges as lines of its text, a
// FLAGS subfield kept in flags_line for the attributes to complete, one enclosed file as a file attach. 0 when
// memory ran out.
int take_subfields(const JamSubfields& subfields, MailMessage& m, std::string& flags_line) {
  // The first enclosed file is remembered and applied after the loop, so it replaces the subject
  // wherever the two stand in the list.
  const JamSubfield* enclosed = nullptr;
  bool have_dest = false;
  for (const JamSubfield& sf : subfields) {
    if (const char* prefix = line_prefix(sf.id)) {
      if (!add_line(m, prefix, sf.data)) return 0;
      continue;
    }
    if (const char* warning = unsupported(sf.id)) {
      log_message(1, LOG_PROBLEM, "%s", warning);
      continue;
    }
    switch (sf.id) {
      case JAM_SF_OADDRESS:
        // An address that does not parse leaves m.orig as it was; of several good ones the last
        // counts.
        parse_address_domain(sf.data, m.orig, nullptr);
        break;
      case JAM_SF_DADDRESS:
        if (have_dest) {
          log_message(1, LOG_PROBLEM, "Warning: Multiple DADDRESS not supported by Tarnwick ");
        } else {
          have_dest = true;
          parse_address_domain(sf.data, m.dest, nullptr);
        }
        break;
      case JAM_SF_SENDERNAME:
        copy_bounded(m.from, sf.data);
        break;
      case JAM_SF_RECEIVERNAME:
        copy_bounded(m.to, sf.data);
        break;
      case JAM_SF_SUBJECT:
        copy_bounded(m.subject, sf.data);
        break;
      case JAM_SF_FLAGS:
        // Kept without its carriage return, so that add_header_lines can append more words before
        // the line is closed.
        flags_line = std::string(FLAGS_KLUDGE) + sf.data;
        break;
      case JAM_SF_ENCLOSEDFILE:
        if (enclosed)
          log_message(1, LOG_PROBLEM, "Warning: Multiple ENCLOSEDFILE not supported by Tarnwick ");
        else
          enclosed = &sf;
        break;
      default:
        break;
    }
  }
  if (enclosed) {
    m.attributes |= MSG_FILEATTACH;
    copy_bounded(m.subject, enclosed->data);
  }
  return 1;
}

// What the header says: date, cost and attributes (those without a *.msg bit join the FLAGS line), then the
// lines a reader of the message expects: FLAGS, the netmail addressing kludges, TID and RESCANNED. 0 when memory
// ran out.
int add_header_lines(const JamMsgHeader& header, const AreaEntry& area, MailMessage& m, std::string& flags_line,
                     std::uint16_t& full_attributes) {
  jam_format_date(header.date_written, m.date);
  m.cost = static_cast<std::uint16_t>(header.cost);
  for (const JamFlag& f : FLAGS_TABLE) {
    if ((header.attribute & f.jam_bits) != f.jam_bits) continue;
    if (f.fts_bits != 0) {
      m.attributes |= f.fts_bits;
    } else if (f.name[0] != '\0' && flags_line.size() <= 89) {
      // The first word brings the kludge with it and later ones a blank: a direct and immediate
      // message gives "FLAGS: DIR IMM" after the control byte.
      flags_line += flags_line.empty() ? FLAGS_KLUDGE : std::string_view(" ");
      flags_line += f.name;
    }
  }
  if (!flags_line.empty() && !add_line(m, flags_line, "")) return 0;
  // Taken before the mask, so that the caller can still see the bits MSG_READ_ATTRIBUTES removes
  // from the message.
  full_attributes = m.attributes;
  m.attributes &= MSG_READ_ATTRIBUTES;

  if (area.kind == AREA_NETMAIL) {
    if (m.orig.zone != m.dest.zone || (g_cfg.switches & CFG_FORCEINTL)) {
      // The destination comes first: mail from 2:280/1 to 1:100/5 gives "1:100/5 2:280/1". Points
      // have no place in this line and follow in FMPT and TOPT when they are not 0.
      const std::string intl =
          str_printf("%u:%u/%u %u:%u/%u", m.dest.zone, m.dest.net, m.dest.node, m.orig.zone, m.orig.net, m.orig.node);
      if (!add_line(m, "\x01INTL ", intl)) return 0;
    }
    if (m.orig.point != 0 && !add_line(m, FMPT_KLUDGE, std::to_string(m.orig.point))) return 0;
    if (m.dest.point != 0 && !add_line(m, "\x01TOPT ", std::to_string(m.dest.point))) return 0;
  }
  if ((g_cfg.switches & CFG_ADDTID) && !g_flags.rescanning && !msg_add_tid(m)) return 0;
  if (g_flags.rescanning) {
    // An area without an aka gives a default address rather than a read through a null pointer.
    const NodeAddr aka = area.aka ? area.aka->address : NodeAddr{};
    if (!add_line(m, "\x01RESCANNED ", str_printf("%u:%u/%u.%u", aka.zone, aka.net, aka.node, aka.point))) return 0;
  }
  return 1;
}

}  // namespace

// Appends to m, so lines it already holds stay in front. It returns 0 when memory runs out, with m
// possibly filled in part.
int jam_fill_message(const JamMsgHeader& header, const JamSubfields& subfields, std::string_view text,
                     const AreaEntry& area, MailMessage& m, std::uint16_t& full_attributes) {
  copy_bounded(m.area, area.kind == AREA_NETMAIL ? "" : area.tag);
  try {
    std::string flags_line;
    // Has to come before add_header_lines, which completes flags_line and needs the parsed
    // addresses to choose the netmail kludges.
    if (!take_subfields(subfields, m, flags_line)) return 0;
    if (!add_header_lines(header, area, m, flags_line, full_attributes)) return 0;
    // One zero byte is how an empty body is stored; it is no part of the text.
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (!msg_add_text(m, text.data(), text.size())) return 0;
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return 0;
  }
  return 1;
}

}  // namespace tw
