// All that Tarnwick asks of the operating system. Everything above this layer reaches files, directories,
// processes, clocks and locks only through platform(), so a test can swap in a fake for one scope.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// The platform name that the program prints (version block, TID, Via lines).
constexpr const char* PLATFORM_NAME = "Linux";

// Open modes as callers pass them.
constexpr int FILE_MODE_UPDATE = 1004;  // read and write; created when missing
constexpr int FILE_MODE_READ = 1005;    // read only; fails when missing
constexpr int FILE_MODE_CREATE = 1006;  // write only; truncated or created
// Our own additions: create a file that must not exist yet (fails with EEXIST otherwise).
constexpr int FILE_MODE_CREATE_NEW = 1007;      // write only, mode 0644 before umask
constexpr int FILE_MODE_CREATE_PRIVATE = 1008;  // write only, mode 0600, never follows a link
constexpr int FILE_MODE_CREATE_NEW_RW = 1009;   // read and write, exclusive creation, 0644
constexpr int FILE_MODE_APPEND = 1010;          // write only, every write at the end (O_APPEND); created
constexpr int FILE_MODE_READ_WRITE = 1011;      // read and write an existing file; fails when missing
// Added to a mode: a symbolic link at the path is refused (ELOOP) instead of followed.
constexpr int FILE_NO_FOLLOW = 0x10000;
// Added to a mode: the descriptor is not closed on exec, so a child started while it is open keeps it, and
// any lock_file on it, after this process has closed it or is gone. Close it right after starting that one
// child, so that no other child gets it.
constexpr int FILE_INHERITED = 0x20000;

// What access_path asks for.
constexpr int ACCESS_WRITE = 1;
constexpr int ACCESS_EXECUTE = 2;

// Origins of seek_file.
constexpr int SEEK_FROM_START = 0;
constexpr int SEEK_FROM_CURRENT = 1;
constexpr int SEEK_FROM_END = 2;

struct DirInfo {
  std::string name;  // without directory
  std::uint64_t size = 0;
  std::time_t mtime = 0;  // last-write time, seconds since the epoch
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;  // from list_dir, and from stat_path without following
  unsigned mode = 0;        // permission bits
  // Which file it is and when its contents or name last changed (nanoseconds): a file rewritten in place or
  // replaced by another one under its name differs in one of them even where size and mtime stay equal.
  std::uint64_t inode = 0;
  std::int64_t change_ns = 0;
  std::uint64_t device = 0;  // the file system it lives on
};

// Work started by run_in_background. Whatever the work uses must outlive it: until done() has said true or
// wait() has returned. The destructor waits.
class BackgroundWork {
 public:
  virtual ~BackgroundWork() = default;
  virtual bool done() = 0;  // never waits
  virtual void wait() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Files. Descriptors are opened close-on-exec (unless FILE_INHERITED). -1: see last_error().
  virtual int open_file(const std::string& path, int mode) = 0;
  virtual long read_file(int fd, void* dest, std::size_t n) = 0;                // loops over EINTR; 0 at end
  virtual long write_file(int fd, const void* src, std::size_t n) = 0;          // loops until all is written
  virtual std::int64_t seek_file(int fd, std::int64_t offset, int origin) = 0;  // new position or -1
  // The same at an offset, in one call each and leaving the file position alone (pread, pwrite).
  virtual long read_file_at(int fd, std::int64_t offset, void* dest, std::size_t n) = 0;
  virtual long write_file_at(int fd, std::int64_t offset, const void* src, std::size_t n) = 0;
  // One write(2) at the end of a file opened with FILE_MODE_APPEND, so that lines other programs append are
  // never overwritten and never interleaved with this one: the bytes written (fewer than n when the disk
  // filled up; last_error() then says why), or -1 when none were.
  virtual long append_file(int fd, const void* src, std::size_t n) = 0;
  virtual int close_file(int fd) = 0;                        // 0 or -1
  virtual int sync_file(int fd) = 0;                         // fsync; 0 or -1
  virtual int truncate_file(int fd, std::int64_t size) = 0;  // 0 or -1
  virtual std::int64_t file_size(int fd) = 0;                // -1 on error
  // Reads a whole file into the system's cache for a reader that comes to it soon, keeping nothing, and stops
  // early once stop is set. Only a saving: whatever fails goes unreported.
  virtual void warm_file(const std::string& path, const std::atomic<bool>& stop) = 0;

  // One-byte range locks. lock_byte never waits: 1 = taken, 0 = held by someone else, -1 = error.
  virtual int lock_byte(int fd, std::int64_t offset) = 0;
  virtual int unlock_byte(int fd, std::int64_t offset) = 0;
  // An exclusive lock on the whole file (flock) that never waits: 1 = taken, 0 = held through another open of
  // the file (by any process, this one too), -1 = error. It lasts while any descriptor of this open stays
  // open, in this process or in a child that inherited it.
  virtual int lock_file(int fd) = 0;

