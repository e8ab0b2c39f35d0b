/*
 * Implements the steady clock used in real runs, a fake whose time moves only when told, and the
 * random source for jitter. The fake guards its time and its record of waits with its own mutex,
 * apart from the lock callers bring.
 */
#include "base/clock.h"

#include <random>
#include <thread>

namespace orvalo {
namespace {

class SystemClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool Sleep(const ContextPtr& ctx, Duration d) override {
    auto deadline = Now() + d;
    if (!ctx) {
      std::this_thread::sleep_until(deadline);
      return true;
    }
    return !ctx->WaitUntil(deadline);
  }
  bool WaitCondition(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                     const std::function<bool()>& pred) override {
    return cv.wait_for(lock, d, pred);
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

Clock::TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::Sleep(const ContextPtr& ctx, Duration d) {
  // A context that has already ended neither moves the time nor leaves a record.
  if (ctx && ctx->Done()) return false;
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  now_ += d;
  return true;
}

bool FakeClock::WaitCondition(std::unique_lock<std::mutex>& lock, std::condition_variable&,
                              Duration d, const std::function<bool()>& pred) {
  if (pred()) return true;
  {
    std::lock_guard own(mu_);
    sleeps_.push_back(d);
    now_ += d;
  }
  // The caller's lock is released for a real millisecond so other threads can change what `pred`
  // reads; it is held again for the final check.
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  lock.lock();
  return pred();
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

std::vector<Duration> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

int64_t RandomBelow(int64_t n) {
  if (n <= 0) return 0;
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  // Both bounds are inclusive, hence n - 1: for n = 1 the result is 0. The engine is shared, so
  // draws are serialised.
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

}  // namespace orvalo
