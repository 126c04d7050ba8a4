// Reads the inbound files that the toss comes to next on a thread of their own, a little ahead of the toss.
// Writing a hub's packets fills the memory, and the system lets go of the pages of inbound files that were
// received long before; reading one back then waits behind everything the disk has to write, and the toss
// stops for it. Read ahead, the file is back while the toss works on the one before. Nothing is kept: the reads
// only bring the files into the system's cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "platform/platform.h"

namespace tw {

// What the files read ahead of the toss may hold together.
constexpr std::uint64_t READ_AHEAD_BYTES = 64u << 20;

class InboundReadAhead {
 public:
  // files: the inbound files of dir, in the order the toss takes them.
  InboundReadAhead(const char* dir, const std::vector<DirEntry>& files);
  ~InboundReadAhead();  // stops the reads and waits for them
  InboundReadAhead(const InboundReadAhead&) = delete;
  InboundReadAhead& operator=(const InboundReadAhead&) = delete;

  // The toss starts on files[i]. Once the reads started before are done and at most half of READ_AHEAD_BYTES
  // is read ahead of it, the files after those are read, up to READ_AHEAD_BYTES beyond it (a bigger one alone,
  // once it is next).
  void at(std::size_t i);

  struct Work {
    std::vector<std::string> paths;
    std::atomic<bool> stop{false};
  };

 private:
  std::string dir_;
  const std::vector<DirEntry>& files_;
  std::size_t next_ = 0;     // the first file not yet read ahead
  std::size_t current_ = 0;  // the file the toss is on
  std::uint64_t ahead_ = 0;  // what the files read ahead after current_ hold
  Work work_;
  std::unique_ptr<BackgroundWork> reading_;  // last: waited for before work_ goes
};

}  // namespace tw
