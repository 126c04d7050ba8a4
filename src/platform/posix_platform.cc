// The POSIX implementation of the platform layer.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <thread>

#include "platform/platform.h"

namespace tw {
namespace {

// Reads until n bytes or the end of the file, through io(where, how many, how many so far); an interrupted call
// is repeated. The bytes read, or -1 when the first call fails.
template <class Io>
long read_whole(void* dest, std::size_t n, Io io) {
  auto* p = static_cast<char*>(dest);
  std::size_t done = 0;
  while (done < n) {
    // The bytes read so far are passed along so that a positional caller can move its offset: with
    // n = 10 and 6 bytes from the first call, the second asks for 4 at p + 6 with done = 6.
    const ssize_t got = io(p + done, n - done, done);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Bytes already placed in dest are reported rather than dropped, so a failure after the
      // first piece looks like a short read. With n = 0 the loop is never entered and the result
      // is 0.
      return done > 0 ? static_cast<long>(done) : -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long>(done);
}

// Writes all n bytes through io, as read_whole reads; -1 on failure, with ENOSPC when nothing more would go.
template <class Io>
long write_whole(const void* src, std::size_t n, Io io) {
  const auto* p = static_cast<const char*>(src);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t put = io(p + done, n - done, done);
    if (put < 0) {
      if (errno == EINTR) continue;
      // Unlike read_whole, a failure after some pieces gives -1 and not the partial count, so a
      // caller that gets -1 must not assume that nothing was written.
      return -1;
    }
    // A zero result sets no errno and would make this loop spin for good, so it becomes an error
    // here.
    if (put == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<std::size_t>(put);
  }
  return static_cast<long>(done);
}

// A signal handler takes no context argument, so the flag's address has to be reachable from a
// global. It is borrowed: the flag must live as long as the handlers are installed. sleep_ms reads
// it too.
volatile std::sig_atomic_t* g_break_flag = nullptr;

// Storing to a volatile sig_atomic_t is among the few things a handler may do. No lock, allocation
// or output belongs in here.
extern "C" void on_break_signal(int) {
  if (g_break_flag) *g_break_flag = 1;
}

// A thread that runs one piece of work. The signals of a break go to the main thread, which tests the flag.
class ThreadWork final : public BackgroundWork {
 public:
  // The thread writes done_ through this, and destroying a std::thread that is still joinable ends
  // the program, so the join has to come before the members go.
  ~ThreadWork() override { wait(); }
  // The acquire pairs with the release store in start: a caller that sees true also sees
  // everything the work wrote.
  bool done() override { return done_.load(std::memory_order_acquire); }
  void wait() override {
    // After the first join the thread is no longer joinable, so wait may be called again, and the
    // destructor after it costs nothing. The same test covers a thread that never started.
    if (thread_.joinable()) thread_.join();
  }

  // False when no thread could be started.
  bool start(const std::function<void()>& work) {
    // The signals are blocked before the thread exists, because blocking them from inside it would
    // leave a moment in which it could receive one. A signal sent to the process meanwhile stays
    // pending until the mask is restored.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);  // the new thread inherits the mask
    try {
      // The work is copied into the thread, so the caller's function object may go away, but
      // whatever it refers to must stay. Because this is captured as well, the object has to keep
      // its address while the thread runs.
      thread_ = std::thread([this, work] {
        work();
        done_.store(true, std::memory_order_release);
      });
    } catch (const std::exception&) {  // no thread, or no memory for one
    }
    // Reached on success and failure alike. The old mask is set back whole instead of unblocking
    // everything, so signals that the caller had blocked itself stay blocked.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread_.joinable();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Calls the system directly and leaves the reason for a failure in errno, where last_error finds
// it. Cleanup between a failed call and the return must therefore keep errno intact. The only
// member data is children_, which has no lock around it.
class PosixPlatform final : public Platform {
 public:
  PosixPlatform() {
    // A toss frees megabytes of gathered mail at every checkpoint and gathers as much again right after. Freed
    // memory handed back to the system would come back as fresh pages, each faulted in and zeroed once more:
    // the heap keeps it, so a run holds no more than it held at its peak.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // Setting the above fixes this one too; blocks as big as a batch come from the heap, not a mapping each.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
  }
  int open_file(const std::string& path, int mode) override {
    int flags = O_CLOEXEC;
    // Matters only to modes that create the file, and the umask still takes bits away from it.
    mode_t perms = 0644;
    if (mode & FILE_NO_FOLLOW) flags |= O_NOFOLLOW;
    if (mode & FILE_INHERITED) flags &= ~O_CLOEXEC;
    // The two additions are single bits above every base mode, so masking them off leaves the
    // plain mode: 1005 + 0x10000 becomes 1005 again, with O_NOFOLLOW already set.
    switch (mode & ~(FILE_NO_FOLLOW | FILE_INHERITED)) {
      case FILE_MODE_READ:
        flags |= O_RDONLY;
        break;
      case FILE_MODE_CREATE:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
      case FILE_MODE_CREATE_NEW:
        flags |= O_WRONLY | O_CREAT | O_EXCL;
        break;
      case FILE_MODE_CREATE_NEW_RW:
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
      case FILE_MODE_CREATE_PRIVATE:
        flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
        perms = 0600;
        break;
      case FILE_MODE_APPEND:
        flags |= O_WRONLY | O_CREAT | O_APPEND;
        break;
      case FILE_MODE_READ_WRITE:
        flags |= O_RDWR;
        break;
      default:  // FILE_MODE_UPDATE and anything unknown
        flags |= O_RDWR | O_CREAT;
        break;
    }
    int fd;
    do {
      fd = ::open(path.c_str(), flags, perms);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }

  long read_file(int fd, void* dest, std::size_t n) override {
    return read_whole(dest, n, [fd](char* p, std::size_t left, std::size_t) { return ::read(fd, p, left); });
  }

  long write_file(int fd, const void* src, std::size_t n) override {
    return write_whole(src, n, [fd](const char* p, std::size_t left, std::size_t) { return ::write(fd, p, left); });
  }

  long read_file_at(int fd, std::int64_t offset, void* dest, std::size_t n) override {
    return read_whole(dest, n, [fd, offset](char* p, std::size_t left, std::size_t done) {
      return ::pread(fd, p, left, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    });
  }

  long append_file(int fd, const void* src, std::size_t n) override {
    for (;;) {
      // A remainder is not written by a second call, since another program's line could land
      // between the two. With n = 100 and room for 60, the result is 60, and errno is set by hand
      // because a short write counts as success.
      const ssize_t put = ::write(fd, src, n);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return -1;
      if (static_cast<std::size_t>(put) < n) errno = ENOSPC;
      return static_cast<long>(put);
    }
  }

  long write_file_at(int fd, std::int64_t offset, const void* src, std::size_t n) override {
    return write_whole(src, n, [fd, offset](const char* p, std::size_t left, std::size_t done) {
      return ::pwrite(fd, p, left, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    });
  }

  std::int64_t seek_file(int fd, std::int64_t offset, int origin) override {
    // Any origin other than the two tested here counts from the start.
    const int whence = origin == SEEK_FROM_END ? SEEK_END : origin == SEEK_FROM_CURRENT ? SEEK_CUR : SEEK_SET;
    return ::lseek(fd, static_cast<off_t>(offset), whence);
  }

  int close_file(int fd) override { return ::close(fd) == 0 ? 0 : -1; }
  int sync_file(int fd) override { return ::fsync(fd) == 0 ? 0 : -1; }
  int truncate_file(int fd, std::int64_t size) override {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : -1;
  }
  std::int64_t file_size(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return st.st_size;
  }
  void warm_file(const std::string& path, const std::atomic<bool>& stop) override {
    constexpr std::size_t PIECE = 1u << 20;
    // The buffer is only somewhere for read to put its data, and every piece overwrites the last.
    // The non-throwing new keeps a lack of memory as silent as any other failure here.
    const std::unique_ptr<char[]> piece(new (std::nothrow) char[PIECE]);
    if (!piece) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    // The flag is looked at between pieces, so at most one more megabyte is read after it is set.
    // Relaxed order is enough because the flag announces no other data. An interrupted read also
    // comes back through this test.
    while (!stop.load(std::memory_order_relaxed)) {
      const ssize_t got = ::read(fd, piece.get(), PIECE);
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      break;
    }
    ::close(fd);
  }

  // Open-file-description locks belong to the descriptor, not the process: closing another descriptor of the
  // same file cannot drop them, and they still conflict with other programs' classic record locks.
  int lock_byte(int fd, std::int64_t offset) override {
    struct flock fl;
    // Clearing the structure is required, not just tidy: open-file-description locks demand that
    // l_pid be 0.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 1;
    // Either code may report a conflicting lock, so both mean held by someone else and not an
    // error.
    if (errno == EACCES || errno == EAGAIN) return 0;
    return -1;
  }
  int unlock_byte(int fd, std::int64_t offset) override {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : -1;
  }
  int lock_file(int fd) override {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return 0;
      if (errno != EINTR) return -1;
    }
    return 1;
  }

  int list_dir(const std::string& dir, std::vector<DirInfo>& out) override {
    out.clear();
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return -1;
    // This descriptor belongs to d, and closedir closes it. Looking names up relative to it avoids
    // building paths and stays with the opened directory even if that is renamed meanwhile.
    const int dfd = ::dirfd(d);
    // readdir returns null both at the end and on failure, and only errno tells them apart. It
    // must be 0 before every call, hence the second reset at the foot of the loop, after fstatat
    // may have set it.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      DirInfo info;
      info.name = e->d_name;
      struct stat st;
      // An entry that vanishes between readdir and this call is still listed, with its name and
      // the default values: size 0 and neither directory, regular file nor link.
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) fill(info, st);
      out.push_back(std::move(info));
      errno = 0;
    }
    // Saved because closedir may change errno. After a failure, out still holds the entries read
    // up to then.
    const int err = errno;
    ::closedir(d);
    if (err != 0) {
      errno = err;
      return -1;
    }
    return 0;
  }

  int stat_path(const std::string& path, DirInfo& out, bool follow_links) override {
    struct stat st;
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return -1;
    // "a/b.pkt" gives the name "b.pkt", a path without a slash is its own name, and a path that
    // ends in a slash gives an empty one.
    const auto slash = path.find_last_of('/');
    out.name = slash == std::string::npos ? path : path.substr(slash + 1);
    fill(out, st);
    return 0;
  }

  int rename_file(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
  }

  int rename_noreplace(const std::string& from, const std::string& to) override {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u /* RENAME_NOREPLACE */) == 0)
      return 0;
    // ENOSYS means that the kernel lacks the call, EINVAL usually that the file system lacks the
    // flag. Only these two go on to the hard link; a taken target, EEXIST, is final here.
    if (errno != ENOSYS && errno != EINVAL) return -1;
#endif
    // File systems without renameat2: a hard link fails when the target exists.
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    ::unlink(from.c_str());
    return 0;
  }

  int remove_file(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : -1; }
  int make_dir(const std::string& path) override { return ::mkdir(path.c_str(), 0755) == 0 ? 0 : -1; }
  int remove_dir(const std::string& path) override { return ::rmdir(path.c_str()) == 0 ? 0 : -1; }

  int make_temp_dir(const std::string& parent, const std::string& prefix, std::string& out) override {
    // mkdtemp overwrites the six X characters in place, so it works on a local copy, and out
    // changes only on success. An empty parent makes the path relative to the current directory.
    std::string templ = parent;
    if (!templ.empty() && templ.back() != '/') templ += '/';
    templ += prefix + "XXXXXX";
    if (!::mkdtemp(templ.data())) return -1;
    out = templ;
    return 0;
  }

  int make_temp_file(const std::string& dir, const std::string& prefix, std::string& out) override {
    std::string templ = dir;
    if (!templ.empty() && templ.back() != '/') templ += '/';
    templ += prefix + "XXXXXX";
    // mkostemp picks the name and creates the file in one step, so two callers cannot get the same
    // one. The descriptor is closed at once but the file stays, which keeps the name taken.
    const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    ::close(fd);
    out = templ;
    return 0;
  }

  int change_mode(const std::string& path, unsigned mode) override {
    return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : -1;
  }

  int access_path(const std::string& path, int what) override {
    // With both bits set, both rights must be granted. With neither, the question is only whether
    // the path exists.
    const int mode = ((what & ACCESS_WRITE) ? W_OK : 0) | ((what & ACCESS_EXECUTE) ? X_OK : 0);
    return ::access(path.c_str(), mode == 0 ? F_OK : mode) == 0 ? 0 : -1;
  }

  std::int64_t free_space(const std::string& path) override {
    struct statvfs st;
    if (::statvfs(path.empty() ? "." : path.c_str(), &st) != 0) return -1;
    // f_bavail leaves out blocks reserved for the superuser and counts in units of f_frsize: 1000
    // blocks of 4096 bytes give 4096000. The casts come first so that the product is computed in
    // 64 bits.
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
  }

  std::string current_dir() override {
    std::vector<char> buf(4096);
    while (!::getcwd(buf.data(), buf.size())) {
      // Only a buffer that is too small is worth another try. The size doubles from 4096 to 1 MiB
      // and once more to 2 MiB; if that fails as well, the result is empty.
      if (errno != ERANGE || buf.size() > (1u << 20)) return {};
      buf.resize(buf.size() * 2);
    }
    return buf.data();
  }

  int sync_fs(const std::string& path) override {
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int rc = ::syncfs(fd);
    ::close(fd);
    return rc == 0 ? 0 : -1;
  }

  int run_shell(const std::string& command, const std::string& dir) override {
    // This child is not entered in children_ and is waited for by its id, so a start_shell child
    // that ends meanwhile is left for wait_child.
    const pid_t pid = spawn_shell(command, dir);
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return exit_code(status);
  }

  long process_id() override { return static_cast<long>(::getpid()); }

  std::string host_name() override {
    // The array starts out zeroed and its last byte is never offered to gethostname, so even a
    // truncated name is terminated.
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
  }

  bool process_exists(long pid) override {
    // To kill, 0 and negative numbers mean process groups, so they are refused. The cast there and
    // back catches ids too big for pid_t: where long has 64 bits, 4294967297 would otherwise be
    // tested as process 1.
    if (pid <= 0 || static_cast<long>(static_cast<pid_t>(pid)) != pid) return false;
    // Refused by permission still means that the process is there.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  }

  std::string boot_id() override {
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char text[64];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    std::string id = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
  }

  long start_shell(const std::string& command, const std::string& dir) override {
    const pid_t pid = spawn_shell(command, dir);
    if (pid < 0) return -1;
    // Recorded so that reap can tell this child from others and knows when none is left.
    children_.insert(pid);
    return pid;
  }

  long wait_child(int& status) override { return reap(status, 0); }
  long poll_child(int& status) override { return reap(status, WNOHANG); }

  unsigned cpu_count() override {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask honours limits set on this process, as by taskset. The call fails where
    // the kernel's mask is larger than cpu_set_t, and the count of online processors is used then.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      return static_cast<unsigned>(CPU_COUNT(&set));
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
  }

  const char* get_env(const char* name) override { return std::getenv(name); }

  void install_break_handler(volatile std::sig_atomic_t* flag) override {
    // Stored before the handlers are installed, so that the first signal already finds it.
    g_break_flag = flag;
    struct sigaction sa;
    // Zeroed flags mean no SA_RESTART: a slow call interrupted by a break returns EINTR, which the
    // loops in this class have to handle.
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_break_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
  }

  long raise_fd_limit() override {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 256;
    if (rl.rlim_cur < rl.rlim_max) {
      struct rlimit raised = rl;
      raised.rlim_cur = rl.rlim_max;
      // If the system refuses, rl keeps the old soft limit and that is what gets returned.
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    // Caps only the number reported, not the limit set. A soft limit of 1024 under a hard one of
    // 4096 gives 4096; an unlimited one gives 1048576.
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 1048576) return 1048576;
    return static_cast<long>(rl.rlim_cur);
  }

  bool console_is_terminal() override { return ::isatty(STDOUT_FILENO) == 1; }
  std::unique_ptr<BackgroundWork> run_in_background(const std::function<void()>& work) override {
    try {
      auto thread = std::make_unique<ThreadWork>();
      // False means that the work has not begun, so the call below runs it exactly once.
      if (thread->start(work)) return thread;
    } catch (const std::bad_alloc&) {
    }
    work();
    return nullptr;
  }

  std::time_t now() override { return std::time(nullptr); }
  int local_time(std::time_t t, std::tm& out) override { return ::localtime_r(&t, &out) ? 0 : -1; }
  std::time_t make_local_time(std::tm& tm) override { return std::mktime(&tm); }
  // A break signal cuts the sleep short, so a waiting run stops at once.
  void sleep_ms(unsigned ms) override {
    // 1500 ms becomes 1 second and 500000000 nanoseconds; the nanosecond part has to stay below
    // one second.
    struct timespec left {
      static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
    };
    // nanosleep stores the time remaining in left, so after a signal that is not a break the sleep
    // goes on for the rest instead of starting over.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
      if (g_break_flag && *g_break_flag) return;
    }
  }

  int last_error() override { return errno; }
  void set_last_error(int code) override { errno = code; }
  std::string error_text(int code) override {
    char buf[1024];
    // The GNU strerror_r may return a static text instead of filling buf.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    return text ? text : "Unknown error";
  }

 private:
  // Waits (or with WNOHANG only looks) for a child that start_shell started; others are passed over. Its id
  // with its exit code in status, 0 when none has ended yet, -1 with ECHILD when none is left.
  long reap(int& status, int flags) {
    while (!children_.empty()) {
      int raw = 0;
      const pid_t pid = ::waitpid(-1, &raw, flags);
      // Happens only with WNOHANG: children exist, but none has ended.
      if (pid == 0) return 0;
      if (pid < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      // waitpid(-1) hands over any child of the process, so one that is not in the set is dropped
      // and the search goes on. Erasing here also keeps each id from being reported twice.
      if (children_.erase(pid) == 0) continue;  // not one of ours
      status = exit_code(raw);
      return pid;
    }
    errno = ECHILD;
    return -1;
  }

  // "/bin/sh -c command" in dir; the child's id, or -1.
  static pid_t spawn_shell(const std::string& command, const std::string& dir) {
    int dir_fd = -1;
    // Opened in the parent so that a missing directory comes back as -1 with errno instead of as
    // some exit code of the child. O_PATH needs no read permission on the directory.
    if (!dir.empty()) {
      dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd < 0) return -1;
    }
    // Puts out buffered text first, so that it appears ahead of anything the child prints to the
    // same place.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      if (dir_fd >= 0) ::close(dir_fd);
      errno = err;
      return -1;
    }
    // The child leaves by exec or _exit, never by exit, which would run the parent's exit handlers
    // and flush its buffers a second time. An ignored SIGPIPE survives exec, so it goes back to
    // the default for the shell's pipelines.
    if (pid == 0) {
      if (dir_fd >= 0 && ::fchdir(dir_fd) != 0) ::_exit(127);
      ::signal(SIGPIPE, SIG_DFL);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (dir_fd >= 0) ::close(dir_fd);
    return pid;
  }

  // "exit 3" gives 3 and "kill -9 $$" gives 255. A command that itself exits with 255 cannot be
  // told from one killed by a signal.
  static int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 255; }

  std::set<pid_t> children_;  // started by start_shell and not yet waited for

  static void fill(DirInfo& info, const struct stat& st) {
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mtime = st.st_mtime;
    info.is_dir = S_ISDIR(st.st_mode);
    info.is_regular = S_ISREG(st.st_mode);
    info.is_symlink = S_ISLNK(st.st_mode);
    // Keeps the set-user-id, set-group-id and sticky bits along with the nine permission bits, and
    // drops the file type.
    info.mode = st.st_mode & 07777;
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    info.device = static_cast<std::uint64_t>(st.st_dev);
    // The seconds are widened before multiplying: 1700000000 s and 5 ns become
    // 1700000000000000005, well within 64 bits.
    info.change_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  }
};

// Null stands for the POSIX platform. The pointer is borrowed and plain, so it should change only
// while no other thread calls platform().
Platform* g_current = nullptr;

}  // namespace

Platform& posix_platform() {
  // Built at the first call, which is also when the heap settings in the constructor take effect.
  static PosixPlatform instance;
  return instance;
}

// Decided anew at each call, so a swap shows at the next one, while a reference kept from earlier
// still leads to the old platform.
Platform& platform() { return g_current ? *g_current : posix_platform(); }

// Remembering the previous pointer lets scopes nest, provided they end in reverse order. p is not
// owned and must outlive the scope.
ScopedPlatform::ScopedPlatform(Platform& p) : previous_(g_current) { g_current = &p; }
ScopedPlatform::~ScopedPlatform() { g_current = previous_; }

// Inside single quotes the shell treats no character as special except the closing quote. An
// embedded one therefore closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. An empty word becomes '', which still counts as an argument.
std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace tw
