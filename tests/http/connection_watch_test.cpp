#include "http/connection_watch.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvalo {
namespace {

using namespace std::chrono_literals;
using TimePoint = ConnectionWatch::TimePoint;

class ConnectionWatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<ConnectionWatch> watch =
      ConnectionWatch::New({.header = 10s, .body = 60s, .idle = 30s});
  TimePoint t0 = TimePoint(std::chrono::hours(1));

  std::vector<int> Expired(TimePoint now) {
    std::vector<int> fds;
    watch->CloseExpired(now, [&](int fd) { fds.push_back(fd); });
    std::sort(fds.begin(), fds.end());
    return fds;
  }
  std::optional<int> OldestIdle() {
    std::optional<int> got;
    watch->CloseOldestIdle([&](int fd) { got = fd; });
    return got;
  }
};

TEST_F(ConnectionWatchTest, EachPhaseHasItsDeadline) {
  auto fresh = watch->Add(3, t0);  // sends nothing: the head is due 10 s after the accept
  auto slowHead = watch->Add(4, t0);
  slowHead->HeadStarted(t0 + 9s);  // still due 10 s after the accept
  auto slowBody = watch->Add(5, t0);
  slowBody->HeadStarted(t0 + 1s);
  slowBody->BodyStarted(t0 + 2s);  // the body is due 60 s after the head
  auto kept = watch->Add(6, t0);
  kept->HeadStarted(t0);
  kept->MessageRead(t0 + 1s);
  kept->RequestStarted();
  kept->RequestDone(t0 + 5s);  // idle from the reply on: 30 s
  EXPECT_EQ(watch->Live(), 4u);

  EXPECT_EQ(Expired(t0 + 9s), std::vector<int>{});
  EXPECT_EQ(Expired(t0 + 10s), (std::vector<int>{3, 4}));
  EXPECT_EQ(Expired(t0 + 34s), std::vector<int>{});
  EXPECT_EQ(Expired(t0 + 35s), std::vector<int>{6});
  EXPECT_EQ(Expired(t0 + 61s), std::vector<int>{});
  EXPECT_EQ(Expired(t0 + 62s), std::vector<int>{5});
  EXPECT_EQ(Expired(t0 + 1000s), std::vector<int>{});  // each is reported once
  EXPECT_EQ(watch->Live(), 0u);
}

TEST_F(ConnectionWatchTest, ARequestBeingServedIsNeverCutAndItsPhaseStartsAfresh) {
  auto c = watch->Add(7, t0);
  c->HeadStarted(t0);
  c->MessageRead(t0);
  c->RequestStarted();
  // A second request arrives on the same connection while the first is served (pipelining).
  c->HeadStarted(t0 + 1s);
  c->BodyStarted(t0 + 2s);
  EXPECT_EQ(Expired(t0 + 10h), std::vector<int>{});
  EXPECT_FALSE(OldestIdle().has_value());
  c->RequestDone(t0 + 10h);
  // The body being read gets its whole deadline from the reply on.
  EXPECT_EQ(Expired(t0 + 10h + 59s), std::vector<int>{});
  EXPECT_EQ(Expired(t0 + 10h + 60s), std::vector<int>{7});
}

TEST_F(ConnectionWatchTest, OverlappingRequestsEndTheServingWithTheLast) {
  auto c = watch->Add(8, t0);
  c->MessageRead(t0);
  c->RequestStarted();
  c->RequestStarted();
  c->RequestDone(t0 + 1s);
  EXPECT_EQ(Expired(t0 + 1h), std::vector<int>{});
  c->RequestDone(t0 + 1h);
  c->RequestDone(t0 + 1h);  // one too many: no effect
  EXPECT_EQ(Expired(t0 + 1h + 30s), std::vector<int>{8});
}

TEST_F(ConnectionWatchTest, TheConnectionIdleTheLongestIsClosedFirst) {
  auto a = watch->Add(10, t0);       // fresh since t0
  auto b = watch->Add(11, t0 + 1s);  // fresh since t0+1
  auto busy = watch->Add(12, t0 - 5s);
  busy->HeadStarted(t0 - 5s);  // reading a head: not idle
  auto kept = watch->Add(13, t0 - 9s);
  kept->MessageRead(t0 - 8s);
  kept->RequestStarted();  // served: not idle
  auto old = watch->Add(14, t0 - 20s);
  old->MessageRead(t0 - 2s);  // idle since t0-2

  EXPECT_EQ(OldestIdle(), 14);
  EXPECT_EQ(OldestIdle(), 10);
  EXPECT_EQ(OldestIdle(), 11);
  EXPECT_EQ(OldestIdle(), std::nullopt);
  EXPECT_EQ(watch->Live(), 2u);
}

TEST_F(ConnectionWatchTest, AClosedConnectionIsNeverReported) {
  auto a = watch->Add(20, t0);
  auto b = watch->Add(21, t0);
  a->Closed();
  b.reset();  // its end closes it too
  EXPECT_EQ(watch->Live(), 0u);
  EXPECT_EQ(Expired(t0 + 1h), std::vector<int>{});
  EXPECT_EQ(OldestIdle(), std::nullopt);
  a->HeadStarted(t0 + 2h);  // late notes of a closed connection change nothing
  a->RequestStarted();
  a->RequestDone(t0 + 2h);
  EXPECT_EQ(Expired(t0 + 3h), std::vector<int>{});
}

}  // namespace
}  // namespace orvalo
