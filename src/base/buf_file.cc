/*
 * Buffers file access over the platform's calls, with one buffer that serves either reading or
 * writing at a time. Reads pass through enter_reading and fill, writes through enter_writing and
 * flush, and f.state says which of the two the buffer holds. f.position is the caller's place: the
 * OS offset runs ahead of it while unread bytes are buffered and behind it while written bytes are
 * pending. Errors stay in the object until bf_close reports them.
 */
#include "base/buf_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace tw {
namespace {

// Must follow the failing call directly, before another platform call can replace the last error.
void note_error(BufFile& f) {
  f.failed = 1;
  f.error_code = platform().last_error();
}

// A short write counts as an error too; index is reset only when the OS took all the bytes.
int flush(BufFile& f) {
  if (f.index == 0) return 1;
  const long put = platform().write_file(f.handle, f.buffer, f.index);
  if (put < 0 || static_cast<std::uint32_t>(put) != f.index) {
    note_error(f);
    return 0;
  }
  f.index = 0;
  return 1;
}

// Returns 0 both at end of file and on error; only f.failed tells them apart.
int fill(BufFile& f) {
  const long got = platform().read_file(f.handle, f.buffer, f.capacity);
  if (got < 0) note_error(f);
  if (got <= 0) {
    f.filled = f.index = 0;
    return 0;
  }
  f.filled = static_cast<std::uint32_t>(got);
  f.index = 0;
  return 1;
}

// Coming from writing, no seek is needed: once the pending bytes are written, the OS offset equals
// f.position. Callers check f.state afterwards, because a failed flush leaves it at 2.
void enter_reading(BufFile& f) {
  if (f.state == 1) return;
  if (f.state == 2) {
    // A failed flush here is kept in f.failed; the pending bytes stay pending.
    if (!flush(f)) return;
  }
  f.state = 1;
  f.filled = f.index = 0;
}

int enter_writing(BufFile& f) {
  if (f.state == 2) return 1;
  if (f.state == 1) {
    f.filled = f.index = 0;
    // The OS offset stands after the last fill, not where the caller stopped. After 3 bytes read
    // from a 60-byte file it is 60, and without this seek the next write would land at the end
    // instead of at 3.
    if (platform().seek_file(f.handle, f.position, SEEK_FROM_START) < 0) {
      note_error(f);
      return 0;
    }
  }
  f.state = 2;
  f.index = 0;
  return 1;
}

}  // namespace

BufFilePtr bf_open(const std::string& path, int mode) {
  BufFile* f = new (std::nothrow) BufFile;
  if (!f) {
    platform().set_last_error(ENOMEM);
    return nullptr;
  }
  f->handle = platform().open_file(path, mode);
  if (f->handle < 0) {
    // Kept across the delete, which may change the last error.
    const int err = platform().last_error();
    delete f;
    platform().set_last_error(err);
    return nullptr;
  }
  return BufFilePtr(f);
}

int bf_close(BufFile* file) {
  if (!file) return 0;
  int ok = 1;
  if (file->state == 2 && !flush(*file)) ok = 0;
  if (file->failed) ok = 0;
  // A failed close replaces the code of an earlier read or write error; otherwise the earlier one
  // is what the caller finds.
  int err = file->error_code;
  if (platform().close_file(file->handle) != 0) {
    ok = 0;
    err = platform().last_error();
  }
  delete file;
  if (!ok) platform().set_last_error(err);
  return ok;
}

int bf_close_checked(BufFilePtr file) { return bf_close(file.release()); }

std::size_t bf_read(BufFile& f, void* dest, std::size_t count) {
  enter_reading(f);
  if (f.state != 1) return 0;
  auto* out = static_cast<unsigned char*>(dest);
  std::size_t done = 0;
  const std::size_t buffered = f.filled - f.index;
  if (buffered > 0) {
    const std::size_t take = buffered < count ? buffered : count;
    std::memcpy(out, f.buffer + f.index, take);
    f.index += static_cast<std::uint32_t>(take);
    done = take;
  }
  const std::size_t rest = count - done;
  // The buffer is used up by now, so a rest larger than it goes straight to dest in one read. A
  // rest of exactly 5,000 still goes through fill.
  if (rest > f.capacity) {
    const long got = platform().read_file(f.handle, out + done, rest);
    if (got < 0)
      note_error(f);
    else
      done += static_cast<std::size_t>(got);
  } else if (rest > 0 && fill(f)) {
    const std::size_t take = f.filled < rest ? f.filled : rest;
    std::memcpy(out + done, f.buffer, take);
    f.index = static_cast<std::uint32_t>(take);
    done += take;
  }
  f.position += static_cast<std::int64_t>(done);
  return done;
}

