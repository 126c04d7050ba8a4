/*
 * Forwards file work to the POSIX platform after asking the test's switches whether the call
 * should fail, and answers for the shell, the clock and the environment from fields the test sets.
 * Most changing calls go through trip, which counts down an injected fault and also refuses while
 * frozen. Injected errors are stored in the real platform's last error, so callers read them in
 * the same way as genuine ones.
 */
#include "platform/fake_platform.h"

#include <algorithm>
#include <cerrno>

namespace tw {

FakePlatform::FakePlatform() : real_(posix_platform()) {}

// Says whether the current call must fail. With countdown 2 the first call lowers it to 1 and
// passes, the second reaches 0 and fails, and later calls pass because 0 means unarmed. While
// frozen it fails without using up the countdown.
bool FakePlatform::trip(Fault& f) {
  if (refuse_change()) return true;
  if (f.countdown <= 0) return false;
  if (--f.countdown > 0) return false;
  real_.set_last_error(f.error);
  // The faulting call keeps its own error; EIO comes only from the calls after it.
  if (freeze_after_fault) frozen = true;
  return true;
}

bool FakePlatform::refuse_change() {
  if (!frozen) return false;
  real_.set_last_error(EIO);
  return true;
}

int FakePlatform::open_file(const std::string& path, int mode) {
  if (frozen) {
    // Opening for reading changes nothing; creating or truncating would.
    const int plain = mode & ~(FILE_NO_FOLLOW | FILE_INHERITED);
    // The two flags were masked out because they do not decide whether the open changes anything.
    // Any mode other than these two is refused.
    if (plain != FILE_MODE_READ && plain != FILE_MODE_READ_WRITE) {
      refuse_change();
      return -1;
    }
  } else if (trip(fail_open)) {
    return -1;
  }
  const int fd = real_.open_file(path, mode);
  // Only opens that succeed count, so a refused one does not raise the peak.
  if (fd >= 0 && ++open_now > open_most) open_most = open_now;
  return fd;
}
long FakePlatform::read_file(int fd, void* dest, std::size_t n) {
  // frozen is tested first because trip would refuse the call, and reads must still work after a
  // freeze.
  if (!frozen && trip(fail_read)) return -1;
  return real_.read_file(fd, dest, n);
}
long FakePlatform::write_file(int fd, const void* src, std::size_t n) {
  // Told before the fault check, so a test also sees the write that is about to fail.
  if (on_write) on_write(fd, n);
  if (trip(fail_write)) return -1;
  return real_.write_file(fd, src, n);
}
long FakePlatform::append_file(int fd, const void* src, std::size_t n) {
  if (on_write) on_write(fd, n);
  if (!trip(fail_write)) return real_.append_file(fd, src, n);
  // A disk that fills up in the middle of the write keeps what fitted.
  const std::size_t kept = std::min(partial_write, n);
  // With partial_write 10 and n 100, ten bytes reach the file and 10 is returned, a short count.
  // With partial_write 0 nothing is written and the result is -1.
  const long put = kept ? real_.append_file(fd, src, kept) : -1;
  // Set after the real append, so that its outcome does not replace the injected error.
  real_.set_last_error(fail_write.error);
  return put > 0 ? put : -1;
}
long FakePlatform::read_file_at(int fd, std::int64_t offset, void* dest, std::size_t n) {
  if (!frozen && trip(fail_read)) return -1;
  return real_.read_file_at(fd, offset, dest, n);
}
long FakePlatform::write_file_at(int fd, std::int64_t offset, const void* src, std::size_t n) {
  if (trip(fail_write)) return -1;
  return real_.write_file_at(fd, offset, src, n);
}
std::int64_t FakePlatform::seek_file(int fd, std::int64_t offset, int origin) {
  return real_.seek_file(fd, offset, origin);
}
int FakePlatform::close_file(int fd) {
  // Counted down on both paths, since the descriptor is really closed even when the call reports
  // failure.
  --open_now;
  if (!frozen && trip(fail_close)) {
    real_.close_file(fd);
    // Must follow the real close, which may set an error of its own.
    real_.set_last_error(fail_close.error);
    return -1;
  }
  return real_.close_file(fd);
}
int FakePlatform::sync_file(int fd) {
  if (trip(fail_sync)) return -1;
  return real_.sync_file(fd);
}
int FakePlatform::truncate_file(int fd, std::int64_t size) {
  if (refuse_change()) return -1;
  return real_.truncate_file(fd, size);
}
std::int64_t FakePlatform::file_size(int fd) { return real_.file_size(fd); }
void FakePlatform::warm_file(const std::string& path, const std::atomic<bool>& stop) {
  if (!stop) warmed.push_back(path);
}

int FakePlatform::lock_byte(int fd, std::int64_t offset) {
  // 0 means that another program has the byte and 1 that it is now ours. The locks exist only in
  // these sets; the file itself is not locked.
  if (foreign_locks.count({fd, offset})) return 0;
  held_locks.insert({fd, offset});
  return 1;
}
int FakePlatform::unlock_byte(int fd, std::int64_t offset) {
  held_locks.erase({fd, offset});
  return 0;
}
// Files are real, and so is their lock: a test holds one as another program would, through its own open.
int FakePlatform::lock_file(int fd) { return real_.lock_file(fd); }

int FakePlatform::list_dir(const std::string& dir, std::vector<DirInfo>& out) {
  if (!frozen && trip(fail_list_dir)) return -1;
  return real_.list_dir(dir, out);
}
int FakePlatform::stat_path(const std::string& path, DirInfo& out, bool follow_links) {
  return real_.stat_path(path, out, follow_links);
}
int FakePlatform::rename_file(const std::string& from, const std::string& to) {
  if (trip(fail_rename)) return -1;
  return real_.rename_file(from, to);
}
int FakePlatform::rename_noreplace(const std::string& from, const std::string& to) {
  // Shares its countdown with rename_file, so a test that counts renames must count both kinds.
  if (trip(fail_rename)) return -1;
  return real_.rename_noreplace(from, to);
}
int FakePlatform::remove_file(const std::string& path) {
  if (trip(fail_remove)) return -1;
  return real_.remove_file(path);
}
int FakePlatform::make_dir(const std::string& path) {
  if (trip(fail_make_dir)) return -1;
  return real_.make_dir(path);
}
int FakePlatform::remove_dir(const std::string& path) {
  // Has no fault of its own; only a freeze refuses it.
  if (refuse_change()) return -1;
  return real_.remove_dir(path);
}
int FakePlatform::make_temp_dir(const std::string& parent, const std::string& prefix, std::string& out) {
  if (trip(fail_make_dir)) return -1;
  return real_.make_temp_dir(parent, prefix, out);
}
int FakePlatform::make_temp_file(const std::string& dir, const std::string& prefix, std::string& out) {
  // Making a temporary file creates one, so it counts against fail_open, as make_temp_dir counts
  // against fail_make_dir.
  if (trip(fail_open)) return -1;
  return real_.make_temp_file(dir, prefix, out);
}
int FakePlatform::change_mode(const std::string& path, unsigned mode) {
  if (refuse_change()) return -1;
  return real_.change_mode(path, mode);
}
int FakePlatform::access_path(const std::string& path, int what) {
  // Only a check that asks for writing is refused; a read check on the same path gets the real
  // answer.
  if ((what & ACCESS_WRITE) && unwritable.count(path)) {
    real_.set_last_error(EACCES);
    return -1;
  }
  return real_.access_path(path, what);
}
std::int64_t FakePlatform::free_space(const std::string& path) {
  // -2 stands for "not faked", which leaves 0 and -1 free for a test to report.
  const std::int64_t faked = free_space_of ? free_space_of(path) : -2;
  return faked != -2 ? faked : real_.free_space(path);
}
std::string FakePlatform::current_dir() { return real_.current_dir(); }
int FakePlatform::sync_fs(const std::string& path) {
  if (trip(fail_sync)) return -1;
  return real_.sync_fs(path);
}

int FakePlatform::run_shell(const std::string& command, const std::string& dir) {
  shell_calls.push_back({command, dir});
  if (run_real) return real_.run_shell(command, dir);
  return answer ? answer(command, dir) : 0;
}

// Without run_real the command is answered here and now, and only its status waits to be
// collected. A negative status means that the child never started, so nothing is queued. Ids start
// at 1, which keeps them apart from the 0 that poll_child gives for "still busy".
long FakePlatform::start_shell(const std::string& command, const std::string& dir) {
  if (run_real) {
    // Recorded here because this path does not pass through run_shell, which records the other
    // one.
    shell_calls.push_back({command, dir});
    const long id = real_.start_shell(command, dir);
    if (id > 0) ++real_children_;
    return id;
  }
  const int status = run_shell(command, dir);
  if (status < 0) return -1;
  children_.push_back({next_child_, status});
  return next_child_++;
}

// Real children come first, by their count and not by run_real, so they are still collected if a
// test has since switched that off. Gives -1 when no child is left.
long FakePlatform::wait_child(int& status) {
  if (real_children_ > 0) {
    const long id = real_.wait_child(status);
    if (id > 0) --real_children_;
    return id;
  }
  if (children_.empty()) return -1;
  std::size_t pick = finish_order ? finish_order(children_.size()) : 0;
  // An index past the end picks the last child: 5 with two children becomes 1. The list is not
  // empty here, so the subtraction cannot wrap.
  if (pick >= children_.size()) pick = children_.size() - 1;
  const Child child = children_[pick];
  children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(pick));
  status = child.status;
  return child.id;
}

