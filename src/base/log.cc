#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/buf_file.h"
#include "base/run_state.h"
#include "base/text.h"
#include "platform/platform.h"

namespace tw {
namespace {

constexpr std::int32_t DEFAULT_LEVEL = 3;

BufFilePtr g_log;
const std::int32_t* g_level = &DEFAULT_LEVEL;
std::vector<std::string>* g_capture = nullptr;
bool g_console = true;
struct LogHold {
  std::vector<HeldLogLine>* held = nullptr;
};
LogHold& log_hold_state() { return run_state().part<LogHold>(); }

constexpr char CATEGORY_LETTERS[] = "-%=!/D+^?";
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                              "Aug", "Sep", "Oct", "Nov", "Dec", "???"};

// Control bytes would break the line structure of the log; show them as '?'.
void make_printable(std::string& text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 32) c = '?';
  }
}

// bare: the line feed on the console alone that an empty format asks for.
void emit(int category, std::time_t time, const std::string& text, bool bare) {
  if (bare) {
    if (g_console) std::fputs("\n", stdout);
    return;
  }
  if (g_capture) g_capture->push_back(text);
  if (g_console) {
    std::fputs(text.c_str(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  if (!g_log) return;
  std::tm tm{};
  platform().local_time(time, tm);
  const int month = tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 12;
  const char letter = category >= 0 && category <= 8 ? CATEGORY_LETTERS[category] : '?';
  // One write per line, through an O_APPEND descriptor: lines of two processes never overwrite each other.
  std::string line = str_printf("%c %02d-%s-%02d %02d:%02d:%02d ", letter, tm.tm_mday, MONTHS[month], tm.tm_year % 100,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The file takes at most 1,023 characters of a message; the console shows it whole.
  line.append(text, 0, text.size() < 1023 ? text.size() : 1023);
  line += '\n';
  // A line that cannot be written is not reported: the log is where it would go.
  static_cast<void>(bf_write(*g_log, line.data(), line.size()) && bf_flush(*g_log));
}

}  // namespace

const std::int32_t* log_set_level_source(const std::int32_t* level) {
  const std::int32_t* previous = g_level;
  g_level = level ? level : &DEFAULT_LEVEL;
  return previous;
}

int log_open(const std::string& path) {
  g_log = bf_open(path, FILE_MODE_APPEND);
  if (!g_log) {
    const int err = platform().last_error();
    std::printf("Failed to open logfile %s\n", path.c_str());
    std::printf("Error: %s\n", platform().error_text(err).c_str());
    return 0;
  }
  return 1;
}

void log_close() {
  if (g_log) bf_close(g_log.release());
}

void log_set_capture(std::vector<std::string>* lines) { g_capture = lines; }
void log_set_console(bool on) { g_console = on; }

void log_hold(std::vector<HeldLogLine>* lines) { log_hold_state().held = lines; }

void log_release(std::vector<HeldLogLine>& lines) {
  for (const HeldLogLine& line : lines) emit(line.category, line.time, line.text, line.bare);
  lines.clear();
}

void log_message(unsigned level, int category, const char* format, ...) {
  if (level > static_cast<unsigned>(*g_level)) return;
  if (level == 0) log_message(6, LOG_DEBUG, "*** Warning: Loglevel is 0!!! ***");
  const bool bare = format[0] == '\0';
  std::string text;
  if (!bare) {
    va_list args;
    va_start(args, format);
    text = str_vprintf(format, args);
    va_end(args);
    make_printable(text);
  }
  const std::time_t now = platform().now();
  if (log_hold_state().held) {
    log_hold_state().held->push_back({category, now, std::move(text), bare});
    return;
  }
  emit(category, now, text, bare);
}

ConsoleProgress::ConsoleProgress() : terminal_(platform().console_is_terminal()) {}

void ConsoleProgress::show_message(unsigned long number) {
  if (!terminal_) return;
  std::printf("Message %lu%14s\r", number, "");
  std::fflush(stdout);
}

void ConsoleProgress::clear() {
  if (!terminal_) return;
  std::printf("%22s\r", "");
  std::fflush(stdout);
}

}  // namespace tw
