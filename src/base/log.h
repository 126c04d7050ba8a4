// Logging: every module reports through log_message, which filters by level, echoes on the console and appends
// a stamped line to the log file.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace tw {

// Categories and the letters they get in the log file.
constexpr int LOG_GENERAL = 0;   // '-'
constexpr int LOG_ERROR = 1;     // '%'
constexpr int LOG_TRAFFIC = 2;   // '='
constexpr int LOG_PROBLEM = 3;   // '!'
constexpr int LOG_UNUSED = 4;    // '/'
constexpr int LOG_DEBUG = 5;     // 'D'
constexpr int LOG_AREAFIX = 6;   // '+'
constexpr int LOG_PROGRESS = 7;  // '^'
constexpr int LOG_COMMAND = 8;   // '?'

// The threshold that log_message compares each level with, read at every call. The configuration points it at
// its LOGLEVEL when the program starts, so a changed level applies at once; until then (and after nullptr) it
// is 3. Returns the previous source.
const std::int32_t* log_set_level_source(const std::int32_t* level);

// 1 when the log file is open at its end; 0 after printing the reason on the console.
[[nodiscard]] int log_open(const std::string& path);
void log_close();
// printf-like; outside text (names, tags, subjects) always goes in as an argument.
void log_message(unsigned level, int category, const char* format, ...) __attribute__((format(printf, 3, 4)));

// A line logged while lines are held: written later as it would have been then, stamp included.
struct HeldLogLine {
  int category = 0;
  std::time_t time = 0;
  std::string text;
  bool bare = false;  // the bare line feed on the console of an empty format
};
// While lines is set, every message that passes the level filter is kept there instead of being written;
// log_release writes the kept lines in order and empties the list. Parallel packing keeps each node's lines
// together this way. nullptr writes at once again.
void log_hold(std::vector<HeldLogLine>* lines);
void log_release(std::vector<HeldLogLine>& lines);

// The number of the message being read, shown on a terminal on one line that each number overwrites; nothing
// when the console is not a terminal.
class ConsoleProgress {
 public:
  ConsoleProgress();
  void show_message(unsigned long number);
  void clear();  // blanks the line again

 private:
  bool terminal_;
};

// Tests: collect every message that passes the level filter (without prefix), and silence the console.
void log_set_capture(std::vector<std::string>* lines);
void log_set_console(bool on);

}  // namespace tw
