// /metrics and /ready, in-process with fake services; the asynchronous task gauges against
// the real MariaDB are in observe_db_test.cpp, the server's counters alone in
// tests/http/http_metrics_test.cpp and its graceful stop in tests/http/shutdown_test.cpp.
#include "router/observe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "base/build_info.h"
#include "base/clock.h"
#include "base/metrics.h"
#include "client/http_client.h"
#include "http/gate.h"
#include "http/http_call.h"
#include "router/observe_fixture.h"
#include "router/router.h"
#include "storage/async_task_store.h"
#include "storage/mysql.h"
#include "storage/test_db.h"
#include "testing/fake_services.h"
#include "testing/local_http_server.h"
#include "testing/poll.h"

namespace orvalo {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using namespace observe_test;

// Checks what /metrics and /ready answer through the fixture's in-process server, and drives
// TaskGauges and BoundedProbe directly. The HTTP tests pass ServiceProbes to StartServer, make
// their calls and compare whole lines picked from the scrape, so names, labels, order and values
// are all fixed. Task counts are read in the background, so a changed reading is awaited by
// polling, and the state its probe uses is held by shared_ptr. The direct tests hold a check or a
// reading back on purpose and look at what callers get meanwhile.
TEST_F(ObserveTest, RequestCountersMoveByRoutePatternMethodAndStatus) {
  StartServer();
  const std::string ids = R"({"localJobID":"1","jobSetID":"js-1"})";
  EXPECT_EQ(Call(port, "GET", "/health").status, 200);
  EXPECT_EQ(Call(port, "GET", "/health").status, 200);
  EXPECT_EQ(Call(port, "POST", "/api/v1/getTaskStatus", ids).status, 200);
  EXPECT_EQ(Call(port, "POST", "/api/v1/getTaskStatus", "").status, 200);  // code 400 inside
  // The fixture's stop service throws; the server turns that into HTTP 500 with 500 in the
  // envelope too.
  EXPECT_EQ(Call(port, "POST", "/api/v1/stopInferenceTask", ids).status, 500);
  EXPECT_EQ(Call(port, "GET", "/swagger/index.html").status, 200);
  EXPECT_EQ(Call(port, "GET", "/swagger/no-such-file.js").status, 404);
  EXPECT_EQ(Call(port, "GET", "/nope").status, 404);
  // Both unknown paths fall under the one route label "unmatched", which therefore counts 2 below.
  // Paths made up by clients add no label values of their own, and the query is not shown either.
  EXPECT_EQ(Call(port, "GET", "/nope/again?x=1").status, 404);
  // A known path with the wrong method matches no route, so it counts as "unmatched" with method
  // POST and not under /health.
  EXPECT_EQ(Call(port, "POST", "/health", "{}").status, 404);

  std::string first = Scrape();
  EXPECT_EQ(
      LinesStartingWith(first, "orvalo_http_requests_total"),
      (std::vector<std::string>{
          // Handler replies carry the envelope's code as well: the outcome HTTP 200 hides.
          R"(orvalo_http_requests_total{route="/api/v1/getTaskStatus",method="POST",code="200",envelope_code="200"} 1)",
          R"(orvalo_http_requests_total{route="/api/v1/getTaskStatus",method="POST",code="200",envelope_code="400"} 1)",
          R"(orvalo_http_requests_total{route="/api/v1/stopInferenceTask",method="POST",code="500",envelope_code="500"} 1)",
          R"(orvalo_http_requests_total{route="/health",method="GET",code="200",envelope_code="200"} 2)",
          R"(orvalo_http_requests_total{route="/swagger/*",method="GET",code="200"} 1)",
          R"(orvalo_http_requests_total{route="/swagger/*",method="GET",code="404"} 1)",
          R"(orvalo_http_requests_total{route="unmatched",method="GET",code="404"} 2)",
          R"(orvalo_http_requests_total{route="unmatched",method="POST",code="404"} 1)",
      }))
      << first;
  EXPECT_NE(first.find("# TYPE orvalo_http_requests_total counter\n"), std::string::npos);
  EXPECT_NE(first.find("# TYPE orvalo_http_request_duration_seconds histogram\n"),
            std::string::npos);
  // No database: no task gauges.
  EXPECT_EQ(first.find("orvalo_async_tasks"), std::string::npos);
  // The build's identity, as `orvalo --version` shows it.
  const BuildInfo& build = GetBuildInfo();
  // Doubled braces are fmt's way to write a single one; the three plain pairs take the build's
  // values.
  EXPECT_EQ(LinesStartingWith(first, "orvalo_build_info"),
            std::vector<std::string>{
                fmt::format(R"(orvalo_build_info{{version="{}",commit="{}",build_type="{}"}} 1)",
                            build.version, build.commit, build.buildType)});
  EXPECT_NE(first.find("# TYPE orvalo_build_info gauge\n"), std::string::npos);

  // The scrape itself is counted once it has been answered.
  std::string second = Scrape();
  // The prefix stops before the status, so a line with another code would be picked up as well.
  // The count is 1 although this is the second scrape: a scrape's text cannot include its own
  // request.
  EXPECT_EQ(LinesStartingWith(second,
                              R"(orvalo_http_requests_total{route="/metrics",method="GET",code=)"),
            std::vector<std::string>{
                R"(orvalo_http_requests_total{route="/metrics",method="GET",code="200"} 1)"});

  // Every histogram: cumulative buckets, +Inf equal to the count, count equal to the
  // requests of its route and method.
  auto buckets = LinesStartingWith(
      second, R"(orvalo_http_request_duration_seconds_bucket{route="/health",method="GET",)");
  // One line for each bound in kLatencyBuckets and one more for +Inf.
  ASSERT_EQ(buckets.size(), kLatencyBuckets.size() + 1);
  uint64_t previous = 0;
  for (const auto& line : buckets) {
    // The sample's value follows the last space of the line: a line ending in le="+Inf"} 2 gives
    // 2.
    uint64_t n = std::stoull(line.substr(line.rfind(' ') + 1));
    EXPECT_GE(n, previous) << line;
    previous = n;
  }
  EXPECT_EQ(
      buckets.back(),
      R"(orvalo_http_request_duration_seconds_bucket{route="/health",method="GET",le="+Inf"} 2)");
  // The prefix leaves the method out, so a second series under /health would fail this. The POST
  // to /health above must not have made one.
  EXPECT_EQ(
      LinesStartingWith(second, R"(orvalo_http_request_duration_seconds_count{route="/health")"),
      std::vector<std::string>{
          R"(orvalo_http_request_duration_seconds_count{route="/health",method="GET"} 2)"});
}

// Each row runs on a server of its own, because the probes are handed over when the routes are
// registered. A row checks the reply and then the counter line it left behind; the expected count
// of 1 in each row also shows that the request counters start anew with a new server.
TEST_F(ObserveTest, ReadyReflectsSettingsAndDatabase) {
  struct Case {
    const char* name;
    ServiceProbes probes;
    long status;
    std::string body;
  };
  ServiceProbes dbUp;
  dbUp.pingDatabase = [](const ContextPtr&) { return Ok(); };
  ServiceProbes dbDown;
  dbDown.pingDatabase = [](const ContextPtr&) -> Status { return Fail("connection refused"); };
  ServiceProbes noSettings;
  // This is the only field changed from the defaults, so the 503 comes from it alone. The "no
  // database" row, with untouched defaults, is ready.
  noSettings.settingsLoaded = false;
  // Copied from the probes with a working database, so only the flag can make this row not ready.
  // The next one has the flag present but false, which must not count as stopping.
  ServiceProbes stopping = dbUp;
  stopping.stopping = std::make_shared<std::atomic<bool>>(true);
  ServiceProbes notYetStopping = dbUp;
  notYetStopping.stopping = std::make_shared<std::atomic<bool>>(false);
  std::vector<Case> cases = {
      {"no database", {}, 200, R"({"code":200,"message":"success","data":{"status":"READY"}})"},
      {"database up", dbUp, 200, R"({"code":200,"message":"success","data":{"status":"READY"}})"},
      {"database down", dbDown, 503,
       R"({"code":503,"message":"database not reachable: connection refused","data":{"status":"NOT_READY"}})"},
      {"no settings", noSettings, 503,
       R"({"code":503,"message":"settings not loaded","data":{"status":"NOT_READY"}})"},
      {"stopping", stopping, 503,
       R"({"code":503,"message":"shutting down","data":{"status":"NOT_READY"}})"},
      {"not stopping", notYetStopping, 200,
       R"({"code":200,"message":"success","data":{"status":"READY"}})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last row's server is stopped before StartServer replaces it; the first row has none yet.
    if (server) server->Stop();
    StartServer(c.probes);
    auto r = Call(port, "GET", "/ready");
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    // The reply's HTTP status is its label, and its envelope's code too.
    EXPECT_EQ(
        LinesStartingWith(Scrape(), R"(orvalo_http_requests_total{route="/ready")"),
        std::vector<std::string>{fmt::format(
            R"(orvalo_http_requests_total{{route="/ready",method="GET",code="{}",envelope_code="{}"}} 1)",
            c.status, c.status)});
  }
}

// Follows one probe from a good reading to a failed one. The known statuses missing from the
// probe's map appear with 0, while a status outside them gets a line of its own in sorted order.
TEST_F(ObserveTest, TaskGaugesAndReadErrorFromTheProbe) {
  // Shared with the readings, which may still run in the background when the test ends.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  ServiceProbes probes;
  probes.countAsyncTasks = [failing](const ContextPtr&) -> Result<std::map<std::string, int64_t>> {
    if (*failing) return Fail("Lost connection to server");
    // The quote inside the second name has to come out escaped in the label, or the line would end
    // its label value too early.
    return std::map<std::string, int64_t>{{"RUNNING", 3}, {"ODD\"ONE", 1}};
  };
  // Read again at every scrape's request, in the background.
  probes.metricsInterval = Duration::zero();
  StartServer(probes);
  std::string ok = Scrape();
  EXPECT_EQ(LinesStartingWith(ok, "orvalo_async_tasks"),
            (std::vector<std::string>{
                R"(orvalo_async_tasks{status="CANCELLED"} 0)",
                R"(orvalo_async_tasks{status="COMPLETED"} 0)",
                R"(orvalo_async_tasks{status="FAILED"} 0)",
                R"(orvalo_async_tasks{status="ODD\"ONE"} 1)",
                R"(orvalo_async_tasks{status="PENDING"} 0)",
                R"(orvalo_async_tasks{status="RUNNING"} 3)",
                "orvalo_async_tasks_read_error 0",
            }))
      << ok;
  *failing = true;
  // A scrape shows the last reading: the failure shows once a reading has seen it.
  std::string bad;
  // The scrape that asks for the new reading may still show the old one, so several can be needed.
  // After the failure the expected list holds the error line alone: the counts are left out and
  // not shown with their old values.
  EXPECT_TRUE(testing::PollUntil([&] {
    bad = Scrape();
    return LinesStartingWith(bad, "orvalo_async_tasks") ==
           std::vector<std::string>{"orvalo_async_tasks_read_error 1"};
  })) << bad;
  // The rest of the scrape is intact.
  EXPECT_FALSE(LinesStartingWith(bad, "orvalo_http_requests_total").empty());
  // One line for each outcome: ok, http_error and transport_error.
  EXPECT_EQ(LinesStartingWith(bad, "orvalo_platform_requests_total").size(), 3u);
}

TEST_F(ObserveTest, ScrapesReadTheDatabaseAtMostOncePerInterval) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  ServiceProbes probes;
  probes.countAsyncTasks = [reads](const ContextPtr&) -> Result<std::map<std::string, int64_t>> {
    // The gauge's value is the number of the reading, so a second read would show as 2 in the
    // scrape and not just in the counter.
    return std::map<std::string, int64_t>{{"RUNNING", ++*reads}};
  };
  // Far longer than the test runs, so no reading after the first falls due.
  probes.metricsInterval = std::chrono::hours(1);
  StartServer(probes);
  // The first scrape waits for the first reading; the next ones show it without a query.
  for (int i = 0; i < 20; i++) {
    std::string text = Scrape();
    EXPECT_EQ(LinesStartingWith(text, R"(orvalo_async_tasks{status="RUNNING"})"),
              std::vector<std::string>{R"(orvalo_async_tasks{status="RUNNING"} 1)"})
        << text;
  }
  EXPECT_EQ(reads->load(), 1);
}

// Steps through the 100 s interval on a fake clock. The first reading is taken at 0 s, still fresh
// at 50 s and due at 100 s, when the second starts and is held by the gate. At 700 s the second is
// still held, so no third may start. Opening the gate lets the second one replace the first.
TEST(TaskGaugesTest, AReadingOlderThanTheIntervalIsReadAgainInTheBackground) {
  FakeClock clock;
  // Shared with the readings, which may still run in the background when the test ends.
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<testing::Gate>();
  TaskGauges gauges(
      [reads, gate](const ContextPtr&) -> Result<std::map<std::string, int64_t>> {
        const int n = ++*reads;
        if (n > 1) gate->Wait();  // the second reading (and those after it) is held
        return std::map<std::string, int64_t>{{"PENDING", n}};
      },
      nullptr, std::chrono::seconds(100), std::chrono::seconds(5), clock);
  // Nothing has been read yet, so this call waits for the first reading, which passes the gate
  // because n is 1.
  auto first = gauges.Last(Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->counts->at("PENDING"), 1);
  clock.Advance(std::chrono::seconds(50));
  // Pointers are compared here, not counts: the very same Reading must come back.
  EXPECT_EQ(gauges.Last(Context::Background()), first);
  EXPECT_EQ(gauges.Reads(), 1u);
  clock.Advance(std::chrono::seconds(50));
  // Due: read again, while the scrape shows the last reading at once.
  EXPECT_EQ(gauges.Last(Context::Background()), first);
  // Makes sure the second reading has reached the gate before the clock moves on; it starts on
  // another thread.
  ASSERT_TRUE(gate->WaitForWaiters(1, std::chrono::seconds(10)));
  // The reading shown is now 700 s old, so its age would allow another read. What prevents one is
  // the reading still under way, and the count of 2 below proves it.
  clock.Advance(std::chrono::seconds(600));
  EXPECT_EQ(gauges.Last(Context::Background()), first);  // one reading at a time
  EXPECT_EQ(gauges.Reads(), 2u);
  gate->Open();
  std::shared_ptr<const TaskGauges::Reading> next;
  // Last does not wait for a reading that replaces an older one, so the new one is found by asking
  // again until the pointer changes.
  EXPECT_TRUE(testing::PollUntil([&] {
    next = gauges.Last(Context::Background());
    return next != first;
  }));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->counts->at("PENDING"), 2);
}

// Produces each outcome with the real client: two replies with status 200, one with status 500,
// and one connection that finds no listener.
TEST_F(ObserveTest, PlatformExchangesCountedByOutcome) {
  testing::LocalHttpServer platform([](const testing::HttpRequest& r) {
    if (r.path == "/bad") return testing::HttpResponse::Json(R"({"code":500})", 500, "Oops");
    return testing::HttpResponse::Json(R"({"code":200})");
  });
  StartServer();
  // Taken first because the counts may already include exchanges from before this test; only the
  // differences belong to it.
  PlatformExchangeCounts before = PlatformExchanges();
  auto client = NewHTTPClient("http://127.0.0.1:" + std::to_string(platform.port()), 5s);
  EXPECT_TRUE(client->Get("/ok", {}).has_value());
  EXPECT_TRUE(client->PostJSON("/ok", Json::object()).has_value());
  EXPECT_FALSE(client->Get("/bad", {}).has_value());
  // Nothing listens on this port, so the exchange fails without an HTTP status and counts as a
  // transport error, not an HTTP error.
  auto closed =
      NewHTTPClient("http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()), 5s);
  EXPECT_FALSE(closed->Get("/x", {}).has_value());

  PlatformExchangeCounts after = PlatformExchanges();
  EXPECT_EQ(after.ok - before.ok, 2u);
  EXPECT_EQ(after.httpError - before.httpError, 1u);
  EXPECT_EQ(after.transportError - before.transportError, 1u);
  std::string text = Scrape();
  // The scrape shows the totals, so it is compared with the values in after and not with the
  // differences.
  EXPECT_EQ(LinesStartingWith(text, "orvalo_platform_requests_total"),
            (std::vector<std::string>{
                fmt::format(R"(orvalo_platform_requests_total{{outcome="ok"}} {})", after.ok),
                fmt::format(R"(orvalo_platform_requests_total{{outcome="http_error"}} {})",
                            after.httpError),
                fmt::format(R"(orvalo_platform_requests_total{{outcome="transport_error"}} {})",
                            after.transportError),
            }));
}

}  // namespace
}  // namespace orvalo

namespace orvalo {
namespace {

// The check hangs until it is released, so Check can only answer through its limit. The test
// itself does not advance the fake clock: the 10 s have to run out in Check's own wait on it.
TEST(BoundedProbeTest, TheLimitRunsOnTheGivenClock) {
  using namespace std::chrono_literals;
  std::promise<void> release;
  // The check gets its own copy of the shared future, so what it waits on stays valid on whichever
  // thread it runs.
  std::shared_future<void> released = release.get_future().share();
  FakeClock clock;
  BoundedProbe probe(
      [released](const ContextPtr&) -> Status {
        released.wait();
        return Ok();
      },
      10s, clock);
  Status st = probe.Check(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "no answer within 10s");
  // The check still waits after Check has given up on it; it is let go before probe is destroyed
  // at the end of the test.
  release.set_value();
}

// Three calls in a row meet one check that hangs. Each gives up after its own 50 ms, and calls
// stays at 1 because the second and third join the check already running. Once released, the check
// reports "down", which must reach a caller in place of the timeout text.
TEST(BoundedProbeTest, AHungCheckAnswersInTimeAndHoldsOneThreadOnly) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  BoundedProbe probe(
      [&](const ContextPtr&) -> Status {
        std::unique_lock lk(mu);
        calls++;
        // The wait gives mu back while it sleeps, so the test can lock it to read calls although
        // the check is hanging. The predicate keeps a chance wake-up from ending the check early.
        cv.wait(lk, [&] { return release; });
        return Fail("down");
      },
      50ms);
  for (int i = 0; i < 3; i++) {
    Status st = probe.Check(Context::Background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "no answer within 50ms");
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(calls, 1);  // the callers waited for the one check that hangs
    // Set under mu, so the waiting check cannot miss the change between testing release and going
    // to sleep.
    release = true;
  }
  cv.notify_all();
  // The hung check's own result, once it comes, serves whoever waits for it; later calls
  // start a new check.
  Status st = probe.Check(Context::Background());
  // A call right after the release can still time out. At up to 50 ms a call, the 100 further
  // tries last about 5 s at most, and the loop ends early on the first "down".
  for (int i = 0; i < 100 && (st.has_value() || st.error().text() != "down"); i++) {
    st = probe.Check(Context::Background());
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "down");
}

}  // namespace
}  // namespace orvalo
