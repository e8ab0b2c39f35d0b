// `orvalo server` as a process on SIGTERM: /ready answers 503 at once while connections are
// still accepted and served for the drain delay; then a request in flight (held by the
// simulator's `hold` fault on the job details exchange until the test releases it) gets its
// normal reply, new connections are refused, and the process ends with status 0; past the
// grace period the request is abandoned and the exit is still 0.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "http/http_call.h"
#include "models/record.h"
#include "router/server_process.h"
#include "testing/local_http_server.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"
#include "testing/sim_process.h"

namespace orvalo {
namespace {

using namespace std::chrono_literals;
using testing::ServerProcess;

class GracefulStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(testing::OrvaloBinary()) ||
        !std::filesystem::exists(testing::SimBinaryPath())) {
      GTEST_SKIP() << "build the orvalo and orvalo-sim targets first";
    }
  }

  // Starts the server against a simulator that holds its first job details request until
  // the test releases it, sends a status query into it and returns once the simulator holds
  // that query.
  void StartWithRequestInFlight(std::vector<std::pair<std::string, std::string>> env = {}) {
    auto started =
        testing::SimProcess::Start({.scenario = "faults:\n  - {exchange: details, kind: hold}\n"});
    ASSERT_TRUE(started) << started.error().text();
    sim = std::move(*started);
    ASSERT_NE(sim, nullptr);
    for (const auto& kv : sim->Env()) env.push_back(kv);
    // Port 0: the server takes a free port and names it once it is bound.
    server = std::make_unique<ServerProcess>(dir, 0, env);
    port = static_cast<uint16_t>(server->WaitPort());
    ASSERT_NE(port, 0) << server->Out() << server->Err();
    long status = 0;
    (void)testing::PollUntil(
        [&] {
          status = testing::Call(port, "GET", "/health", "", 1000).status;
          return status == 200;
        },
        15s, 50ms);
    ASSERT_EQ(status, 200) << server->Err();
    inFlight = std::async(std::launch::async, [this] {
      return testing::Call(port, "POST", "/api/v1/getTaskStatus",
                           R"({"localJobID":"1","jobSetID":"js-none"})", 60000);
    });
    // The simulator says when it begins to hold the job details request.
    ASSERT_TRUE(sim->WaitHeld("details", 1, 30s)) << sim->Output() << server->Out();
  }

  // Whether new connections come to be refused (the server still running); false after a
  // generous limit.
  bool NewConnectionsRefused() {
    return testing::PollUntil(
        [&] {
          auto r = testing::Call(port, "GET", "/health", "", 1000);
          return r.error.find("Couldn't connect") != std::string::npos;
        },
        30s, 20ms);
  }

  testing::ScratchDir dir;
  std::unique_ptr<testing::SimProcess> sim;
  std::unique_ptr<ServerProcess> server;
  uint16_t port = 0;
  std::future<testing::CallResult> inFlight;
};

TEST_F(GracefulStopTest, SigtermFinishesTheRunningRequestAndExitsZero) {
  // Without a drain delay the listener closes at once.
  StartWithRequestInFlight({{"ORVALO_DRAIN_DELAY", "0"}});
  server->Signal(SIGTERM);
  EXPECT_TRUE(NewConnectionsRefused());
  EXPECT_EQ(server->WaitExit(0ms), -1) << "ended before its request was answered";
  // Only now does the platform answer the request in flight.
  auto released = sim->Release("details");
  ASSERT_TRUE(released) << released.error().text();
  EXPECT_EQ(*released, 1);

  auto r = inFlight.get();
  ASSERT_EQ(r.status, 200) << r.error;
  auto reply = ParseJsonText(r.body);
  ASSERT_TRUE(reply.has_value()) << r.body;
  EXPECT_TRUE(reply->contains("code")) << r.body;
  EXPECT_EQ(server->WaitExit(20s), 0) << server->Err();
  std::string err = server->Err();
  // The count includes a readiness probe whose reply may still be on its way out.
  EXPECT_THAT(err, ::testing::ContainsRegex("received SIGTERM: no longer accepting connections; "
                                            "waiting up to 30s for [1-9][0-9]* running requests\n"))
      << err;
  EXPECT_NE(err.find("all requests finished; exiting\n"), std::string::npos) << err;
  // The reply was sent and logged like any other.
  EXPECT_NE(server->Out().find("| 200 |"), std::string::npos);
  EXPECT_NE(server->Out().find("\"/api/v1/getTaskStatus\""), std::string::npos) << server->Out();
}

