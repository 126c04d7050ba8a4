/*
 * Moves a closed packet into a node's netmail packet and deletes the source only once the copy has
 * been synced. The entry point checks the source, then either appends to an existing target or
 * builds a new one; an append that finds a damaged target sets it aside and falls through to
 * building a new one. Both ways share one copy loop and undo their own partial output on a failed
 * write, so the source can be tried again. Error codes are saved before the cleanup, whose own
 * calls could change them.
 */
#include "outbound/netmail_packets.h"

#include <cerrno>

#include "base/buf_file.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/text.h"
#include "outbound/flow_files.h"
#include "platform/platform.h"

namespace tw {
namespace {

constexpr std::size_t COPY_CHUNK = 5000;

void log_error(const char* format, const std::string& path, int err) {
  log_message(1, LOG_ERROR, format, path.c_str());
  log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
}

// At least a header and an end, and the end is two zero bytes. Leaves the position undefined.
bool sound_packet(BufFile& file, std::int64_t size) {
  // The length is checked first, which also keeps the seek to size - 2 from going below zero.
  if (size < MIN_PACKET_BYTES) return false;
  unsigned char end[2] = {1, 1};
  if (bf_seek(file, size - 2, -1) < 0 || bf_read(file, end, 2) != 2) return false;
  return end[0] == 0 && end[1] == 0;
}

// Renames a damaged packet to its name with ".bad" (then ",1", ",2", ...), never over another file.
void set_aside(const std::string& path, const char* what) {
  std::string bad = path + ".bad";
  // The first try is ".bad"; if that name exists, n = 1 gives ".bad,1", and so on up to
  // ".bad,999". An error other than EEXIST ends the loop at once, since another name would not
  // help.
  for (int n = 1; platform().rename_noreplace(path, bad) != 0; ++n) {
    if (platform().last_error() != EEXIST || n > 999) {
      log_error("Failed to rename \"%s\" aside", path, last_os_error());
      return;
    }
    bad = path + str_printf(".bad,%d", n);
  }
  log_message(1, LOG_PROBLEM, "Damaged %s %s renamed to %s", what, path.c_str(), bad.c_str());
}

// Copies source from its current position to the end into out. 0 on a read or write error; err tells which.
int copy_rest(BufFile& source, BufFile& out, int& err) {
  unsigned char chunk[COPY_CHUNK];
  for (;;) {
    const std::size_t got = bf_read(source, chunk, sizeof chunk);
    if (got == 0) break;
    if (!bf_write(out, chunk, got)) {
      err = out.error_code;
      return 0;
    }
  }
  // A read of 0 bytes can mean the end or an error; only the failed flag tells them apart.
  if (source.failed) {
    err = source.error_code;
    return 0;
  }
  // Synced here because the caller deletes the source after success.
  if (!bf_sync(out)) {
    err = out.error_code;
    return 0;
  }
  return 1;
}

// Cuts a netmail packet back to its old size and puts its two end bytes back.
void restore(const std::string& path, std::int64_t old_size) {
  const int fd = platform().open_file(path, FILE_MODE_UPDATE);
  if (fd < 0) return;
  const unsigned char end[2] = {0, 0};
  // Truncating alone is not enough: the append began at old_size - 2, so those two bytes may
  // already hold message data and must be zeroed again.
  platform().truncate_file(fd, old_size);
  if (platform().seek_file(fd, old_size - 2, SEEK_FROM_START) >= 0) platform().write_file(fd, end, 2);
  platform().sync_file(fd);
  platform().close_file(fd);
}

// -1 when the packet cannot be appended to (set aside or missing), else 1 or 0.
int append(BufFile& source, const std::string& target) {
  BufFilePtr out = bf_open(target, FILE_MODE_UPDATE);
  if (!out) {
    log_error("Failed to open \"%s\"", target, last_os_error());
    return 0;
  }
  const std::int64_t old_size = bf_size(*out);
  if (!sound_packet(*out, old_size)) {
    bf_close(out.release());
    set_aside(target, "netmail packet");
    return -1;
  }
  int err = 0;
  // Overwrites the old end and skips the source's header. With a target of 100 bytes and a source
  // of 80, writing starts at 98 and copies 22 bytes, giving 120; the source's own two zero bytes
  // become the new end.
  bool ok = bf_seek(*out, old_size - 2, -1) >= 0 && bf_seek(source, PACKET_HEADER_BYTES, -1) >= 0;
  if (!ok) err = out->error_code ? out->error_code : source.error_code;
  ok = ok && copy_rest(source, *out, err);
  if (ok && !bf_close_checked(std::move(out))) {
    ok = false;
    err = last_os_error();
  }
  if (ok) return 1;
  if (out) {
    out->index = 0;  // what is still buffered is given up
    bf_close(out.release());
  }
  // Comes after the close, so that no buffered data can reach the file once it has been cut back.
  restore(target, old_size);
  set_io_error(err);
  log_error("Failed to write to \"%s\"", target, err);
  return 0;
}

int create(BufFile& source, const std::string& target) {
  const std::string tmp = target + ".tw-tmp";
  platform().remove_file(tmp);
  BufFilePtr out = bf_open(tmp, FILE_MODE_CREATE_NEW);
  if (!out) {
    log_error("Failed to open \"%s\"", tmp, last_os_error());
    return 0;
  }
  int err = 0;
  // The soundness check moved the source's position, so it is rewound to copy the header too.
  bool ok = bf_seek(source, 0, -1) >= 0 && copy_rest(source, *out, err);
  if (ok && !bf_close_checked(std::move(out))) {
    ok = false;
    err = last_os_error();
  }
  if (!ok) {
    if (out) bf_close(out.release());
    platform().remove_file(tmp);
    set_io_error(err);
    log_error("Failed to write to \"%s\"", tmp, err);
    return 0;
  }
  // A target that has appeared meanwhile is not replaced; the temporary file goes and the source
  // stays for another try.
  if (platform().rename_noreplace(tmp, target) != 0) {
    err = last_os_error();
    platform().remove_file(tmp);
    log_message(1, LOG_ERROR, "Failed to rename %s to %s", tmp.c_str(), target.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    return 0;
  }
  return 1;
}

}  // namespace

int put_netmail_packet(const std::string& source, const std::string& base, int flavour) {
  BufFilePtr in = bf_open(source, FILE_MODE_READ);
  if (!in) {
    log_error("Failed to open \"%s\"", source, last_os_error());
    return 0;
  }
  if (!sound_packet(*in, bf_size(*in))) {
    bf_close(in.release());
    set_aside(source, "packet");
    return 1;
  }
  const std::string target = netmail_packet_path(base, flavour);
  DirInfo info;
  // -1 means that a new packet is needed, either because no target was found or because append set
  // a damaged one aside. A 0 from append is a real failure and must not lead to create.
  int result = -1;
  if (platform().stat_path(target, info, true) == 0) result = append(*in, target);
  if (result < 0) result = create(*in, target);
  bf_close(in.release());
  if (!result) return 0;
  if (platform().remove_file(source) != 0) log_error("Failed to delete \"%s\"", source, last_os_error());
  return 1;
}

}  // namespace tw
