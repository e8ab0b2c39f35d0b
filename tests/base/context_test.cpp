#include "base/context.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/poll.h"

namespace orvalo {
namespace {

// Bytes the allocator has handed out and not yet taken back. Under AddressSanitizer the
// sanitizer's own allocator serves every allocation, and only it can say.
#if defined(__SANITIZE_ADDRESS__)
// Part of the sanitizer's runtime interface (declared here: its header is not installed
// with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
size_t HeapInUse() { return __sanitizer_get_current_allocated_bytes(); }
#else
size_t HeapInUse() { return mallinfo2().uordblks; }
#endif

TEST(ContextTest, ChildrenThatEndedLeaveNothingBehindInTheirParent) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  const ContextPtr parents[] = {Context::Background(), parent};
  for (const ContextPtr& p : parents) {
    // A warm-up, then many more short-lived children: memory in use must not grow with
    // their number (each left behind would cost well over 100 bytes).
    for (int i = 0; i < 1000; i++) (void)Context::WithCancel(p);
    const size_t before = HeapInUse();
    for (int i = 0; i < 200000; i++) {
      auto [child, cancel] = Context::WithCancel(p);
      if (i % 2 == 0) cancel();
    }
    const size_t after = HeapInUse();
    EXPECT_LT(after, before + (256u << 10))
        << "heap in use grew from " << before << " to " << after << " bytes";
  }
}

TEST(ContextTest, CancellingAParentStillEndsItsLiveChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  std::vector<ContextPtr> kept;
  for (int i = 0; i < 100; i++) {
    auto [child, c] = Context::WithCancel(parent);
    if (i % 3 == 0) kept.push_back(child);
  }
  auto [grandchild, c2] = Context::WithCancel(kept[0]);
  cancel();
  for (const auto& child : kept) EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err().text(), "context canceled");
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(ContextTest, CancellationReachesEveryDescendantAndOnlyThem) {
  auto [root, cancelRoot] = Context::WithCancel(Context::Background());
  auto [a, cancelA] = Context::WithCancel(root);
  auto [b, cancelB] = Context::WithCancel(root);
  auto [a1, cancelA1] = Context::WithCancel(a);
  // A sleeper on the grandchild is woken by a cancellation two levels up. Its deadline is
  // far off, and near enough that a missed wake-up fails the test instead of hanging it.
  std::atomic<int> woke{-1};
  std::thread sleeper([&, a1 = a1] {
    woke = a1->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(60)) ? 1 : 0;
  });
  cancelA();
  EXPECT_TRUE(testing::PollUntil([&] { return woke.load() != -1; }));
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_TRUE(a->Done());
  EXPECT_TRUE(a1->Done());
  EXPECT_EQ(a1->Err().text(), "context canceled");
  // Not upwards, not sideways.
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(b->Done());
  EXPECT_EQ(b->Err().text(), "");
  // A child made of an ended context is born ended.
  auto [late, cancelLate] = Context::WithCancel(a);
  EXPECT_TRUE(late->Done());
  cancelRoot();
  EXPECT_TRUE(b->Done());
}

TEST(ContextTest, ChildrenMadeWhileTheParentIsCancelledAllEnd) {
  auto [root, cancelRoot] = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::vector<ContextPtr> made;
  std::atomic<bool> go{false};
  std::vector<std::thread> makers;
  for (int t = 0; t < 4; t++) {
    makers.emplace_back([&, root = root] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 2000; i++) {
        auto [child, cancel] = Context::WithCancel(root);
        auto [grandchild, cancel2] = Context::WithCancel(child);
        std::lock_guard lock(mu);
        made.push_back(child);
        made.push_back(grandchild);
      }
    });
  }
  go = true;
  cancelRoot();
  for (auto& m : makers) m.join();
  ASSERT_EQ(made.size(), 4u * 2000u * 2u);
  for (const auto& c : made) ASSERT_TRUE(c->Done());
}

}  // namespace
}  // namespace orvalo
