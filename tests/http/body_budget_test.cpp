#include "http/body_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvalo {
namespace {

TEST(BodyBudgetTest, SharesTakeWhatFitsAndGiveItBackWhenTheyGo) {
  auto budget = std::make_shared<BodyBudget>(100);
  {
    BodyShare a(budget);
    BodyShare b(budget);
    EXPECT_TRUE(a.Grow(60));
    EXPECT_FALSE(b.Grow(41));  // does not fit: nothing taken
    EXPECT_EQ(budget->held(), 60u);
    EXPECT_TRUE(b.Grow(40));
    EXPECT_FALSE(b.Grow(1));
    EXPECT_EQ(budget->held(), 100u);
    b.Shrink(15);
    EXPECT_EQ(b.bytes(), 25u);
    EXPECT_EQ(budget->held(), 85u);
    BodyShare moved = std::move(a);  // the charge goes with the share
    EXPECT_EQ(a.bytes(), 0u);
    EXPECT_EQ(moved.bytes(), 60u);
    EXPECT_EQ(budget->held(), 85u);
  }
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_FALSE(BodyShare().Grow(1));  // without a budget nothing fits
  EXPECT_FALSE(BodyShare(budget).Grow(UINT64_MAX));
}

TEST(BodyBudgetTest, ManyThreadsNeverHoldMoreThanTheLimit) {
  auto budget = std::make_shared<BodyBudget>(1000);
  std::vector<std::thread> threads;
  std::atomic<uint64_t> highest{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        BodyShare share(budget);
        if (share.Grow(7)) {
          uint64_t held = budget->held();
          uint64_t seen = highest.load();
          while (held > seen && !highest.compare_exchange_weak(seen, held)) {
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(highest.load(), 1000u);
  EXPECT_EQ(budget->held(), 0u);
}

}  // namespace
}  // namespace orvalo
