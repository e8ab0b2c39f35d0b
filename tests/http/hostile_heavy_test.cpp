// `orvalo server` as a real process whose standard output is a pipe nobody reads, under a
// stream of requests with long targets: the access lines it cannot write cost no memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "e2e/e2e_support.h"
#include "e2e/server_process.h"
#include "http/raw_connection.h"

namespace orvalo::testing::e2e {
namespace {

using namespace std::chrono_literals;

class HostileHeavy : public RobustServerTest {};

TEST_F(HostileHeavy, AStalledStandardOutputCostsAccessLinesNotMemory) {
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim) << sim.error().text();
  // Standard output is a pipe whose reading end this test holds open and never reads.
  const std::string fifo = (root_ / "stdout.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const uint16_t port = static_cast<uint16_t>(FreeLoopbackPort());
  BackgroundProcess server("/bin/sh",
                           {"-c", "exec \"$0\" \"$@\" >\"$FIFO\"", OrvaloBinary(), "server",
                            "--port", std::to_string(port)},
                           SimEnv(**sim, {{"FIFO", fifo}}), root_ / "server");
  ASSERT_NO_FATAL_FAILURE(WaitHealthy(server, port));
  const pid_t pid = ServerPid(port);
  ASSERT_GT(pid, 0);

  // 404s with 60 KB targets on four kept-alive connections, for 10 seconds.
  const std::string request =
      "GET /" + std::string(60000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<size_t> answered{0};
  std::atomic<bool> failed{false};
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; c++) {
    clients.emplace_back([&] {
      testing::RawConnection conn(port);
      while (conn.ok() && std::chrono::steady_clock::now() < until) {
        if (!conn.Send(request)) break;
        auto reply = conn.ReadReply(10s);
        if (!reply || reply->status != 404) {
          failed = true;
          break;
        }
        answered++;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_FALSE(failed) << server.Err();
  EXPECT_GT(answered.load(), 1000u);
  std::cout << answered.load() << " requests answered with standard output stalled\n";

  const int64_t peak = StatusKiB(pid, "VmHWM");
  RecordProperty("peak_rss_kib", static_cast<int>(peak));
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 64 * 1024) << "peak RSS " << peak << " KiB";
  EXPECT_EQ(Call(port, "GET", "/health", "", 10000).status, 200);
  // The dropped lines are counted.
  CallResult metrics = Call(port, "GET", "/metrics", "", 10000);
  EXPECT_EQ(metrics.body.find("orvalo_http_access_lines_dropped_total 0\n"), std::string::npos)
      << metrics.body.substr(0, 2000);
  server.Kill();
  ::close(reader);
}

}  // namespace
}  // namespace orvalo::testing::e2e
