// Time behind a seam: every wait of the program goes through a Clock, so back-off, the
// result-detail limit and the log period are tested in milliseconds with a FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/duration.h"

namespace orvalo {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Monotonic time.
  virtual TimePoint Now() = 0;
  // Waits `d` or until `ctx` ends (a null ctx waits the full time); false when the
  // context ended first.
  virtual bool Sleep(const ContextPtr& ctx, Duration d) = 0;
  // Waits up to `d` on `cv` (with `lock` held on entry and exit) until `pred` holds;
  // returns pred(). A fake clock lets the time pass at once and gives other threads a
  // moment to run.
  virtual bool WaitCondition(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             Duration d, const std::function<bool()>& pred) = 0;
};

// The process's real clock.
Clock& RealClock();

// A clock for tests: time moves only by Sleep (which returns at once after adding the
// wait to the current time) or Advance. Every Sleep is recorded. Thread-safe.
class FakeClock : public Clock {
 public:
  TimePoint Now() override;
  bool Sleep(const ContextPtr& ctx, Duration d) override;
  bool WaitCondition(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                     const std::function<bool()>& pred) override;
  void Advance(Duration d);
  std::vector<Duration> Sleeps() const;

 private:
  mutable std::mutex mu_;
  TimePoint now_{};
  std::vector<Duration> sleeps_;
};

// Uniform random nanoseconds in [0, n) for jitter; n <= 0 gives 0. Seeded unpredictably
// once per process; thread-safe.
int64_t RandomBelow(int64_t n);

}  // namespace orvalo