long FakePlatform::poll_child(int& status) {
  if (real_children_ > 0) {
    const long id = real_.poll_child(status);
    if (id > 0) --real_children_;
    return id;
  }
  // Checked before running_polls, so polling with no children uses up none of the busy answers.
  if (children_.empty()) return -1;
  if (running_polls > 0) {
    --running_polls;
    return 0;
  }
  return wait_child(status);
}

unsigned FakePlatform::cpu_count() { return cpus; }

namespace {
// Holds the work until someone waits for it. An empty work_ is the mark for done, and the
// destructor waits too, so the work runs once at the latest when the object goes away.
class DeferredWork : public BackgroundWork {
 public:
  explicit DeferredWork(const std::function<void()>& work) : work_(work) {}
  ~DeferredWork() override { wait(); }
  bool done() override { return !work_; }
  void wait() override {
    if (!work_) return;
    const std::function<void()> work = std::move(work_);
    // Cleared before the call, so a wait() made from inside the work returns at once instead of
    // running it again. A moved-from function is not sure to be empty, hence the assignment.
    work_ = nullptr;
    work();
  }

 private:
  std::function<void()> work_;
};
}  // namespace

std::unique_ptr<BackgroundWork> FakePlatform::run_in_background(const std::function<void()>& work) {
  if (defer_background) return std::make_unique<DeferredWork>(work);
  return Platform::run_in_background(work);
}

// A variable the test did not set is null even if the real environment has it. The pointer leads
// into the map and holds only until that entry is changed or removed.
const char* FakePlatform::get_env(const char* name) {
  const auto it = env.find(name);
  return it == env.end() ? nullptr : it->second.c_str();
}
void FakePlatform::install_break_handler(volatile std::sig_atomic_t*) {}
long FakePlatform::raise_fd_limit() { return fd_limit; }

std::time_t FakePlatform::now() { return clock; }
int FakePlatform::local_time(std::time_t t, std::tm& out) { return real_.local_time(t, out); }
std::time_t FakePlatform::make_local_time(std::tm& tm) { return real_.make_local_time(tm); }
void FakePlatform::sleep_ms(unsigned ms) {
  total_slept_ms += ms;
  // The clock keeps whole seconds: 1500 ms moves it by 1 and 500 ms not at all, while
  // total_slept_ms counts every millisecond.
  clock += ms / 1000;
  if (on_sleep) on_sleep(ms);
}

int FakePlatform::last_error() { return real_.last_error(); }
void FakePlatform::set_last_error(int code) { real_.set_last_error(code); }
std::string FakePlatform::error_text(int code) { return real_.error_text(code); }

}  // namespace tw
