// The graceful stop of the HTTP server: no new connections, running requests finish or
// are abandoned after the grace period, and the grace period's setting.
#include "http/shutdown.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "http/gate.h"
#include "http/http_call.h"
#include "router/observe_fixture.h"

namespace orvalo {
namespace {

using testing::Gate;

using namespace std::chrono_literals;
using testing::Call;

// The server with the service's routes over fake services.
class ShutdownTest : public observe_test::ObserveTest {};

TEST_F(ShutdownTest, StopAcceptingLetsRunningRequestsFinish) {
  Gate gate;
  inf->status = [&gate](const std::string&, const std::string&) {
    gate.Wait();
    InferenceTaskStatusResponse r;
    r.Code = 200;
    r.Data = {"Running", "http://infer"};
    return Result<InferenceTaskStatusResponse>(r);
  };
  StartServer();
  auto slow = std::async(std::launch::async, [this] {
    return Call(port, "POST", "/api/v1/getTaskStatus", R"({"localJobID":"1","jobSetID":"js-1"})");
  });
  // The request has to be inside its handler before the server stops accepting; otherwise it could
  // be turned away itself and nothing would be left running.
  ASSERT_TRUE(gate.WaitForWaiters(1, 10s));

  server->StopAccepting();
  // Any client error counts, a refused connection as well as one that gets no answer within the
  // limit.
  auto refused = Call(port, "GET", "/health", "", 2000);
  EXPECT_FALSE(refused.error.empty()) << "a new connection was served after StopAccepting";
  // The gate is still closed, so the short wait must run out and report false, with the request
  // still counted as running.
  EXPECT_FALSE(server->WaitIdle(50ms));
  EXPECT_EQ(server->RunningRequests(), 1);

  gate.Open();
  EXPECT_TRUE(server->WaitIdle(10s));
  auto r = slow.get();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, R"({"code":200,"msg":"","data":{"status":"Running","url":"http://infer"}})");
  EXPECT_EQ(server->RunningRequests(), 0);
}

TEST_F(ShutdownTest, DrainReportsAbandonedRequests) {
  Gate gate;
  inf->status = [&gate](const std::string&, const std::string&) {
    gate.Wait();
    return Result<InferenceTaskStatusResponse>(InferenceTaskStatusResponse{});
  };
  StartServer();
  auto slow = std::async(std::launch::async, [this] {
    return Call(port, "POST", "/api/v1/getTaskStatus", R"({"localJobID":"1","jobSetID":"js-1"})");
  });
  ASSERT_TRUE(gate.WaitForWaiters(1, 10s));
  ::testing::internal::CaptureStderr();
  // The grace period passes on the test's clock, not in real time.
  FakeClock clock;
  // The gated request cannot finish, so the whole 30 s of grace has to pass. FakeClock lets that
  // happen without a real wait, and the result false says that a request was left behind.
  bool finished = DrainServer(*server, 30s, SIGTERM, clock);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(finished);
  EXPECT_NE(log.find("received SIGTERM: no longer accepting connections; waiting up to 30s for 1 "
                     "running requests\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("grace period of 30s over: abandoning 1 running requests; exiting\n"),
            std::string::npos)
      << log;
  // Abandoned means no longer waited for, not cut off: the handler goes on once the gate opens,
  // and the client still gets its 200. Collecting the reply here also ends the use of the local
  // gate.
  gate.Open();
  EXPECT_EQ(slow.get().status, 200);
}

TEST(ShutdownGraceTest, ParsesWholeSeconds) {
  struct Case {
    const char* value;
    std::optional<Duration> want;  // std::nullopt: an error
  };
  // Null and empty both give the default of 30 s, and 0 is a valid setting. The upper end is 86400
  // s, which equals 24h; 86401 is refused. Signs, fractions, units, blanks and numbers too large
  // are errors, written {} for an empty optional.
  const std::vector<Case> cases = {
      {nullptr, 30s}, {"", 30s},     {"0", 0s},   {"45", 45s},
      {"86400", 24h}, {"86401", {}}, {"-1", {}},  {"1.5", {}},
      {"5s", {}},     {" 5", {}},    {"abc", {}}, {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    auto got = ParseShutdownGrace(c.value);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().text().find("ORVALO_SHUTDOWN_GRACE: invalid grace period"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orvalo
