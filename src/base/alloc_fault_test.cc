// The unit tests' global operator new: the system's allocator, failing large requests while a test asks it to.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/alloc_fault_test_util.h"

namespace {

std::atomic<std::size_t> g_fail_from{0};  // 0: nothing fails

// The limit itself already fails: with 4096 set, a request for 4096 bytes gets null and one for
// 4095 does not.
void* allocate(std::size_t n) {
  const std::size_t limit = g_fail_from.load(std::memory_order_relaxed);
  if (limit != 0 && n >= limit) return nullptr;
  // malloc(0) may return null, which the callers would take for a failure.
  return std::malloc(n != 0 ? n : 1);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
// Memory comes from malloc in all the forms above, so each form of delete has to hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tw {

// Keeps the limit it replaces, so nested objects work as long as they end in reverse order. The
// limit holds for all threads.
ScopedAllocFailure::ScopedAllocFailure(std::size_t bytes) : previous_(g_fail_from.exchange(bytes)) {}
ScopedAllocFailure::~ScopedAllocFailure() { g_fail_from.store(previous_); }

namespace {

TEST(ScopedAllocFailure, FailsLargeRequestsOnlyAndOnlyWhileItLives) {
  {
    ScopedAllocFailure fail(4096);
    EXPECT_THROW(std::make_unique<char[]>(4096), std::bad_alloc);
    EXPECT_EQ(nullptr, new (std::nothrow) char[8192]);
    EXPECT_NE(nullptr, std::make_unique<char[]>(4095));
  }
  // The same size that failed above succeeds once the destructor has put back 0.
  EXPECT_NE(nullptr, std::make_unique<char[]>(8192));
}

}  // namespace
}  // namespace tw
