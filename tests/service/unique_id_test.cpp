#include "service/preparation/unique_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace orvalo {
namespace {

TEST(EncodeBase62, Digits) {
  struct Case {
    uint64_t n;
    std::string want;
  } cases[] = {
      {0, "0"},  {9, "9"},   {10, "A"},           {35, "Z"},        {36, "a"},
      {61, "z"}, {62, "10"}, {62 * 62 - 1, "zz"}, {238328, "1000"}, {UINT64_MAX, "LygHa16AHYF"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeBase62(c.n), c.want) << c.n;
}

TEST(UniqueID, LeadingEightDigitsOfTheTime) {
  // 2024-01-01T00:00:00Z in nanoseconds has 11 base-62 digits; the id is the first 8.
  const uint64_t t = 1704067200000000000ull;
  UniqueIDGenerator gen([t] { return t; });
  const std::string full = encodeBase62(t);
  ASSERT_EQ(full.size(), 11u);
  EXPECT_EQ(gen.Next(), full.substr(0, 8));
}

TEST(UniqueID, IdsFollowTheClockInByteOrder) {
  uint64_t now = 1704067200000000000ull;
  UniqueIDGenerator gen([&now] { return now; });
  std::string prev = gen.Next();
  for (uint64_t step : {238328ull, 1000000ull, 3600000000000ull, 86400000000000000ull}) {
    now += step;
    std::string id = gen.Next();
    EXPECT_EQ(id, encodeBase62(now).substr(0, 8));
    EXPECT_LT(prev, id);
    prev = id;
  }
}

TEST(UniqueID, SameInstantNeverRepeatsAndClockStepBackStillIncreases) {
  uint64_t now = 1704067200000000000ull;
  UniqueIDGenerator gen([&now] { return now; });
  std::string a = gen.Next();
  std::string b = gen.Next();  // same instant
  now -= 1000000000ull;        // the wall clock steps back a second
  std::string c = gen.Next();
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  for (const auto& id : {a, b, c}) {
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of(kBase62Alphabet), std::string::npos);
  }
}

TEST(UniqueID, ConcurrentDrawsAreAllDistinct) {
  // Many threads drawing at a frozen instant, and the process-wide generator on the real
  // clock: no id may come out twice.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  UniqueIDGenerator frozen([] { return 1704067200000000000ull; });
  std::vector<std::vector<std::string>> drawn(kThreads * 2);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        drawn[t].push_back(frozen.Next());
        drawn[kThreads + t].push_back(GenerateUniqueID());
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  std::set<std::string> frozen_ids;
  std::set<std::string> real_ids;
  for (int t = 0; t < kThreads; ++t) {
    frozen_ids.insert(drawn[t].begin(), drawn[t].end());
    real_ids.insert(drawn[kThreads + t].begin(), drawn[kThreads + t].end());
    // Each thread sees its own draws strictly increasing.
    EXPECT_TRUE(std::is_sorted(drawn[t].begin(), drawn[t].end()));
    EXPECT_EQ(std::adjacent_find(drawn[t].begin(), drawn[t].end()), drawn[t].end());
  }
  EXPECT_EQ(frozen_ids.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(real_ids.size(), size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace orvalo
