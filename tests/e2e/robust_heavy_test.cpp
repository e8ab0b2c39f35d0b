// `orvalo server` taking large bodies, as a real process against the simulator: more bodies
// at once than the body budget holds, and bodies above the limit (announced by their length
// or chunked), measured by the server's own memory figures.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "e2e/server_process.h"
#include "http/raw_connection.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing::e2e {
namespace {

using testing::RawConnection;
using namespace std::chrono_literals;

class RobustE2E : public RobustServerTest {};

TEST_F(RobustE2E, BodiesHeldAtOnceStayWithinTheBudget) {
  constexpr const char* kToken = "tok-robust-7e20";
  constexpr size_t kLength = 8000001;
  constexpr size_t kBudget = 64u << 20;
  constexpr size_t kCallers = 64;
  constexpr size_t kHeld = kBudget / kLength;  // 8 bodies fit
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim) << sim.error().text();
  ServerUnderTest server(**sim, root_ / "server", {{"ORVALO_SERVER_TOKEN", kToken}});
  ASSERT_TRUE(server.ready()) << server.failure();
  pid_t pid = ServerPid(server.port());
  ASSERT_GT(pid, 0);
  const std::string head =
      "POST /api/v1/getTaskStatus HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer " +
      std::string(kToken) + "\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n";

  const int64_t before = StatusKiB(pid, "VmHWM");
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (size_t i = 0; i < kCallers; i++) {
    conns.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(conns.back()->ok());
    ASSERT_TRUE(conns.back()->Send(head));
  }
  // Those whose body does not fit are answered at once, without sending it.
  auto answered = [&] {
    size_t n = 0;
    for (auto& c : conns) {
      (void)c->Drain();
      n += c->pending().find("\r\n\r\n") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(PollUntil([&] { return answered() == kCallers - kHeld; }, 60s, 20ms))
      << answered() << " answered";
  std::vector<RawConnection*> held;
  for (auto& c : conns) {
    if (c->pending().empty()) {
      held.push_back(c.get());
      continue;
    }
    std::optional<RawReply> busy = c->ReadReply(20s);
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->Header("Retry-After"), "5");
    EXPECT_NE(busy->body.find(R"({"code":503,"message":"服务繁忙：)"), std::string::npos)
        << busy->body;
    EXPECT_TRUE(c->WaitClosed(30s));
  }
  ASSERT_EQ(held.size(), kHeld);

  // The held ones send all but one byte of their bodies.
  const std::string body(kLength - 1, ' ');
  RunInParallel(held.size(), held.size(), [&](size_t i) { EXPECT_TRUE(held[i]->Send(body)); });
  // With their last byte they are served (the server has held every byte by then).
  for (RawConnection* c : held) {
    ASSERT_TRUE(c->Send(" "));
    std::optional<RawReply> reply = c->ReadReply(30s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"code":400,"message":"请求参数错误: EOF","data":null})");
  }
  const int64_t peak = StatusKiB(pid, "VmHWM");
  RecordProperty("peak_rss_growth_kib", static_cast<int>(peak - before));
  std::cout << kHeld << " bodies of " << kLength << " bytes held, " << (kCallers - kHeld)
            << " refused: peak RSS " << before << " -> " << peak << " KiB\n";
  EXPECT_LT(peak - before, static_cast<int64_t>(kBudget / 1024 + 16 * 1024));

  // What they held is free again: a whole request is served (503 until the last charge
  // has gone back).
  std::optional<RawReply> again;
  ASSERT_TRUE(PollUntil(
      [&] {
        RawConnection next(server.port());
        (void)next.Send(head + body + " ");
        again = next.ReadReply(30s);
        return again.has_value() && again->status == 200;
      },
      60s, 20ms));
}

TEST_F(RobustE2E, BodiesAboveTheLimitGet413AndAreNeverHeld) {
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim) << sim.error().text();
  ServerUnderTest server(**sim, root_ / "server");
  ASSERT_TRUE(server.ready()) << server.failure();
  pid_t pid = ServerPid(server.port());
  ASSERT_GT(pid, 0);
  const int64_t before = StatusKiB(pid, "VmHWM");

  // Eight 60 MiB bodies at once, each announced by its Content-Length.
  constexpr size_t kBody = 60u << 20;
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 8; i++) {
    replies.push_back(std::async(std::launch::async, [&] {
      int fd = Connect(server.port());
      if (fd < 0) return std::string("connect failed");
      std::string head =
          "POST /api/v1/uploadCode HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Content-Type: application/json\r\nContent-Length: " +
          std::to_string(kBody) + "\r\n\r\n";
      std::string chunk(1u << 20, 'x');
      bool sent = SendAll(fd, head.data(), head.size());
      for (size_t done = 0; sent && done < kBody; done += chunk.size()) {
        sent = SendAll(fd, chunk.data(), chunk.size());
      }
      std::string reply = ReadAll(fd, 60s);
      ::close(fd);
      return reply;
    }));
  }
  const std::string envelope =
      "{\"code\":413,\"message\":\"http: request body too large (62914560 bytes, limit "
      "8388608 bytes)\",\"data\":null}";
  for (auto& f : replies) {
    std::string reply = f.get();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply.substr(0, 300);
    EXPECT_NE(reply.find(envelope), std::string::npos) << reply;
  }
  const int64_t after = StatusKiB(pid, "VmHWM");
  RecordProperty("peak_rss_growth_kib", static_cast<int>(after - before));
  EXPECT_LT(after - before, 64 * 1024)
      << "peak RSS grew from " << before << " to " << after << " KiB";

  // A chunked body is cut off, with its connection, once it passes the limit: the server
  // closes the connection (sending fails, or the reply ends) instead of taking all 64 MiB
  // or waiting for the rest of an endless body. Neither a 200 nor a held connection passes.
  const int64_t beforeChunked = StatusKiB(pid, "VmRSS");
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  std::string head =
      "POST /api/v1/uploadCode HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(SendAll(fd, head.data(), head.size()));
  std::string chunk = "100000\r\n" + std::string(1u << 20, 'y') + "\r\n";
  bool cut = false;
  for (int i = 0; i < 64 && !cut; i++) cut = !SendAll(fd, chunk.data(), chunk.size());
  bool closed = false;
  std::string reply = ReadAll(fd, 30s, &closed);
  ::close(fd);
  EXPECT_TRUE(cut || closed) << "the connection of an over-limit chunked body stayed open";
  EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos) << reply.substr(0, 300);
  EXPECT_LT(StatusKiB(pid, "VmRSS") - beforeChunked, 32 * 1024) << "the body was kept";

  EXPECT_EQ(Call(server.port(), "GET", "/health").status, 200);
}

}  // namespace
}  // namespace orvalo::testing::e2e
