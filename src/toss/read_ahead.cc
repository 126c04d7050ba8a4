#include "toss/read_ahead.h"

#include <new>

#include "base/node_addr.h"

namespace tw {
namespace {

// The reading thread. Touches nothing but os and work.
void read_files(Platform& os, InboundReadAhead::Work& work) {
  for (const std::string& path : work.paths) {
    if (work.stop.load(std::memory_order_relaxed)) return;
    os.warm_file(path, work.stop);  // a file gone or unreadable: the toss finds out for itself
  }
}

}  // namespace

InboundReadAhead::InboundReadAhead(const char* dir, const std::vector<DirEntry>& files) : dir_(dir), files_(files) {}

InboundReadAhead::~InboundReadAhead() {
  work_.stop = true;
  reading_.reset();
}

void InboundReadAhead::at(std::size_t i) {
  // What the toss passed no longer counts as ahead of it.
  for (; current_ < i; ++current_) {
    if (current_ + 1 < next_) ahead_ -= files_[current_ + 1].size;
  }
  // A read for every few small files would cost more than it saves: more is read once half is used up.
  if (ahead_ > READ_AHEAD_BYTES / 2 || (reading_ && !reading_->done())) return;
  reading_.reset();
  work_.paths.clear();
  if (next_ <= i) {
    next_ = i + 1;
    ahead_ = 0;
  }
  const auto take_next = [this] {
    work_.paths.push_back(path_join(dir_, files_[next_].name));
    ahead_ += files_[next_].size;
    ++next_;
  };
  try {
    while (next_ < files_.size() && ahead_ + files_[next_].size <= READ_AHEAD_BYTES) take_next();
    // A file bigger than the bound is read alone, once it is next.
    if (work_.paths.empty() && next_ == i + 1 && next_ < files_.size()) take_next();
  } catch (const std::bad_alloc&) {
    return;  // only a saving
  }
  if (work_.paths.empty()) return;
  Platform& os = platform();
  Work* work = &work_;
  reading_ = os.run_in_background([&os, work] { read_files(os, *work); });
}

}  // namespace tw
