/*
 * Checks how a pool adds, reuses and ends threads, using latches and promises to hold jobs or
 * learn that they ran. Thread counts settle only some time after a job's last statement, so the
 * tests poll for them instead of reading them once.
 */
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/poll.h"

namespace orvalo {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, AJobStartsWhileEveryEarlierJobIsBlocked) {
  // The idle limit of an hour keeps threads from ending by age during the test, so only the
  // maximum of 4 idle threads can reduce their number.
  WorkerPool pool(1h, 4);
  std::latch release(1);
  std::atomic<int> started{0};
  for (int i = 0; i < 16; i++) {
    pool.Run([&] {
      started++;
      release.wait();
    });
  }
  // All 16 jobs now hold a thread each, so the next job can run only if the pool adds a
  // seventeenth.
  ASSERT_TRUE(testing::PollUntil([&] { return started == 16; }));
  std::promise<void> ran;
  pool.Run([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  release.count_down();
  EXPECT_TRUE(testing::PollUntil([&] { return pool.Threads() == 4 && pool.Idle() == 4; }))
      << "at most maxIdle threads stay; threads " << pool.Threads() << ", idle " << pool.Idle();
}

TEST(WorkerPool, AFinishedThreadTakesTheNextJob) {
  WorkerPool pool(1h, 4);
  std::promise<std::thread::id> first;
  pool.Run([&] { first.set_value(std::this_thread::get_id()); });
  auto firstID = first.get_future().get();
  // The promise is set before the thread turns idle. Without this wait the next job could arrive
  // too early and get a new thread.
  ASSERT_TRUE(testing::PollUntil([&] { return pool.Idle() == 1; }));
  for (int i = 0; i < 100; i++) {
    std::promise<std::thread::id> next;
    pool.Run([&] { next.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(next.get_future().get(), firstID);
    ASSERT_TRUE(testing::PollUntil([&] { return pool.Idle() == 1; }));
  }
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(WorkerPool, IdleThreadsEndAfterTheIdleLimit) {
  WorkerPool pool(20ms, 8);
  std::latch done(3);
  for (int i = 0; i < 3; i++) pool.Run([&] { done.count_down(); });
  done.wait();
  EXPECT_TRUE(testing::PollUntil([&] { return pool.Threads() == 0; }));
}

TEST(WorkerPool, AThrowingJobLeavesItsThreadUsable) {
  WorkerPool pool(1h, 4);
  pool.Run([] { throw std::runtime_error("job failed"); });
  ASSERT_TRUE(testing::PollUntil([&] { return pool.Idle() == 1; }));
  std::promise<void> ran;
  pool.Run([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(WorkerPool, JobsStillRunningWhenThePoolGoesFinishSafely) {
  // Declared outside the pool's scope, because the job still uses both after the pool is gone.
  std::latch release(1);
  std::promise<void> finished;
  {
    WorkerPool pool(1h, 4);
    pool.Run([&] {
      release.wait();
      finished.set_value();
    });
  }
  release.count_down();
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WorkerPool, ManyCallersAtOnceLoseNoJob) {
  WorkerPool pool(1h, 8);
  std::atomic<int> ran{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; t++) {
    callers.emplace_back([&] {
      for (int i = 0; i < 500; i++) pool.Run([&] { ran++; });
    });
  }
  for (auto& c : callers) c.join();
  // Four callers with 500 jobs each make 2000.
  EXPECT_TRUE(testing::PollUntil([&] { return ran == 2000; })) << ran;
  EXPECT_TRUE(testing::PollUntil([&] { return pool.Threads() <= 8; })) << pool.Threads();
}

}  // namespace
}  // namespace orvalo
