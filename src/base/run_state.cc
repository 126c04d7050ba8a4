/*
 * Keeps a stack of run states, linked through each scope's saved predecessor, above one
 * program-wide fallback.
 */
#include "base/run_state.h"

namespace tw {
namespace {

RunState& program_state() {
  static RunState state;
  return state;
}

RunState* g_current = nullptr;

}  // namespace

// Slot numbers are shared by all runs, so only made_ knows this run's order.
RunState::~RunState() {
  for (auto slot = made_.rbegin(); slot != made_.rend(); ++slot) parts_[*slot].reset();
}

std::size_t RunState::next_slot() {
  static std::size_t count = 0;
  return count++;
}

RunState& run_state() { return g_current ? *g_current : program_state(); }

ScopedRunState::ScopedRunState() : previous_(g_current) { g_current = &state_; }

ScopedRunState::~ScopedRunState() { g_current = previous_; }

}  // namespace tw
