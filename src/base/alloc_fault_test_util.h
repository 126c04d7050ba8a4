// For unit tests: memory that runs out on request. While a ScopedAllocFailure lives, every request for at least
// its number of bytes fails with std::bad_alloc, as it does when memory is exhausted; smaller requests (strings,
// list nodes) still succeed, so that a test can aim at the big allocations of an operation, such as a message's
// text chunks. The unit-test binary's operator new, in alloc_fault_test.cc, does it.
#pragma once

#include <cstddef>

namespace tw {

class ScopedAllocFailure {
 public:
  explicit ScopedAllocFailure(std::size_t bytes);
  ~ScopedAllocFailure();
  ScopedAllocFailure(const ScopedAllocFailure&) = delete;
  ScopedAllocFailure& operator=(const ScopedAllocFailure&) = delete;

 private:
  std::size_t previous_;
};

}  // namespace tw
