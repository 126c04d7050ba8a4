// BufFile: every file the program reads or writes goes through this buffered object with its one 5,000-byte
// buffer. It never logs: it returns a result and keeps the error for the caller, who knows what the file was for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace tw {

constexpr std::uint32_t BUF_FILE_CAPACITY = 5000;

struct BufFile {
  int handle = -1;
  unsigned char buffer[BUF_FILE_CAPACITY];
  int state = 0;  // 0 neither (just opened or repositioned), 1 reading, 2 writing
  std::uint32_t capacity = BUF_FILE_CAPACITY;
  std::uint32_t filled = 0;   // reading: valid bytes in the buffer
  std::uint32_t index = 0;    // reading: next unread byte; writing: bytes waiting
  std::int64_t position = 0;  // logical position as the program sees it
  int failed = 0;             // a read or write error happened (kept apart from end of file)
  int error_code = 0;         // its OS code
};

int bf_close(BufFile* file);
struct BufFileCloser {
  void operator()(BufFile* f) const { bf_close(f); }
};
using BufFilePtr = std::unique_ptr<BufFile, BufFileCloser>;

// Nothing when the OS refuses the file (the code stays in last_os_error()) or memory runs out.
BufFilePtr bf_open(const std::string& path, int mode);
// Flushes pending bytes and closes. 1 when every write, the last flush and the close succeeded; 0 otherwise
// (the OS code is then in last_os_error()). Callers that wrote must check it: a full disk is not success.
// Release the pointer first: bf_close(file.release()).
[[nodiscard]] int bf_close_checked(BufFilePtr file);

std::size_t bf_read(BufFile& file, void* dest, std::size_t count);  // fewer only at end of file or on error
int bf_getc(BufFile& file);                                         // 0..255, or -1 at end or on error
// Reads one line of at most size-1 characters; CR dropped, LF stored and ends the line. 0 at end of file.
std::size_t bf_gets(BufFile& file, char* text, std::size_t size);
[[nodiscard]] int bf_write(BufFile& file, const void* src, std::size_t count);  // 1 all accepted, 0 write error
[[nodiscard]] int bf_putc(BufFile& file, int byte);
[[nodiscard]] int bf_puts(BufFile& file, const char* text);
// A view of the bytes buffered for reading from the logical position on, filling the buffer when none are
// left: lets a reader scan for a delimiter and take text without copying it byte by byte. 0 at end of file or
// on error. The view holds until the next call on the file.
std::size_t bf_peek(BufFile& file, const unsigned char** data);
// Consumes count bytes of what bf_peek showed (never more than it showed).
void bf_skip(BufFile& file, std::size_t count);
// origin -1: from the start; 1: from the end; 0: from the logical position. Returns the new position or -1.
std::int64_t bf_seek(BufFile& file, std::int64_t offset, int origin);
std::int64_t bf_tell(const BufFile& file);
// Writes pending bytes; 1 or 0.
[[nodiscard]] int bf_flush(BufFile& file);
// Flushes and asks the OS to put the file on disk; 1 or 0.
[[nodiscard]] int bf_sync(BufFile& file);
// Size of the file on disk plus what is still pending; -1 on error.
std::int64_t bf_size(BufFile& file);
// Cuts the file at the logical position (flushing first); 1 or 0.
[[nodiscard]] int bf_truncate(BufFile& file, std::int64_t size);

}  // namespace tw
