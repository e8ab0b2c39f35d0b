#include "base/completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/poll.h"

namespace orvalo {
namespace {

using namespace std::chrono_literals;

// The real clock, telling when a wait for the signal has begun (the signal's lock is held
// then, so a Complete() called after that point finds the task waiting).
class WaitObservingClock : public Clock {
 public:
  TimePoint Now() override { return RealClock().Now(); }
  bool Sleep(const ContextPtr& ctx, Duration d) override { return RealClock().Sleep(ctx, d); }
  bool WaitCondition(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                     const std::function<bool()>& pred) override {
    waits_++;
    return RealClock().WaitCondition(lock, cv, d, pred);
  }
  int waits() const { return waits_.load(); }

 private:
  std::atomic<int> waits_{0};
};

TEST(CompletionSignal, WaitingTaskTakesSignalAtOnce) {
  WaitObservingClock clock;
  CompletionSignal signal(clock);
  std::atomic<int> result{-1};  // -1 while the task waits, else whether it took the signal
  // The period is long against the test's own wait, short enough that a task that misses
  // the signal ends the test with a failure rather than a hang.
  std::thread task([&] { result = signal.WaitBetweenCycles(30s) ? 1 : 0; });
  EXPECT_TRUE(testing::PollUntil([&] { return clock.waits() == 1; }));
  std::atomic<bool> completed{false};
  std::thread runner([&] {
    signal.Complete();
    completed = true;
  });
  EXPECT_TRUE(testing::PollUntil([&] { return result.load() != -1; }))
      << "the waiting task did not take the signal";
  task.join();
  EXPECT_EQ(result.load(), 1);
  if (result.load() != 1) signal.MarkEnded();  // so that the runner is not held for ever
  runner.join();
  EXPECT_TRUE(completed);
}

TEST(CompletionSignal, RunnerWaitsForCycleInProgress) {
  FakeClock clock;
  CompletionSignal signal(clock);
  std::atomic<bool> completed{false};
  std::thread runner([&] {
    signal.Complete();
    completed = true;
  });
  // Once the signal is given the runner is inside Complete(), which may return only after
  // the task has taken the signal (or ended).
  EXPECT_TRUE(testing::PollUntil([&] { return signal.Given(); }));
  EXPECT_FALSE(completed) << "Complete() returned while a cycle was still running";
  // The cycle ends: the task is back between cycles and takes the signal.
  EXPECT_TRUE(signal.WaitBetweenCycles(std::chrono::seconds(10)));
  runner.join();
  EXPECT_TRUE(completed);
}

TEST(CompletionSignal, EndedTaskDoesNotBlockRunner) {
  CompletionSignal signal;
  signal.MarkEnded();
  std::atomic<int> returned{0};
  std::thread runner([&] {
    signal.Complete();
    returned++;
    signal.Complete();  // a second call returns at once too
    returned++;
  });
  const bool done = testing::PollUntil([&] { return returned.load() == 2; });
  EXPECT_TRUE(done) << "Complete() blocked on a task that had ended";
  if (!done) {
    // Let a blocked runner go so that the failure does not become a hang.
    std::thread taker([&] { (void)signal.WaitBetweenCycles(Duration(0)); });
    taker.join();
  }
  runner.join();
  EXPECT_TRUE(signal.Given());
}

}  // namespace
}  // namespace orvalo
