// A platform for tests: files and directories are real (tests point it at a temporary directory), while the
// clock, the shell, the environment, locks held by "other programs" and injected faults are under the test's
// control. Install it with ScopedPlatform.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tw {

class FakePlatform : public Platform {
 public:
  FakePlatform();

  // Clock: starts on a fixed day and moves only when sleep_ms is called or a test sets it.
  std::time_t clock = 1767225600;  // 2026-01-01 00:00:00 UTC
  unsigned long total_slept_ms = 0;
  // Called on every sleep, after the clock moved (a test may, say, remove a busy file after the first wait).
  std::function<void(unsigned ms)> on_sleep;

  // Shell: every command is recorded with its directory; answer() decides the exit code (default 0). When
  // run_real is true the command really runs through /bin/sh.
  struct ShellCall {
    std::string command;
    std::string dir;
  };
  std::vector<ShellCall> shell_calls;
  std::function<int(const std::string& command, const std::string& dir)> answer;
  bool run_real = false;
  // Children of start_shell are recorded in shell_calls and answered at once like run_shell; wait_child hands
  // them back oldest first, or in the order finish_order picks (the index, among those still running, of the
  // one that ends next). Under run_real they really run and end in whatever order the system reports.
  // poll_child hands back the same as wait_child, except that it answers 0 while running_polls is above 0
  // (counting it down), as if every child were still busy.
  std::function<std::size_t(std::size_t running)> finish_order;
  unsigned cpus = 4;
  int running_polls = 0;

  // Paths that access_path refuses for writing, as a read-only mount or another owner would (tests run as
  // root, for whom the permission bits refuse nothing).
  std::set<std::string> unwritable;
  // Free space that free_space reports for a path (a full disk); the real figure when it gives -2 or is unset.
  std::function<std::int64_t(const std::string& path)> free_space_of;

  // This process as process_id and host_name tell it, and the processes that process_exists says are gone
  // (every other id is running).
  long pid = 4242;
  std::string host = "fakehost";
  std::set<long> gone_processes;
  std::string boot = "fake-boot-1";  // what boot_id tells

  // Environment seen by get_env.
  std::map<std::string, std::string> env;

  // Faults: the Nth call from now (1 = the next one) of that operation fails with the given errno.
  struct Fault {
    int countdown = 0;
    int error = 0;
  };
  Fault fail_open, fail_write, fail_read, fail_rename, fail_sync, fail_close, fail_make_dir, fail_list_dir, fail_remove;
  // The files warm_file was asked for, in order; nothing is read, so no fault is used up.
  std::vector<std::string> warmed;
  // Told of every write before it is made: the descriptor and the byte count.
  std::function<void(int fd, std::size_t n)> on_write;
  // Bytes that a failing append_file still writes, as a disk that fills up in the middle of it.
  std::size_t partial_write = 0;
  void fail_nth(Fault& f, int n, int error) {
    f.countdown = n;
    f.error = error;
  }
  // A kill -9 at the faulting call: once a fault has tripped with freeze_after_fault set, frozen is set and
  // every later call that would change a file or a name fails with EIO, so the files stay exactly as the
  // process left them. Reading, listing and closing still work. A test clears frozen to "start again".
  bool freeze_after_fault = false;
  bool frozen = false;

  // Byte locks that another program holds: path-independent, keyed by descriptor and offset.
  std::set<std::pair<int, std::int64_t>> foreign_locks;
  // Every lock this process took and did not release.
  std::set<std::pair<int, std::int64_t>> held_locks;

  int open_file(const std::string& path, int mode) override;
  long read_file(int fd, void* dest, std::size_t n) override;
  long write_file(int fd, const void* src, std::size_t n) override;
  long append_file(int fd, const void* src, std::size_t n) override;
  std::int64_t seek_file(int fd, std::int64_t offset, int origin) override;
  long read_file_at(int fd, std::int64_t offset, void* dest, std::size_t n) override;
  long write_file_at(int fd, std::int64_t offset, const void* src, std::size_t n) override;
  int close_file(int fd) override;
  int sync_file(int fd) override;
  int truncate_file(int fd, std::int64_t size) override;
  std::int64_t file_size(int fd) override;
  void warm_file(const std::string& path, const std::atomic<bool>& stop) override;
  int lock_byte(int fd, std::int64_t offset) override;
  int unlock_byte(int fd, std::int64_t offset) override;
  int lock_file(int fd) override;
  int list_dir(const std::string& dir, std::vector<DirInfo>& out) override;
  int stat_path(const std::string& path, DirInfo& out, bool follow_links) override;
  int rename_file(const std::string& from, const std::string& to) override;
  int rename_noreplace(const std::string& from, const std::string& to) override;
  int remove_file(const std::string& path) override;
  int make_dir(const std::string& path) override;
  int remove_dir(const std::string& path) override;
  int make_temp_dir(const std::string& parent, const std::string& prefix, std::string& out) override;
  int make_temp_file(const std::string& dir, const std::string& prefix, std::string& out) override;
  int change_mode(const std::string& path, unsigned mode) override;
  int access_path(const std::string& path, int what) override;
  std::int64_t free_space(const std::string& path) override;
  std::string current_dir() override;
  int sync_fs(const std::string& path) override;
  int run_shell(const std::string& command, const std::string& dir) override;
  long process_id() override { return pid; }
  std::string host_name() override { return host; }
  bool process_exists(long id) override { return gone_processes.count(id) == 0; }
  std::string boot_id() override { return boot; }
  long start_shell(const std::string& command, const std::string& dir) override;
  long wait_child(int& status) override;
  long poll_child(int& status) override;
  unsigned cpu_count() override;
  const char* get_env(const char* name) override;
  void install_break_handler(volatile std::sig_atomic_t* flag) override;
  long raise_fd_limit() override;
  std::time_t now() override;
  int local_time(std::time_t t, std::tm& out) override;
  std::time_t make_local_time(std::tm& tm) override;
  void sleep_ms(unsigned ms) override;
  int last_error() override;
  void set_last_error(int code) override;
  std::string error_text(int code) override;

  // Work for run_in_background runs at once in the caller's thread, or with defer_background only when the
  // caller waits for it (done() says false until then), as a thread that has not been scheduled yet.
  bool defer_background = false;
  std::unique_ptr<BackgroundWork> run_in_background(const std::function<void()>& work) override;

  long fd_limit = 1024;
  // Descriptors open now and the most that were open at once.
  long open_now = 0;
  long open_most = 0;

 private:
  bool trip(Fault& f);
  bool refuse_change();  // true (with EIO) while frozen
  struct Child {
    long id;
    int status;
  };
  std::vector<Child> children_;
  long next_child_ = 1;
  int real_children_ = 0;
  Platform& real_;
};

}  // namespace tw
