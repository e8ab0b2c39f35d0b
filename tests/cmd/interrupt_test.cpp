#include "cmd/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/poll.h"

namespace orvalo {
namespace {

// 0 when a signal cancels once, is recorded and maps to its exit status, and the mask is
// restored afterwards; else the number of the failed check.
int CancelAndRecordChecks() {
  for (int signo : {SIGINT, SIGTERM}) {
    std::atomic<int> cancels{0};
    auto watch = InterruptWatch::Start([&] { ++cancels; });
    if (!watch) return 1;
    if ((*watch)->Signal() != 0) return 2;
    if (kill(getpid(), signo) != 0) return 3;
    if (!testing::PollUntil([&] { return cancels.load() == 1; })) return 4;
    if ((*watch)->Signal() != signo) return 5;
    if (InterruptExitStatus(signo) != (signo == SIGINT ? 130 : 143)) return 6;
  }
  sigset_t current;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) return 7;
  if (sigismember(&current, SIGINT) || sigismember(&current, SIGTERM)) return 8;
  return 0;
}

TEST(InterruptWatch, SignalCancelsOnceAndIsRecorded) {
  EXPECT_EXIT(_exit(CancelAndRecordChecks()), ::testing::ExitedWithCode(0),
              "interrupted \\(SIGINT\\)(.|\n)*interrupted \\(SIGTERM\\)");
}

TEST(InterruptWatch, ExitAtOnceEndsTheProcessWithTheStatus) {
  EXPECT_EXIT(
      {
        auto watch = InterruptWatch::Start([] {});
        if (!watch) _exit(1);
        (*watch)->SetExitAtOnce(true, "nothing was submitted");
        kill(getpid(), SIGTERM);
        // The watch ends the process; reaching the end of this wait is the failure.
        std::this_thread::sleep_for(std::chrono::seconds(60));
        _exit(0);
      },
      ::testing::ExitedWithCode(143), "interrupted \\(SIGTERM\\): nothing was submitted");
}

TEST(InterruptWatch, SecondSignalEndsTheProcess) {
  EXPECT_EXIT(
      {
        auto watch = InterruptWatch::Start([] {});
        if (!watch) _exit(1);
        kill(getpid(), SIGINT);
        // The second signal only once the first one was taken.
        if (!testing::PollUntil([&] { return (*watch)->Signal() != 0; },
                                std::chrono::seconds(30))) {
          _exit(2);
        }
        kill(getpid(), SIGINT);
        // The watch ends the process; reaching the end of this wait is the failure.
        std::this_thread::sleep_for(std::chrono::seconds(60));
        _exit(0);
      },
      ::testing::ExitedWithCode(130), "interrupted \\(SIGINT\\)");
}

}  // namespace
}  // namespace orvalo
