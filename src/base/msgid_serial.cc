#include "base/msgid_serial.h"

#include <algorithm>

#include "base/buf_file.h"
#include "base/files.h"
#include "base/run_state.h"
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
SerialState& serial() { return run_state().part<SerialState>(); }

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
  if (!serial().path.empty()) first = std::max(first, stored_last(serial().path) + 1);
  // Also after a failed write: never give a number of this run twice.
  first = std::max(first, serial().end);
  if (first == 0) first = 1;
  const std::uint32_t end = first + MSGID_SERIAL_BLOCK;
  if (!serial().path.empty() &&
      !file_replace(serial().path, str_printf("%lu\n", static_cast<unsigned long>(end - 1)))) {
    serial().failed = true;
    serial().error = platform().last_error();
  }
  serial().next = first;
  serial().end = end;
}

}  // namespace

void msgid_serial_use_file(const std::string& path) { serial() = SerialState{path}; }

std::uint32_t msgid_serial_next() {
  if (serial().next == serial().end) reserve();
  return serial().next++;
}

int msgid_serial_take_error(std::string& path, int& code) {
  if (!serial().failed) return 0;
  serial().failed = false;
  path = serial().path;
  code = serial().error;
  return 1;
}

}  // namespace tw