// Under a steady client: after SIGTERM /ready answers 503 at once, /health and the
// client's requests are still served for the drain delay, no request is refused or reset
// until the listener closes, and the process exits after the drain. The delay is 20 s here
// (5 s by default) so that the several calls the test makes within it fit even on a loaded
// machine.
TEST_F(GracefulStopTest, SigtermKeepsServingThroughTheDrainDelay) {
  StartWithRequestInFlight({{"ORVALO_DRAIN_DELAY", "20"}});
  struct Seen {
    std::mutex mu;
    std::vector<testing::CallResult> replies;  // the steady client's, in order
  } seen;
  std::atomic<bool> stop{false};
  // A failed call ends the client; it notes whether the server had said by then that its
  // listener closes (said before it closes).
  bool closingSaid = false;
  std::thread client([&] {
    while (!stop) {
      auto r = testing::Call(port, "GET", "/health", "", 5000);
      std::lock_guard lock(seen.mu);
      seen.replies.push_back(r);
      if (r.status != 200) {
        closingSaid = server->Err().find("no longer accepting connections") != std::string::npos;
        return;
      }
    }
  });
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        std::lock_guard lock(seen.mu);
        return !seen.replies.empty();
      },
      30s, 10ms));
  server->Signal(SIGTERM);
  // Not ready at once...
  long ready = 0;
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        ready = testing::Call(port, "GET", "/ready", "", 5000).status;
        return ready != 200;
      },
      30s, 10ms));
  EXPECT_EQ(ready, 503);
  size_t servedBefore = 0;
  {
    std::lock_guard lock(seen.mu);
    servedBefore = seen.replies.size();
  }
  // ...while /health is still answered, on new connections.
  EXPECT_EQ(testing::Call(port, "GET", "/health", "", 5000).status, 200);
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        std::lock_guard lock(seen.mu);
        return seen.replies.size() > servedBefore + 1;
      },
      30s, 10ms))
      << "the steady client was not served after the signal";
  // The delay ends with the listener closed: the client's first failed call comes only
  // then (refused, or reset when it was waiting in the listen queue as the listener
  // closed); every call before it was served.
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        std::lock_guard lock(seen.mu);
        return seen.replies.back().status != 200;
      },
      60s, 10ms))
      << "the listener never closed";
  stop = true;
  client.join();
  const testing::CallResult last = seen.replies.back();
  EXPECT_TRUE(closingSaid) << "a call failed while the server still accepted: " << last.status
                           << " " << last.error;
  EXPECT_EQ(last.status, 0) << last.body;
  for (size_t i = 0; i + 1 < seen.replies.size(); i++) {
    EXPECT_EQ(seen.replies[i].status, 200) << i << ": " << seen.replies[i].error;
  }
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        return server->Err().find("received SIGTERM: no longer accepting connections") !=
               std::string::npos;
      },
      30s, 10ms))
      << server->Err();
  const std::string err = server->Err();
  EXPECT_NE(err.find("received SIGTERM: not ready; still accepting connections for 20s\n"),
            std::string::npos)
      << err;
  EXPECT_LT(err.find("still accepting connections for 20s"),
            err.find("no longer accepting connections"));
  // The request in flight still gets its reply; then the process ends.
  auto released = sim->Release("details");
  ASSERT_TRUE(released) << released.error().text();
  EXPECT_EQ(inFlight.get().status, 200);
  EXPECT_EQ(server->WaitExit(30s), 0) << err;
}

TEST_F(GracefulStopTest, RequestsPastTheGracePeriodAreAbandoned) {
  StartWithRequestInFlight({{"ORVALO_SHUTDOWN_GRACE", "1"}});
  server->Signal(SIGINT);
  // The request is never released: the server ends by abandoning it, as its messages say.
  EXPECT_EQ(server->WaitExit(15s), 0) << server->Err();
  std::string err = server->Err();
  EXPECT_NE(err.find("received SIGINT: no longer accepting connections; waiting up to 1s for 1 "
                     "running requests\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("grace period of 1s over: abandoning 1 running requests; exiting\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(inFlight.get().error.empty());  // the connection went with the process
}

TEST_F(GracefulStopTest, AnInvalidGracePeriodIsAStartUpFailure) {
  auto s = testing::SimProcess::Start();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto env = (*s)->Env();
  env.push_back({"ORVALO_SHUTDOWN_GRACE", "soon"});
  ServerProcess p(dir, 0, env);
  EXPECT_EQ(p.WaitExit(30s), 2);  // an invalid value, like an invalid option
  EXPECT_NE(p.Err().find("Server failed to start: ORVALO_SHUTDOWN_GRACE: invalid grace period "
                         "\"soon\" (whole seconds from 0 to 86400)"),
            std::string::npos)
      << p.Err();
}

}  // namespace
}  // namespace orvalo