int bf_getc(BufFile& f) {
  enter_reading(f);
  if (f.state != 1) return -1;
  if (f.index >= f.filled && !fill(f)) return -1;
  ++f.position;
  return f.buffer[f.index++];
}

std::size_t bf_gets(BufFile& f, char* text, std::size_t size) {
  if (size == 0) return 0;
  std::size_t stored = 0;
  // One place is kept for the closing NUL. With size 6, "12345" and LF come back as "12345" and
  // then as a line holding only the LF. A dropped CR takes no place.
  while (stored + 1 < size) {
    const int c = bf_getc(f);
    if (c < 0) break;
    if (c == '\r') continue;
    text[stored++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  text[stored] = '\0';
  return stored;
}

std::size_t bf_peek(BufFile& f, const unsigned char** data) {
  enter_reading(f);
  if (f.state != 1) return 0;
  if (f.index >= f.filled && !fill(f)) return 0;
  *data = f.buffer + f.index;
  return f.filled - f.index;
}

// Does nothing outside reading, since index then counts bytes waiting to be written.
void bf_skip(BufFile& f, std::size_t count) {
  if (f.state != 1) return;
  const std::size_t shown = f.filled - f.index;
  if (count > shown) count = shown;
  f.index += static_cast<std::uint32_t>(count);
  f.position += static_cast<std::int64_t>(count);
}

int bf_write(BufFile& f, const void* src, std::size_t count) {
  if (!enter_writing(f)) return 0;
  if (count == 0) return 1;  // an empty text may come with no data pointer at all
  // With 4,990 bytes pending, 10 more still fit, while 20 force a flush first. A count above the
  // capacity always gets here with any pending bytes flushed, so the direct write below keeps the
  // order.
  if (f.capacity - f.index < count && !flush(f)) return 0;
  if (count <= f.capacity) {
    std::memcpy(f.buffer + f.index, src, count);
    f.index += static_cast<std::uint32_t>(count);
  } else {
    const long put = platform().write_file(f.handle, src, count);
    if (put < 0 || static_cast<std::size_t>(put) != count) {
      note_error(f);
      return 0;
    }
  }
  f.position += static_cast<std::int64_t>(count);
  return 1;
}

int bf_putc(BufFile& f, int byte) {
  const unsigned char b = static_cast<unsigned char>(byte);
  return bf_write(f, &b, 1);
}

int bf_puts(BufFile& f, const char* text) { return bf_write(f, text, std::strlen(text)); }

std::int64_t bf_seek(BufFile& f, std::int64_t offset, int origin) {
  // Pending bytes must go out at the old offset, and before a seek from the end, which has to
  // count them.
  if (f.state == 2) flush(f);
  f.filled = f.index = 0;
  f.state = 0;
  std::int64_t pos;
  if (origin == 1)
    pos = platform().seek_file(f.handle, offset, SEEK_FROM_END);
  else if (origin == 0)
    pos = platform().seek_file(f.handle, f.position + offset, SEEK_FROM_START);
  else
    pos = platform().seek_file(f.handle, offset, SEEK_FROM_START);
  if (pos < 0) {
    note_error(f);
    return -1;
  }
  f.position = pos;
  return pos;
}

std::int64_t bf_tell(const BufFile& f) { return f.position; }

int bf_flush(BufFile& f) { return f.state == 2 ? flush(f) : 1; }

int bf_sync(BufFile& f) {
  if (!bf_flush(f)) return 0;
  if (platform().sync_file(f.handle) != 0) {
    note_error(f);
    return 0;
  }
  return 1;
}

std::int64_t bf_size(BufFile& f) {
  // Pending bytes are written first so that the size on disk includes them.
  if (!bf_flush(f)) return -1;
  return platform().file_size(f.handle);
}

int bf_truncate(BufFile& f, std::int64_t size) {
  if (!bf_flush(f)) return 0;
  if (platform().truncate_file(f.handle, size) != 0) {
    note_error(f);
    return 0;
  }
  // Leaves the position at the new end and drops buffered bytes that may lie beyond the cut.
  return bf_seek(f, size, -1) >= 0;
}

}  // namespace tw
