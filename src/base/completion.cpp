/*
 * Two threads meet over three one-way flags under one mutex; both share a condition variable, so
 * every wait rechecks its own predicate.
 */
#include "base/completion.h"

namespace orvalo {

void CompletionSignal::Complete() {
  std::unique_lock lock(mu_);
  given_ = true;
  cv_.notify_all();
  // Waiting releases mu_, which lets the other side set either flag.
  cv_.wait(lock, [this] { return taken_ || ended_; });
}

bool CompletionSignal::WaitBetweenCycles(Duration period) {
  std::unique_lock lock(mu_);
  bool given = clock_.WaitCondition(lock, cv_, period, [this] { return given_; });
  if (given) {
    taken_ = true;
    cv_.notify_all();
  }
  return given;
}

void CompletionSignal::MarkEnded() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

bool CompletionSignal::Given() const {
  std::lock_guard lock(mu_);
  return given_;
}

}  // namespace orvalo