  // Directories and names.
  // Every entry with what lstat tells of it (a link is a link, never its target); "." and ".." too. 0 or -1.
  virtual int list_dir(const std::string& dir, std::vector<DirInfo>& out) = 0;
  virtual int stat_path(const std::string& path, DirInfo& out, bool follow_links) = 0;  // 0 or -1
  virtual int rename_file(const std::string& from, const std::string& to) = 0;          // replaces the target
  virtual int rename_noreplace(const std::string& from, const std::string& to) = 0;     // EEXIST when taken
  virtual int remove_file(const std::string& path) = 0;
  virtual int make_dir(const std::string& path) = 0;
  virtual int remove_dir(const std::string& path) = 0;
  virtual int make_temp_dir(const std::string& parent, const std::string& prefix, std::string& out) = 0;
  // Creates a new empty file "<dir>/<prefix>XXXXXX" with mkstemp (mode 0600) and stores its path in out.
  virtual int make_temp_file(const std::string& dir, const std::string& prefix, std::string& out) = 0;
  virtual int change_mode(const std::string& path, unsigned mode) = 0;
  // Whether this process may write to (ACCESS_WRITE) or run (ACCESS_EXECUTE) path, as the system decides it
  // for this user: 0 when it may, -1 when not or when path does not exist.
  virtual int access_path(const std::string& path, int what) = 0;
  // Bytes that this process may still write on the file system that holds path; -1 on error.
  virtual std::int64_t free_space(const std::string& path) = 0;
  virtual std::string current_dir() = 0;             // empty on error
  virtual int sync_fs(const std::string& path) = 0;  // flush the file system that holds path

  // Processes. run_shell runs "/bin/sh -c command" in dir (empty: the current directory) and returns the exit
  // code (255 after death by a signal), or -1 when dir cannot be entered or no child could be started.
  virtual int run_shell(const std::string& command, const std::string& dir) = 0;
  // The same without waiting: returns the child's id (> 0), or -1 when dir cannot be entered or no child could
  // be started. wait_child waits for any child that start_shell started, stores its exit code as run_shell
  // returns it and gives back its id; -1 when no such child is left.
  virtual long start_shell(const std::string& command, const std::string& dir) = 0;
  virtual long wait_child(int& status) = 0;
  // wait_child without waiting: 0 while every such child is still running.
  virtual long poll_child(int& status) = 0;
  // Cores this process may run on (at least 1).
  virtual unsigned cpu_count() = 0;
  // This process's id, this machine's host name (empty when unknown), and whether a process of that id is
  // running on this machine.
  virtual long process_id() = 0;
  virtual std::string host_name() = 0;
  virtual bool process_exists(long pid) = 0;
  // What tells this boot of the machine from any other (empty when unknown): while it is the same, whatever a
  // process wrote before it died is still there, on the disk or in the page cache.
  virtual std::string boot_id() = 0;
  virtual const char* get_env(const char* name) = 0;
  // Sets *flag to 1 on SIGINT, SIGTERM and SIGHUP; ignores SIGPIPE.
  virtual void install_break_handler(volatile std::sig_atomic_t* flag) = 0;
  // Raises the soft descriptor limit to the hard one; returns the limit now in force.
  virtual long raise_fd_limit() = 0;
  // True when standard output is a terminal (progress lines are only worth printing there).
  virtual bool console_is_terminal() { return false; }
  // Starts work on a thread of its own, to which no signal is delivered, and returns at once. The work may use
  // only this platform (never platform(), which a test may swap), and only calls that keep no state between
  // them but errno, which is the thread's own. Null when this platform has no such thread (the fake one is not
  // safe for two threads), or none could be started: work has then run to its end in the caller's thread.
  virtual std::unique_ptr<BackgroundWork> run_in_background(const std::function<void()>& work) {
    work();
    return nullptr;
  }

  // Time.
  virtual std::time_t now() = 0;
  virtual int local_time(std::time_t t, std::tm& out) = 0;  // 0 or -1
  virtual std::time_t make_local_time(std::tm& tm) = 0;     // mktime; -1 on failure
  virtual void sleep_ms(unsigned ms) = 0;

  // Errors.
  virtual int last_error() = 0;
  virtual void set_last_error(int code) = 0;
  virtual std::string error_text(int code) = 0;
};

// The POSIX platform, unless a test has installed another.
Platform& platform();
Platform& posix_platform();

// Installs another platform for one scope.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform& p);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform* previous_;
};

// Quotes one word for /bin/sh: single quotes, an embedded single quote as '\''. The only way a name from
// outside enters a shell command.
std::string shell_quote(std::string_view word);

}  // namespace tw
