/*
 * Turns a StatsFile already in memory into a report, either two aligned tables or one JSON object.
 * Both renderers walk the same path: sorted_areas and sorted_nodes yield pointers in display
 * order, per_day supplies the rate, and small helpers turn each value into a table cell or a JSON
 * token. The pointers refer into the caller's StatsFile, which is neither copied nor changed. Zero
 * times and negative rates stand for a missing value, shown as a dash in the table and as null in
 * JSON.
 */
#include "toss/stats_report.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "platform/platform.h"

namespace tw {
namespace {

// Widening the first operand makes the whole sum 64-bit; added as 32-bit values, large counters
// would wrap and a busy node would sink in the order. Bytes and duplicates do not count as
// traffic.
std::uint64_t node_traffic(const StatsNodeRecord& n) {
  return std::uint64_t{n.netmail_in} + n.netmail_out + n.echomail_in + n.echomail_out;
}

// The result points into file.areas, so it is valid only while that vector stays unchanged.
std::vector<const StatsAreaRecord*> sorted_areas(const StatsFile& file) {
  std::vector<const StatsAreaRecord*> out;
  for (const StatsAreaRecord& a : file.areas) out.push_back(&a);
  std::stable_sort(out.begin(), out.end(), [](const StatsAreaRecord* a, const StatsAreaRecord* b) {
    if (a->total_messages != b->total_messages) return a->total_messages > b->total_messages;
    if (a->total_dupes != b->total_dupes) return a->total_dupes > b->total_dupes;
    // Tags compare by byte value, so upper case sorts before lower case.
    return std::strcmp(a->tag, b->tag) < 0;
  });
  return out;
}

std::vector<const StatsNodeRecord*> sorted_nodes(const StatsFile& file) {
  std::vector<const StatsNodeRecord*> out;
  for (const StatsNodeRecord& n : file.nodes) out.push_back(&n);
  // Tuples compare field by field from the zone down, so 2:280/9 comes before 2:281/1.
  auto key = [](const NodeAddr& a) { return std::tuple(a.zone, a.net, a.node, a.point); };
  std::stable_sort(out.begin(), out.end(), [&](const StatsNodeRecord* a, const StatsNodeRecord* b) {
    if (node_traffic(*a) != node_traffic(*b)) return node_traffic(*a) > node_traffic(*b);
    return key(a->address) < key(b->address);
  });
  return out;
}

// The rate is taken relative to the day stored in the file, not to today. Callers treat a negative
// result as no rate.
long per_day(const StatsFile& file, const StatsAreaRecord& a) {
  return stats_messages_per_day(file.day, a.first_time, a.day_messages, a.total_messages);
}

std::string local_time_text(std::uint32_t t) {
  if (t == 0) return "-";
  std::tm tm{};
  if (platform().local_time(static_cast<std::time_t>(t), tm) != 0) return "?";
  return str_printf("%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// A table whose columns are as wide as their widest cell; numbers are aligned to the right.
class Table {
 public:
  // The header becomes row 0 and so takes part in the width calculation. The flags in right fix
  // the number of columns: a row with more cells would index past the end of width and right_.
  explicit Table(std::vector<std::string> header, std::vector<bool> right)
      : right_(std::move(right)), rows_{std::move(header)} {}
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  // Two passes are needed, since no line can be padded before the widest cell of each column is
  // known. With "Area" above "A.ECHO" the width is 6 and the header gets two spaces. Widths count
  // bytes.
  std::string render() const {
    std::vector<std::size_t> width(right_.size(), 0);
    for (const auto& row : rows_) {
      for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    }
    std::string out;
    for (const auto& row : rows_) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        const std::string pad(width[i] - row[i].size(), ' ');
        if (i) line += "  ";
        line += right_[i] ? pad + row[i] : row[i] + pad;
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
    return out;
  }

 private:
  std::vector<bool> right_;
  std::vector<std::vector<std::string>> rows_;
};

std::string num(std::uint64_t v) { return std::to_string(v); }

std::string json_text(const char* text) {
  std::string out = "\"";
  for (const unsigned char c : std::string_view(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // Tags are bytes of the network's character set; each stands for itself so the output stays valid.
      out += str_printf("\\u%04x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string json_time(std::uint32_t t) { return t == 0 ? "null" : num(t); }

}  // namespace

std::string stats_day_date(std::int32_t day) {
  // Days to the civil date of the proleptic Gregorian calendar (H. Hinnant's algorithm).
  long z = static_cast<long>(day) + 719468;
  // Division truncates toward zero, so a negative z is shifted first to round down: z = -1 gives
  // era -1 and doe 146096.
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long d = doy - (153 * mp + 2) / 5 + 1;
  // Months run from March as 0, so 10 and 11 are January and February, which belong to the next
  // calendar year.
  const long m = mp < 10 ? mp + 3 : mp - 9;
  const long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return str_printf("%04ld-%02ld-%02ld", y, m, d);
}

std::string stats_report_text(const StatsFile& file) {
  std::string out = file.day ? str_printf("Statistics as of %s\n\n", stats_day_date(file.day).c_str())
                             : std::string("Statistics (no day rolled yet)\n\n");
  // Header, alignment flags and the cells of each added row correspond by position, nine of each;
  // a new column has to go into all three.
  Table areas({"Area", "AKA", "Group", "Messages", "Dupes", "Per day", "Last 8 days, that day first", "First message",
               "Last message"},
              {false, false, false, true, true, true, false, false, false});
  for (const StatsAreaRecord* a : sorted_areas(file)) {
    std::string days;
    for (const std::uint16_t d : a->day_messages) days += (days.empty() ? "" : " ") + num(d);
    // The sign is tested before the cast to unsigned, as -1 would otherwise print as a huge
    // number.
    const long rate = per_day(file, *a);
    areas.add({a->tag, node_to_string(a->aka), a->group ? std::string(1, a->group) : "-", num(a->total_messages),
               num(a->total_dupes), rate < 0 ? "-" : num(static_cast<std::uint64_t>(rate)), days,
               local_time_text(a->first_time), local_time_text(a->last_time)});
  }
  out += areas.render() + "\n";
  Table nodes({"Node", "Netmail in", "Bytes", "Netmail out", "Bytes", "Echomail in", "Bytes", "Echomail out", "Bytes",
               "Dupes in", "First traffic"},
              {false, true, true, true, true, true, true, true, true, true, false});
  for (const StatsNodeRecord* n : sorted_nodes(file)) {
    nodes.add({node_to_string(n->address), num(n->netmail_in), num(n->netmail_in_bytes), num(n->netmail_out),
               num(n->netmail_out_bytes), num(n->echomail_in), num(n->echomail_in_bytes), num(n->echomail_out),
               num(n->echomail_out_bytes), num(n->dupes_in), local_time_text(n->first_time)});
  }
  return out + nodes.render();
}

std::string stats_report_json(const StatsFile& file) {
  std::string out = "{\n  \"day\": " + (file.day ? num(static_cast<std::uint32_t>(file.day)) : "null") +
                    ",\n  \"date\": " + (file.day ? json_text(stats_day_date(file.day).c_str()) : "null") +
                    ",\n  \"areas\": [";
  // The separator goes before each record and gains its comma after the first one, so no comma
  // trails the last record.
  const char* sep = "\n";
  for (const StatsAreaRecord* a : sorted_areas(file)) {
    std::string days;
    for (const std::uint16_t d : a->day_messages) days += (days.empty() ? "" : ", ") + num(d);
    const long rate = per_day(file, *a);
    const char group[2] = {a->group, '\0'};
    out += sep;
    out += "    {\"tag\": " + json_text(a->tag) + ", \"aka\": " + json_text(node_to_string(a->aka).c_str()) +
           ", \"group\": " + (a->group ? json_text(group) : "null") + ", \"messages\": " + num(a->total_messages) +
           ", \"dupes\": " + num(a->total_dupes) +
           ", \"per_day\": " + (rate < 0 ? "null" : num(static_cast<std::uint64_t>(rate))) + ", \"days\": [" + days +
           "], \"first_message\": " + json_time(a->first_time) + ", \"last_message\": " + json_time(a->last_time) + "}";
    sep = ",\n";
  }
  // An empty list closes as [] on the same line; otherwise the bracket gets a line of its own.
  out += std::string(file.areas.empty() ? "" : "\n  ") + "],\n  \"nodes\": [";
  sep = "\n";
  for (const StatsNodeRecord* n : sorted_nodes(file)) {
    out += sep;
    out += "    {\"address\": " + json_text(node_to_string(n->address).c_str()) +
           ", \"netmail_in\": " + num(n->netmail_in) + ", \"netmail_in_bytes\": " + num(n->netmail_in_bytes) +
           ", \"netmail_out\": " + num(n->netmail_out) + ", \"netmail_out_bytes\": " + num(n->netmail_out_bytes) +
           ", \"echomail_in\": " + num(n->echomail_in) + ", \"echomail_in_bytes\": " + num(n->echomail_in_bytes) +
           ", \"echomail_out\": " + num(n->echomail_out) + ", \"echomail_out_bytes\": " + num(n->echomail_out_bytes) +
           ", \"dupes_in\": " + num(n->dupes_in) + ", \"first_traffic\": " + json_time(n->first_time) + "}";
    sep = ",\n";
  }
  out += std::string(file.nodes.empty() ? "" : "\n  ") + "]\n}\n";
  return out;
}

}  // namespace tw
