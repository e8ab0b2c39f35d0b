#include "base/completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvalo {
namespace {

TEST(CompletionSignal, WaitingTaskTakesSignalAtOnce) {
  CompletionSignal signal;  // real clock: the task would otherwise wait an hour
  std::atomic<bool> returned{false};
  std::thread task([&] {
    returned = signal.WaitBetweenCycles(std::chrono::hours(1));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  signal.Complete();
  task.join();
  EXPECT_TRUE(returned);
}

TEST(CompletionSignal, RunnerWaitsForCycleInProgress) {
  FakeClock clock;
  CompletionSignal signal(clock);
  std::atomic<bool> cycle_running{true};
  std::atomic<bool> completed{false};
  std::thread runner([&] {
    signal.Complete();
    completed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(completed) << "Complete() returned while a cycle was still running";
  cycle_running = false;
  EXPECT_TRUE(signal.WaitBetweenCycles(std::chrono::seconds(10)));
  runner.join();
  EXPECT_TRUE(completed);
}

TEST(CompletionSignal, EndedTaskDoesNotBlockRunner) {
  CompletionSignal signal;
  signal.MarkEnded();
  signal.Complete();  // must return at once
  signal.Complete();
  SUCCEED();
}

}  // namespace
}  // namespace orvalo
