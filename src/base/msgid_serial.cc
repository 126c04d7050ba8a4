#include "base/msgid_serial.h"

#include <algorithm>

#include "base/buf_file.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/platform.h"

namespace tw {
namespace {

struct SerialState {
  std::string path;
  std::uint32_t next = 0;  // the next number to give; 0 until a block is reserved
  std::uint32_t end = 0;   // one past the last number of the reserved block
  bool failed = false;
  int error = 0;
};
SerialState g_serial;

// The last number reserved by any run, or 0 when the file is missing or holds no number.
std::uint32_t stored_last(const std::string& path) {
  BufFilePtr in = bf_open(path, FILE_MODE_READ);
  if (!in) return 0;
  char text[24] = {};
  const std::size_t n = bf_read(*in, text, sizeof text - 1);
  unsigned long long value = 0;
  if (parse_decimal(std::string_view(text, n), 0xFFFFFFFFull, value) == 0) return 0;
  return static_cast<std::uint32_t>(value);
}

void reserve() {
  std::uint32_t first = static_cast<std::uint32_t>(platform().now());
  if (!g_serial.path.empty()) first = std::max(first, stored_last(g_serial.path) + 1);
  // Also after a failed write: never give a number of this run twice.
  first = std::max(first, g_serial.end);
  if (first == 0) first = 1;
  const std::uint32_t end = first + MSGID_SERIAL_BLOCK;
  if (!g_serial.path.empty() &&
      !file_replace(g_serial.path, str_printf("%lu\n", static_cast<unsigned long>(end - 1)))) {
    g_serial.failed = true;
    g_serial.error = platform().last_error();
  }
  g_serial.next = first;
  g_serial.end = end;
}

}  // namespace

void msgid_serial_use_file(const std::string& path) { g_serial = SerialState{path}; }

std::uint32_t msgid_serial_next() {
  if (g_serial.next == g_serial.end) reserve();
  return g_serial.next++;
}

int msgid_serial_take_error(std::string& path, int& code) {
  if (!g_serial.failed) return 0;
  g_serial.failed = false;
  path = g_serial.path;
  code = g_serial.error;
  return 1;
}

}  // namespace tw
