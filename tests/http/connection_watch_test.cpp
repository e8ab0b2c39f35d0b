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
  std::optional<int> LeastProgress() {
    std::optional<int> got;
    watch->CloseLeastProgress([&](int fd) { got = fd; });
    return got;
  }
  std::vector<int> HeadlessOver(size_t keep) {
    std::vector<int> fds;
    watch->CloseHeadlessOver(keep, [&](int fd) { fds.push_back(fd); });
    return fds;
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
  EXPECT_FALSE(LeastProgress().has_value());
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

TEST_F(ConnectionWatchTest, TheConnectionWithTheOldestProgressIsClosedFirstWhateverItsPhase) {
  auto fresh = watch->Add(10, t0);  // accepted at t0, nothing since
  auto idle = watch->Add(11, t0 - 20s);
  idle->MessageRead(t0 + 1s);  // idle since t0+1
  auto partialHead = watch->Add(12, t0 - 5s);
  partialHead->HeadStarted(t0 - 4s);  // one byte of a head at t0-4, nothing since
  auto partialBody = watch->Add(13, t0 - 9s);
  partialBody->HeadStarted(t0 - 9s);
  partialBody->BodyStarted(t0 - 8s);
  partialBody->Progress(t0 + 3s);  // body bytes until t0+3
  auto served = watch->Add(14, t0 - 60s);
  served->MessageRead(t0 - 59s);
  served->RequestStarted();  // being served: never closed at the cap

  EXPECT_EQ(LeastProgress(), 12);
  EXPECT_EQ(LeastProgress(), 10);
  EXPECT_EQ(LeastProgress(), 11);
  EXPECT_EQ(LeastProgress(), 13);
  EXPECT_EQ(LeastProgress(), std::nullopt);
  EXPECT_EQ(watch->Live(), 1u);
}

TEST_F(ConnectionWatchTest, ConnectionsWithoutAHeadAreHeldToTheirShare) {
  auto a = watch->Add(30, t0);
  auto b = watch->Add(31, t0 + 1s);
  b->HeadStarted(t0 + 2s);  // a partial head: still without one
  auto c = watch->Add(32, t0 + 3s);
  auto withHead = watch->Add(33, t0 - 10s);
  withHead->HeadStarted(t0 - 10s);
  withHead->BodyStarted(t0 - 9s);  // its head is complete: not counted
  auto served = watch->Add(34, t0 - 10s);
  served->RequestStarted();
  EXPECT_EQ(watch->Headless(), 3u);

  EXPECT_EQ(HeadlessOver(3), std::vector<int>{});
  EXPECT_EQ(HeadlessOver(1), (std::vector<int>{30, 31}));
  EXPECT_EQ(watch->Headless(), 1u);
  c->HeadStarted(t0 + 4s);
  c->BodyStarted(t0 + 5s);  // its head came: no longer counted
  EXPECT_EQ(watch->Headless(), 0u);
  EXPECT_EQ(watch->Live(), 3u);
}

TEST_F(ConnectionWatchTest, AClosedConnectionIsNeverReported) {
  auto a = watch->Add(20, t0);
  auto b = watch->Add(21, t0);
  a->Closed();
  b.reset();  // its end closes it too
  EXPECT_EQ(watch->Live(), 0u);
  EXPECT_EQ(Expired(t0 + 1h), std::vector<int>{});
  EXPECT_EQ(LeastProgress(), std::nullopt);
  a->HeadStarted(t0 + 2h);  // late notes of a closed connection change nothing
  a->RequestStarted();
  a->RequestDone(t0 + 2h);
  EXPECT_EQ(Expired(t0 + 3h), std::vector<int>{});
}

}  // namespace
}  // namespace orvalo
