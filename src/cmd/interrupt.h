// Interrupts of a training run: SIGINT and SIGTERM are taken by a watching thread instead of
// ending the process, so a run can stop cleanly (the log capture makes its last copy and the
// job set id is reported) and the command ends with status 130 (SIGINT) or 143 (SIGTERM).
//
// Start() blocks both signals in the calling thread; every thread started after it inherits
// the blocked mask, so it must be called before the command starts any thread. The watching
// thread waits for the signals with sigtimedwait and, on the first one:
//   - while "exit at once" is set (the preparation, before anything was submitted): writes a
//     line to the error stream and ends the process with 128 + signal, without clean-up;
//   - otherwise: records the signal and calls the cancel function (the run's context).
// A second signal always ends the process at once. Child processes that reset their signal
// mask (the git clones do) are not affected.
//
// Ownership: one owner; the destructor stops the watching thread and restores the mask.
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace orvalo {

// Payload of the error of an interrupted run: the exit status the command ends with.
struct Interrupted {
  int ExitStatus = 0;
};

// The exit status for a signal: 128 + its number.
[[nodiscard]] int InterruptExitStatus(int signo);

// "SIGINT" / "SIGTERM" / "signal N".
[[nodiscard]] std::string SignalName(int signo);

class InterruptWatch {
 public:
  [[nodiscard]] static Result<std::unique_ptr<InterruptWatch>> Start(std::function<void()> cancel);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // While true, a signal ends the process at once (the line `atOnceMessage` is written
  // first, on the error stream, then `beforeExit` is called with the signal).
  void SetExitAtOnce(bool atOnce, std::string atOnceMessage = {},
                     std::function<void(int signo)> beforeExit = {});

  // The signal taken so far, 0 when none.
  [[nodiscard]] int Signal() const { return signal_.load(); }

 private:
  explicit InterruptWatch(std::function<void()> cancel);
  void Watch();

  std::function<void()> cancel_;
  std::mutex mu_;
  bool exitAtOnce_ = false;
  std::string atOnceMessage_;
  std::function<void(int)> beforeExit_;
  std::atomic<int> signal_{0};
  std::atomic<bool> stop_{false};
  sigset_t oldMask_{};
  std::thread thread_;
};

}  // namespace orvalo
