/*
 * Runs a configured command for a netmail. The template is scanned for the files it names; these
 * are created in a private directory, their paths go into the expanded command, and they are
 * filled only once the expansion is known to fit. TempFiles owns files and directory, so each way
 * out of run removes them, an exception included.
 */
#include "netmail/external.h"

#include <cstring>
#include <new>
#include <vector>

#include "base/commands.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "config/config.h"
#include "message/message.h"
#include "netmail/message_files.h"
#include "platform/platform.h"

namespace tw {
namespace {

// Which files the template asks for, read as the expansion reads it ("%%m" is no placeholder).
struct Wanted {
  bool message = false, rfc = false, rfc_internet = false;
};

Wanted wanted_files(const char* tmpl) {
  Wanted w;
  // A '%' is consumed together with the character after it, so in "%%m" the m is plain text. A
  // lone '%' at the end is ignored. "%M" equals "%m", but "%r" and "%R" ask for different files.
  for (const char* p = tmpl; *p; ++p) {
    if (*p != '%' || p[1] == '\0') continue;
    ++p;
    if (*p == 'm' || *p == 'M') w.message = true;
    if (*p == 'r') w.rfc = true;
    if (*p == 'R') w.rfc_internet = true;
  }
  return w;
}

// The configured directory wins over TMPDIR, and an empty TMPDIR counts as unset.
std::string temp_parent() {
  if (g_cfg.temp_dir[0]) return g_cfg.temp_dir;
  const char* tmp = platform().get_env("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

void log_failure(const std::string& line, int err) {
  log_message(1, LOG_ERROR, "%s", line.c_str());
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
}

// The private directory and the files in it; everything goes when the command is done.
class TempFiles {
 public:
  // The files go first, since a directory must be empty before it can be removed.
  ~TempFiles() {
    for (const std::string& f : files_) platform().remove_file(f);
    if (!dir_.empty()) platform().remove_dir(dir_);
  }
  // 1, or 0 after logging.
  int make_dir() {
    const std::string parent = temp_parent();
    if (platform().make_temp_dir(parent, "tw-robot-", dir_) == 0) return 1;
    // The code is fetched before anything else, because formatting and logging could change it.
    const int err = last_os_error();
    // An empty dir_ tells the destructor that there is no directory to remove.
    dir_.clear();
    log_failure(str_printf("Unable to create a temporary directory in %s", parent.c_str()), err);
    return 0;
  }
  // A new file in the directory; 1, or 0 after logging.
  int make_file(const char* prefix, std::string& path) {
    if (platform().make_temp_file(dir_, prefix, path) == 0) {
      files_.push_back(path);
      return 1;
    }
    const int err = last_os_error();
    log_failure(str_printf("Unable to create a temporary file in %s", dir_.c_str()), err);
    return 0;
  }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// If a file cannot be created, expanded is left untouched; it is set only from the expansion step
// on.
int run(const MailMessage& m, const char* tmpl, std::string& expanded) {
  const Wanted w = wanted_files(tmpl);
  // This must outlive run_command, as the command reads the files while it runs.
  TempFiles temp;
  std::string message_file, rfc_file, rfc_internet_file;
  if (w.message || w.rfc || w.rfc_internet) {
    if (!temp.make_dir()) return EXTERNAL_NOT_RUN;
    if (w.message && !temp.make_file("msg", message_file)) return EXTERNAL_NOT_RUN;
    if (w.rfc && !temp.make_file("rfc", rfc_file)) return EXTERNAL_NOT_RUN;
    if (w.rfc_internet && !temp.make_file("inet", rfc_internet_file)) return EXTERNAL_NOT_RUN;
  }
  char command[EXTERNAL_COMMAND_MAX + 1];
  const std::string orig = node_to_string(m.orig), dest = node_to_string(m.dest);
  if (!expand_command(tmpl, command, sizeof command, rfc_file.c_str(), rfc_internet_file.c_str(), message_file.c_str(),
                      m.subject, m.date, m.from, m.to, orig.c_str(), dest.c_str())) {
    // Without a complete expansion the caller gets the template itself.
    expanded = tmpl;
    log_message(1, LOG_ERROR, "External command \"%s\" does not expand into %zu characters, not run", tmpl,
                EXTERNAL_COMMAND_MAX);
    return EXTERNAL_NOT_RUN;
  }
  expanded = command;
  // Writing waits until here so that a command that is too long costs no file output.
  if (w.rfc && !write_rfc_file(m, rfc_file, false)) return EXTERNAL_NOT_RUN;
  if (w.rfc_internet && !write_rfc_file(m, rfc_internet_file, true)) return EXTERNAL_NOT_RUN;
  if (w.message && !write_message_file(m, message_file)) return EXTERNAL_NOT_RUN;
  log_message(4, LOG_GENERAL, "Executing external command \"%s\"", command);
  const int status = run_command(command);
  // A negative status means that the command could not be started; other values are its exit code.
  if (status < 0) {
    const int err = last_os_error();
    log_failure(str_printf("Unable to run external command \"%s\"", command), err);
    return EXTERNAL_NOT_RUN;
  }
  return status;
}

}  // namespace

// When the catch block runs, unwinding has already destroyed TempFiles, so the files are gone in
// this case too.
int run_external_command(const MailMessage& m, const char* command_template, std::string& expanded) {
  try {
    return run(m, command_template, expanded);
  } catch (const std::bad_alloc&) {
    g_flags.out_of_memory = 1;
    return EXTERNAL_NOT_RUN;
  }
}

}  // namespace tw
