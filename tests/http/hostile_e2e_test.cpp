// `orvalo server` as a real process against clients that try to take it down: connections
// reset before the server could accept them, a malformed pipelined request, chunked bodies
// near the request limit under the smallest body budget, and thousands of connections that
// stop halfway through a head or a body.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include "e2e/e2e_support.h"
#include "e2e/server_process.h"

namespace orvalo::testing::e2e {
namespace {

using namespace std::chrono_literals;

class HostileE2E : public RobustServerTest {
 protected:
  static void ExpectHealthy(BackgroundProcess& server, uint16_t port) {
    CallResult health = Call(port, "GET", "/health", "", 30000);
    EXPECT_EQ(health.status, 200) << health.error << "\n" << server.Err();
    EXPECT_EQ(health.body, R"({"code":200,"message":"success","data":{"status":"UP"}})");
  }
};

// Closes `fd` with a reset (SO_LINGER 0) instead of an orderly close.
void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

TEST_F(HostileE2E, ConnectionsResetBeforeTheyAreAcceptedNeverStopTheServer) {
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim) << sim.error().text();
  const uint16_t port = static_cast<uint16_t>(FreeLoopbackPort());
  // 256 descriptors: a cap of 128 connections.
  BackgroundProcess server = ServerUnderLimit(**sim, "256:256", port);
  ASSERT_NO_FATAL_FAILURE(WaitHealthy(server, port));

  // Rounds of connections opened at once and reset at once, most of them while they still
  // wait in the listen queue: many times the cap in all.
  size_t reset = 0;
  for (int round = 0; round < 50; round++) {
    std::vector<int> fds;
    for (int i = 0; i < 100; i++) {
      int fd = Connect(port);
      if (fd >= 0) fds.push_back(fd);
    }
    for (int fd : fds) Reset(fd);
    reset += fds.size();
  }
  EXPECT_GT(reset, 2500u);
  ExpectHealthy(server, port);
  for (int i = 0; i < 3; i++) EXPECT_EQ(Call(port, "GET", "/health", "", 10000).status, 200);
  EXPECT_LT(server.Wait(0ms), 0) << "the server ended\n" << server.Err();
}

TEST_F(HostileE2E, AMalformedPipelinedRequestIsAnsweredOrClosed) {
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim) << sim.error().text();
  ServerUnderTest server(**sim, root_ / "server");
  ASSERT_TRUE(server.ready()) << server.failure();
  const std::string request =
      "POST /api/v1/getTaskStatus HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}GET /\r\n\nGET /\r\n\r\n";
  for (int attempt = 0; attempt < 5; attempt++) {
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, request.data(), request.size()));
    bool closed = false;
    std::string reply = ReadAll(fd, 20s, &closed);
    ::close(fd);
    EXPECT_TRUE(closed || reply.starts_with("HTTP/1.1 ")) << reply.substr(0, 300);
  }
  EXPECT_LT(server.process().Wait(0ms), 0) << "the server ended\n" << server.process().Err();
  EXPECT_EQ(Call(server.port(), "GET", "/health", "", 10000).status, 200);
}

// Sends a chunked body of `size` bytes in chunks of 64 KiB to a route that reads bodies; the
// reply, or what came before the connection was cut.
std::string PostChunked(uint16_t port, size_t size) {
  int fd = Connect(port);
  if (fd < 0) return "connect failed";
  std::string head =
      "POST /api/v1/getTaskStatus HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  bool sent = SendAll(fd, head.data(), head.size());
  const std::string data(64 * 1024, 'x');
  for (size_t done = 0; sent && done < size; done += data.size()) {
    const size_t n = std::min(data.size(), size - done);
    char line[32];
    const int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
    sent = SendAll(fd, line, static_cast<size_t>(len)) && SendAll(fd, data.data(), n) &&
           SendAll(fd, "\r\n", 2);
  }
  if (sent) sent = SendAll(fd, "0\r\n\r\n", 5);
  std::string reply = ReadAll(fd, 60s);
  ::close(fd);
  return reply;
}

// Whether `reply` is the route's own answer to a body it was given whole (not a refusal of
// the body, nor a cut connection).
bool BodyTaken(const std::string& reply) {
  return reply.starts_with("HTTP/1.1 ") && !reply.starts_with("HTTP/1.1 503 ") &&
         !reply.starts_with("HTTP/1.1 413 ");
}

TEST_F(HostileE2E, ChunkedBodiesNearTheLimitFitTheSmallestBudget) {
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim) << sim.error().text();
  constexpr size_t kNearLimit = (8u << 20) - 4096;
  {
    // The smallest budget, one request's limit: one such body after another.
    ServerUnderTest server(**sim, root_ / "small", {{"ORVALO_BODY_BUDGET", "8388608"}});
    ASSERT_TRUE(server.ready()) << server.failure();
    for (size_t size : {kNearLimit, size_t{4500000}, kNearLimit, kNearLimit}) {
      SCOPED_TRACE(size);
      std::string reply = PostChunked(server.port(), size);
      EXPECT_TRUE(BodyTaken(reply)) << reply.substr(0, 300);
    }
  }
  {
    // The default budget holds eight of them: six at once.
    ServerUnderTest server(**sim, root_ / "default");
    ASSERT_TRUE(server.ready()) << server.failure();
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 6; i++) {
      replies.push_back(
          std::async(std::launch::async, [&] { return PostChunked(server.port(), kNearLimit); }));
    }
    for (auto& f : replies) {
      std::string reply = f.get();
      EXPECT_TRUE(BodyTaken(reply)) << reply.substr(0, 300);
    }
  }
}

TEST_F(HostileE2E, ConnectionsStoppedHalfwayThroughAHeadOrABodyDoNotStopHealth) {
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim) << sim.error().text();
  const uint16_t port = static_cast<uint16_t>(FreeLoopbackPort());
  BackgroundProcess server = ServerUnderLimit(**sim, "256:256", port);
  ASSERT_NO_FATAL_FAILURE(WaitHealthy(server, port));

  // Up to 2,000 connections (as many as this process may open): every other one sends the
  // first byte of a head, the others a head and the first byte of a large body.
  std::vector<int> held = OpenAndHold(port, [](size_t i) -> std::string {
    if (i % 2 == 0) return "G";
    return "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nx";
  });
  RecordProperty("held_connections", static_cast<int>(held.size()));
  EXPECT_GT(held.size(), 256u);

  // Every probe is answered while they are all held.
  for (int i = 0; i < 5; i++) ExpectHealthy(server, port);
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace orvalo::testing::e2e
