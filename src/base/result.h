// What an operation on a messagebase, a packet or an inbound file came to: done, or why not. The caller decides
// from the reason (a damaged area's mail goes to the BAD area, a failing disk stops the job) without asking
// the module afterwards.
#pragma once

namespace tw {

enum class Outcome {
  OK,
  REFUSED,        // the input or the request was not acceptable; nothing was changed
  DAMAGED,        // the files cannot be trusted (a damaged header, a torn record)
  LOCKED,         // another program holds the files
  IO_ERROR,       // reading or writing failed
  OUT_OF_MEMORY,  // the out-of-memory flag is set too
  STOPPED,        // the work must stop: the user broke off, a handler said so, or a failure set the run's flags
};

struct [[nodiscard]] Result {
  Outcome outcome = Outcome::OK;
  int error = 0;  // the operating system's code, where there is one

  bool ok() const { return outcome == Outcome::OK; }
};

inline constexpr Result RESULT_OK{};

inline Result failure(Outcome outcome, int error = 0) { return Result{outcome, error}; }

}  // namespace tw
