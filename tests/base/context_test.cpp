#include "base/context.h"

#include <gtest/gtest.h>
#include <malloc.h>

namespace orvalo {
namespace {

// Bytes the allocator has handed out and not yet taken back.
size_t HeapInUse() { return mallinfo2().uordblks; }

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

}  // namespace
}  // namespace orvalo
