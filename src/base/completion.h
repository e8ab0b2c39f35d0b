// The one-shot completion signal between a training run and its log capture task.
//
// The runner calls Complete() on every way out once the capture task has started. The
// capture task waits between its cycles with WaitBetweenCycles(); when the signal is given
// it takes it and returns. Hand-over rules:
//   - capture waiting between cycles: it takes the signal at once;
//   - a cycle in progress: Complete() blocks until the task is back between cycles and has
//     taken the signal (if a new period is due at that moment, one more cycle may run);
//   - capture task already ended (MarkEnded after a failed cycle): Complete() returns at once.
// So the runner never returns while a capture cycle runs and never blocks on an ended task.
// Thread-safe; Complete() may be called more than once (later calls return at once).
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace orvalo {

class CompletionSignal {
 public:
  explicit CompletionSignal(Clock& clock = RealClock()) : clock_(clock) {}
  CompletionSignal(const CompletionSignal&) = delete;
  CompletionSignal& operator=(const CompletionSignal&) = delete;

  // Runner side: gives (and closes) the signal, then waits for the hand-over.
  void Complete();

  // Capture side, between cycles: waits up to `period`; true when the signal was given
  // (the task must then return success), false when the next cycle is due.
  bool WaitBetweenCycles(Duration period);

  // Capture side: the task has ended on its own (a failed cycle); nobody will take the signal.
  void MarkEnded();

  bool Given() const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool given_ = false;
  bool taken_ = false;
  bool ended_ = false;
};

}  // namespace orvalo
