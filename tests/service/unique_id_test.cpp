#include "service/preparation/unique_id.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvalo {
namespace {

constexpr uint64_t kIdValues = 218340105584896ull;  // 62^8

bool WellFormed(const std::string& id) {
  return id.size() == 8 && id.find_first_not_of(kBase62Alphabet) == std::string::npos;
}

// A source that hands out `words` in order, then fails the test.
std::function<uint64_t()> Scripted(std::vector<uint64_t> words) {
  auto next = std::make_shared<size_t>(0);
  return [words = std::move(words), next]() -> uint64_t {
    if (*next < words.size()) return words[(*next)++];
    ADD_FAILURE() << "the generator asked for more than the " << words.size() << " words given";
    return 0;
  };
}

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

TEST(UniqueID, EightDigitsOfTheDrawnValueWithLeadingZeros) {
  UniqueIDGenerator gen(Scripted({0, 61, kIdValues - 1, kIdValues + 62, 3 * kIdValues + 238328}));
  EXPECT_EQ(gen.Next(), "00000000");
  EXPECT_EQ(gen.Next(), "0000000z");
  EXPECT_EQ(gen.Next(), "zzzzzzzz");
  EXPECT_EQ(gen.Next(), "00000010");  // words are reduced modulo 62^8
  EXPECT_EQ(gen.Next(), "00001000");
}

TEST(UniqueID, WordsThatWouldBiasTheReductionAreDrawnAgain) {
  // The top few words of the 64-bit range do not fill a whole block of 62^8 values; taking
  // them would favour the low ids, so they are refused.
  UniqueIDGenerator gen(Scripted({UINT64_MAX, UINT64_MAX - 5, 7}));
  EXPECT_EQ(gen.Next(), "00000007");
}

TEST(UniqueID, ARepeatedValueIsDrawnAgain) {
  // 5 and 5 + 62^8 stand for the same id.
  UniqueIDGenerator gen(Scripted({5, 5, 5 + kIdValues, 5, 9, 9, 5, 12}));
  EXPECT_EQ(gen.Next(), "00000005");
  EXPECT_EQ(gen.Next(), "00000009");
  EXPECT_EQ(gen.Next(), "0000000C");
}

TEST(UniqueID, ProcessWideIdsAreWellFormedAndSpreadOverTheAlphabet) {
  // With uniform values each of the 62 leading digits turns up about 160 times in 10,000
  // ids; ids derived from a clock would share their leading digits.
  std::set<char> leading;
  std::set<std::string> ids;
  for (int i = 0; i < 10000; ++i) {
    std::string id = GenerateUniqueID();
    ASSERT_TRUE(WellFormed(id)) << id;
    leading.insert(id[0]);
    ids.insert(id);
  }
  EXPECT_EQ(leading.size(), kBase62Alphabet.size());
  EXPECT_EQ(ids.size(), 10000u);
}

TEST(UniqueID, ConcurrentDrawsAreAllDistinct) {
  // Threads drawing from a narrow source, where most draws repeat an earlier value, and from
  // the process-wide generator: no id may come out twice.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4000;
  std::mt19937_64 engine(42);
  UniqueIDGenerator narrow([&engine] { return engine() % 40000; });  // called under its lock
  std::vector<std::vector<std::string>> drawn(kThreads * 2);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        drawn[t].push_back(narrow.Next());
        drawn[kThreads + t].push_back(GenerateUniqueID());
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  std::set<std::string> narrow_ids;
  std::set<std::string> real_ids;
  for (int t = 0; t < kThreads; ++t) {
    narrow_ids.insert(drawn[t].begin(), drawn[t].end());
    real_ids.insert(drawn[kThreads + t].begin(), drawn[kThreads + t].end());
  }
  EXPECT_EQ(narrow_ids.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(real_ids.size(), size_t{kThreads * kPerThread});
}

// Writes all of `data` to `fd`; false on an error.
}  // namespace
}  // namespace orvalo
