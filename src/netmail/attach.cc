#include "netmail/attach.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "base/buf_file.h"
#include "base/files.h"
#include "base/log.h"
#include "base/mail_names.h"
#include "base/msgid_serial.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "message/message.h"
#include "outbound/flow_files.h"
#include "outbound/packet_writer.h"
#include "platform/platform.h"

namespace tw {
namespace {

constexpr std::size_t ATTACH_WORD_MAX = 79;
constexpr int FREE_NAME_ATTEMPTS = 1000;

bool is_control(unsigned char c) { return c < 32 || c == 127; }

bool ends_with(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && str_ieq(name.substr(name.size() - suffix.size()), suffix);
}

// What is shown of a name in a log line: control bytes as '?'.
std::string printable(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (is_control(static_cast<unsigned char>(c))) c = '?';
  }
  return out;
}

void refuse(std::string_view name, const char* why) {
  log_message(3, LOG_PROBLEM, "Refused to send attached file \"%s\": %s", printable(name).c_str(), why);
}

// A file of the attach once its name and source have passed the checks.
struct AttachedFile {
  std::string name;    // the last component: the name it is sent under
  std::string source;  // where it is now
  bool exists = false;
};

bool has_control(std::string_view text) {
  for (char c : text) {
    if (is_control(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool valid_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// Checks one word of the subject; 1 with file filled, or 0 after logging why it may not be sent.
int check_file(const std::string& word, bool local, AttachedFile& file) {
  file.name = std::string(path_basename(word));
  // A local path may be listed as given, so a line break anywhere in it would start a flow-file line.
  if (!valid_name(file.name) || has_control(word)) {
    refuse(word, "not a file name");
    return 0;
  }
  if (is_own_file_name(file.name)) {
    refuse(word, "a file name this system uses");
    return 0;
  }
  // Mail in transit may only take what arrived in the inbound; a local sysop names the file itself.
  file.source = local ? word : path_join(g_cfg.inbound, file.name);
  DirInfo info;
  if (platform().stat_path(file.source, info, local) != 0) {
    if (local) return 1;  // listed as given, for the mailer to send when it is there
    refuse(word, "no such file in the inbound");
    return 0;
  }
  if (!info.is_regular) {
    refuse(word, "not a regular file");
    return 0;
  }
  file.exists = true;
  return 1;
}

// "name", "name_1" ... or "stem_1.ext" ...: the n-th name tried for a file in the packet directory.
std::string candidate_name(const std::string& name, int n) {
  if (n == 0) return name;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + str_printf("_%d", n);
  return name.substr(0, dot) + str_printf("_%d", n) + name.substr(dot);
}

// Gives from the first free name in the packet directory (from is renamed, never copied). 1 with the path in
// placed; 0 with the OS code in err (EEXIST when no free name was found).
int rename_to_free_name(const std::string& from, const std::string& name, std::string& placed, int& err) {
  for (int n = 0; n < FREE_NAME_ATTEMPTS; ++n) {
    const std::string candidate = candidate_name(name, n);
    if (is_own_file_name(candidate)) continue;
    placed = path_join(g_cfg.packet_dir, candidate);
    if (platform().rename_noreplace(from, placed) == 0) return 1;
    err = last_os_error();
    if (err != EEXIST) return 0;
  }
  err = EEXIST;
  return 0;
}

// Copies source into a new temporary file of the packet directory and puts it on disk. 1 with its path in
// temp; 0 with the OS code in err and nothing left behind.
int copy_to_temp(const std::string& source, std::string& temp, int& err) {
  if (platform().make_temp_file(g_cfg.packet_dir, ".tw-attach-", temp) != 0) {
    err = last_os_error();
    return 0;
  }
  BufFilePtr in = bf_open(source, FILE_MODE_READ);
  BufFilePtr out = in ? bf_open(temp, FILE_MODE_CREATE) : nullptr;
  if (!out) {
    err = last_os_error();
    platform().remove_file(temp);
    return 0;
  }
  unsigned char chunk[BUF_FILE_CAPACITY];
  bool ok = true;
  for (;;) {
    const std::size_t got = bf_read(*in, chunk, sizeof chunk);
    if (got == 0) break;
    if (!bf_write(*out, chunk, got)) {
      ok = false;
      err = out->error_code;
      break;
    }
  }
  if (ok && in->failed) {
    ok = false;
    err = in->error_code;
  }
  if (ok && !bf_sync(*out)) {
    ok = false;
    err = out->error_code;
  }
  bf_close(in.release());
  if (!bf_close_checked(std::move(out)) && ok) {
    ok = false;
    err = last_os_error();
  }
  if (!ok) platform().remove_file(temp);
  return ok ? 1 : 0;
}

// Copies source into the packet directory under the first free name. 1 with the path in placed, or 0 with
// the OS code in err.
int copy_to_free_name(const std::string& source, const std::string& name, std::string& placed, int& err) {
  std::string temp;
  if (!copy_to_temp(source, temp, err)) return 0;
  if (rename_to_free_name(temp, name, placed, err)) return 1;
  platform().remove_file(temp);
  return 0;
}

void log_move_failure(const std::string& from, const std::string& to, int err) {
  log_message(1, LOG_ERROR, "Failed to move %s to %s", from.c_str(), to.c_str());
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
}

// Mail in transit: the file moves into the packet directory (renamed, or copied and then deleted across file
// systems). When it cannot be moved it is sent from the inbound. The path listed comes back in listed.
void move_in_transit(const AttachedFile& file, std::string& listed) {
  int err = 0;
  if (rename_to_free_name(file.source, file.name, listed, err)) return;
  if (err == EXDEV && copy_to_free_name(file.source, file.name, listed, err)) {
    platform().remove_file(file.source);
    return;
  }
  log_move_failure(file.source, path_join(g_cfg.packet_dir, file.name), err);
  listed = file.source;
}

// The mailer reads flow files from its own directory, so a file this system placed is listed by its full path.
std::string full_path(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  const std::string cwd = platform().current_dir();
  return cwd.empty() ? path : path_join(cwd, path);
}

}  // namespace

std::vector<std::string> attach_paths(std::string_view subject) {
  std::vector<std::string> paths;
  std::size_t i = 0;
  auto blank = [&](std::size_t k) { return subject[k] == ' ' || subject[k] == ','; };
  while (i < subject.size()) {
    while (i < subject.size() && blank(i)) ++i;
    const std::size_t start = i;
    while (i < subject.size() && !blank(i)) ++i;
    if (i > start) paths.emplace_back(subject.substr(start, std::min(i - start, ATTACH_WORD_MAX)));
  }
  return paths;
}

bool is_own_file_name(std::string_view name) {
  static const char* const SUFFIXES[] = {".pkt", ".bad", ".orphan", ".newpkt", ".pkttmp", ".tw-tmp", ".bsy"};
  for (const char* suffix : SUFFIXES) {
    if (ends_with(name, suffix)) return true;
  }
  return is_bundle_name(name) || str_ieq(name, "twindex") || str_ieq(name, MSGID_SERIAL_FILE_NAME) ||
         str_ieq(name, PACKET_NUMBER_FILE_NAME) || str_istarts_with(name, ".tw-attach-");
}

int route_attached_files(MailMessage& m, const NodeAddr& next_hop, unsigned flavour) {
  try {
    const bool local = g_flags.scanning != 0;
    std::vector<AttachedFile> files;
    for (const std::string& word : attach_paths(m.subject)) {
      AttachedFile file;
      if (!check_file(word, local, file)) return ATTACH_REFUSED;
      // A file named twice is sent once: the first listing has already taken it from where it was.
      const auto same = [&](const AttachedFile& f) { return f.source == file.source; };
      if (std::none_of(files.begin(), files.end(), same)) files.push_back(std::move(file));
    }
    std::string subject;
    for (const AttachedFile& file : files) {
      log_message(4, LOG_TRAFFIC, "Routing file %s to %lu:%lu/%lu.%lu", file.name.c_str(),
                  static_cast<unsigned long>(next_hop.zone), static_cast<unsigned long>(next_hop.net),
                  static_cast<unsigned long>(next_hop.node), static_cast<unsigned long>(next_hop.point));
      std::string listed;
      int mode = FLOW_DELETE;
      if (local && !file.exists) {
        listed = file.source;
        mode = FLOW_PLAIN;
      } else if (local) {
        int err = 0;
        if (!copy_to_free_name(file.source, file.name, listed, err)) {
          log_message(1, LOG_ERROR, "Failed to copy %s to %s", file.source.c_str(), g_cfg.packet_dir);
          log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
          set_io_error(err);
          return ATTACH_FAILED;
        }
      } else {
        move_in_transit(file, listed);
      }
      if (!(local && !file.exists)) listed = full_path(listed);
      // A node that is busy gets the file through an orphan file on a later run; routing goes on.
      static_cast<void>(add_to_outbound(listed, next_hop, static_cast<int>(flavour), mode));
      if (!subject.empty()) subject += ' ';
      subject += path_basename(listed);
    }
    copy_bounded(m.subject, subject);
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return ATTACH_FAILED;
  }
  return ATTACH_ROUTED;
}

}  // namespace tw
