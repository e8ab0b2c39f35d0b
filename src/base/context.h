// Cancellation contexts: a background context that never ends, and derived contexts that
// end when cancelled or when their parent ends. Waiting code asks `Done()` or waits on
// the context through a Clock (base/clock.h), so a cancellation wakes a sleeper at once.
//
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace orvalo {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// The error of a cancelled context.
inline const Error& ContextCanceled() {
  static const Error e("context canceled");
  return e;
}

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that is never cancelled.
  static ContextPtr Background();
  // A child of `parent` and the function that cancels it (idempotent, safe to call from
  // any thread, also after the child is gone).
  static std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr& parent);

  bool Done() const;
  // The reason the context ended; empty text while it runs.
  Error Err() const;

  // Waits until the context ends or `deadline` passes on the steady clock; true when the
  // context ended. Used by the real clock; fake clocks never block.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  void Cancel();

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::weak_ptr<Context>> children_;
};

}  // namespace orvalo
