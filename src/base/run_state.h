// What one run of the program holds beyond its configuration: the open packets, the areas' state, the deletion
// queue, the duplicate ring and the like. Each layer defines its own part and keeps it here, so every run, and
// every test, starts from a fresh state and nothing of one run is left for the next.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace tw {

class RunState {
 public:
  RunState() = default;
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
  ~RunState();  // the parts go in the reverse order of their making

  // The part of type T (a layer's own default-constructible record), made on its first use in this run.
  template <typename T>
  T& part() {
    const std::size_t slot = slot_of<T>();
    if (slot >= parts_.size()) parts_.resize(slot + 1);
    if (!parts_[slot]) {
      parts_[slot] = std::make_unique<Holder<T>>();
      made_.push_back(slot);
    }
    return static_cast<Holder<T>*>(parts_[slot].get())->value;
  }

 private:
  struct Part {
    virtual ~Part() = default;
  };
  template <typename T>
  struct Holder final : Part {
    T value{};
  };
  static std::size_t next_slot();
  template <typename T>
  static std::size_t slot_of() {
    static const std::size_t slot = next_slot();
    return slot;
  }

  std::vector<std::unique_ptr<Part>> parts_;  // by slot
  std::vector<std::size_t> made_;             // slots in the order their parts were made
};

// The state of the current run: the innermost ScopedRunState's, else the program's own.
RunState& run_state();

// A fresh run state for as long as it lives (the driver's run, a test); the one before comes back afterwards.
class ScopedRunState {
 public:
  ScopedRunState();
  ~ScopedRunState();
  ScopedRunState(const ScopedRunState&) = delete;
  ScopedRunState& operator=(const ScopedRunState&) = delete;
  RunState& state() { return state_; }

 private:
  RunState state_;
  RunState* previous_;
};

}  // namespace tw
