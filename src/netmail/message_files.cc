/*
 * Renders a netmail into the two formats that external programs read and writes them to disk. The
 * content is built completely in memory, then write_whole stores it, and its callers log the path
 * and the error if that fails. The RFC form goes through the text twice, first to lift kludges
 * into the header and then for the body, so a kludge may stand anywhere in the text.
 */
#include "netmail/message_files.h"

#include <string_view>

#include "base/buf_file.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "mb/msg_base.h"
#include "message/message.h"
#include "message/seenby.h"

namespace tw {
namespace {

constexpr std::size_t RFC_LINE_WIDTH = 78;

// The parameter is unsigned because a plain char may be signed: bytes from 128 up would then be
// negative and count as below 32.
bool is_control(unsigned char c) { return c < 32 || c == 127; }

// A header value: control characters become blanks.
std::string header_value(std::string_view text) {
  // Characters are replaced one for one, so the length stays the same and a CR LF pair becomes two
  // blanks.
  std::string out(text);
  for (char& c : out) {
    if (is_control(static_cast<unsigned char>(c))) c = ' ';
  }
  return out;
}

// A name or domain in an Internet address keeps letters, digits, '.', '_' and '-'; everything else is '_'.
std::string internet_word(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep =
        (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' || u == '_' || u == '-';
    if (!keep) c = '_';
  }
  return out;
}

// The AKA is chosen by the destination, and its domain then serves for both the From and the To
// address. No AKA, or one without a domain, gives "FidoNet".
std::string network_name(const MailMessage& m) {
  const AkaEntry* aka = config_find_aka(g_cfg, m.dest);
  return aka && aka->domain[0] ? std::string(aka->domain) : std::string("FidoNet");
}

std::string network_address(const NodeAddr& a, const std::string& network) {
  return header_value(str_printf("%u:%u/%u.%u@%s", a.zone, a.net, a.node, a.point, network.c_str()));
}

std::string internet_address(const char* name, const NodeAddr& a, const std::string& network) {
  std::string domain = str_lower(network);
  if (domain == "fidonet") domain = FIDONET_INTERNET_DOMAIN;
  const std::string user = internet_word(name);
  domain = internet_word(domain);
  if (a.point != 0)
    return str_printf("%s@p%u.f%u.n%u.z%u.%s", user.c_str(), a.point, a.node, a.net, a.zone, domain.c_str());
  return str_printf("%s@f%u.n%u.z%u.%s", user.c_str(), a.node, a.net, a.zone, domain.c_str());
}

// Calls f for every line of the text without its carriage return; a last piece without one counts too.
template <class F>
void for_each_line(const std::string& text, F f) {
  std::size_t start = 0;
  // A closing carriage return yields no extra empty line: "a\r" calls f once, "a\r\r" twice, and
  // an empty text not at all.
  while (start < text.size()) {
    std::size_t end = text.find('\r', start);
    if (end == std::string::npos) end = text.size();
    f(std::string_view(text.data() + start, end - start));
    start = end + 1;
  }
}

// A body line, cut at its last blank within the first 78 characters (the blank dropped) or at 78 without one.
void append_wrapped(std::string_view line, std::string& out) {
  // Each round takes away at least one character, even if the only blank is the first one, so the
  // loop ends.
  while (line.size() > RFC_LINE_WIDTH) {
    const std::size_t blank = line.substr(0, RFC_LINE_WIDTH).rfind(' ');
    if (blank == std::string_view::npos) {
      out.append(line.substr(0, RFC_LINE_WIDTH));
      line.remove_prefix(RFC_LINE_WIDTH);
    } else {
      out.append(line.substr(0, blank));
      line.remove_prefix(blank + 1);
    }
    out += '\n';
  }
  // The rest is written even when it is empty, which keeps the blank lines of the body.
  out.append(line);
  out += '\n';
}

// 1 when data is in the file; 0 with the OS code in err.
int write_whole(const std::string& path, const std::string& data, int& err) {
  BufFilePtr file = bf_open(path, FILE_MODE_CREATE);
  if (!file) {
    err = last_os_error();
    return 0;
  }
  const bool written = bf_write(*file, data.data(), data.size()) != 0;
  err = written ? 0 : file->error_code;
  // The close runs after a failed write too, but its error counts only if the write succeeded, so
  // the first error is the one reported.
  if (!bf_close_checked(std::move(file)) && written) err = last_os_error();
  if (written && err == 0) return 1;
  // A file that could not be opened has returned above, without setting this.
  set_io_error(err);
  return 0;
}

// Splitting at the carriage return leaves the line feed of a CR LF pair at the start of the next
// line: "First\r\nSecond" gives "First" and "\nSecond". It has to go before the test for 0x01, or
// a kludge behind it would be missed.
std::string_view without_line_feeds(std::string_view line) {
  while (!line.empty() && line.front() == '\n') line.remove_prefix(1);
  return line;
}

}  // namespace

std::string message_file_bytes(const MailMessage& m) {
  MsgHeader h;
  header_from_message(m, h);
  // Sent is added to the header copy only; the message keeps its attributes.
  h.attributes = static_cast<std::uint16_t>(h.attributes | MSG_SENT);
  unsigned char raw[MSG_HEADER_SIZE];
  msg_header_encode(h, raw);
  // The length is passed because the header can hold zero bytes, which would end a plain C string
  // early.
  std::string out(reinterpret_cast<const char*>(raw), sizeof raw);
  out += msg_text(m);
  out += seenby_format(m.seenby);
  out += path_format(m.path);
  out += '\0';
  return out;
}

std::string rfc_message_text(const MailMessage& m, bool internet) {
  const std::string network = network_name(m);
  const std::string from = internet ? internet_address(m.from, m.orig, network) : network_address(m.orig, network);
  const std::string to = internet ? internet_address(m.to, m.dest, network) : network_address(m.dest, network);
  std::string out;
  out += "From: " + from + " (" + header_value(m.from) + ")\n";
  out += "To: " + to + " (" + header_value(m.to) + ")\n";
  out += "Subject: " + header_value(m.subject) + "\n";
  out += "Date: " + header_value(m.date) + "\n";
  // These two lines are left out when the field is empty, so that no "<>" appears.
  if (m.msgid[0]) out += "Message-ID: <" + header_value(m.msgid) + ">\n";
  if (m.reply[0]) out += "References: <" + header_value(m.reply) + ">\n";
  const std::string text = msg_text(m);
  for_each_line(text, [&](std::string_view line) {
    line = without_line_feeds(line);
    // A line with nothing after the 0x01 is dropped here and in the body pass as well. "\x01PID: X
    // 1" becomes "X-Fido-PID: X 1".
    if (line.size() > 1 && line[0] == '\x01') out += "X-Fido-" + header_value(line.substr(1)) + "\n";
  });
  out += '\n';
  for_each_line(text, [&](std::string_view line) {
    line = without_line_feeds(line);
    // Only kludges are skipped; empty lines go on to the body.
    if (!line.empty() && line.front() == '\x01') return;
    append_wrapped(line, out);
  });
  return out;
}

int write_message_file(const MailMessage& m, const std::string& path) {
  int err = 0;
  if (write_whole(path, message_file_bytes(m), err)) return 1;
  log_message(1, LOG_ERROR, "Unable to write message to %s", path.c_str());
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
  return 0;
}

int write_rfc_file(const MailMessage& m, const std::string& path, bool internet) {
  int err = 0;
  if (write_whole(path, rfc_message_text(m, internet), err)) return 1;
  log_message(1, LOG_ERROR, "Unable to write RFC-message to %s", path.c_str());
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
  return 0;
}

}  // namespace tw
