// The HTTP server's own behaviour (fault recovery, access lines, request threads, limits,
// path matching, start-up), served with the service's route table over fake services.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "http/access_log.h"
#include "http/gate.h"
#include "http/http_call.h"
#include "http/raw_connection.h"
#include "router/router.h"
#include "router/server_fixture.h"
#include "testing/fake_services.h"
#include "testing/file_text.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

using testing::Gate;

using namespace std::chrono_literals;
using testing::Call;
using namespace server_test;

// Standard output sent to a file while the object lives, readable at any moment, so a
// test can wait for a line the server writes after its reply.
class StdoutToFile {
 public:
  StdoutToFile() : path_(dir_.Join("stdout")) {
    // Text buffered before this point belongs to the old output; without the flush it would land
    // in the file and come before the lines a test looks for.
    std::fflush(stdout);
    // Keeps the real standard output open under a second descriptor, because the dup2 below closes
    // the original one. The destructor puts it back.
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    // Whatever is still buffered was written during the capture, so it has to reach the file
    // before the descriptor is switched back.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close saved_ a second time.
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

  // Reads the file afresh on each call. Output still held in the stdio buffer is not in it yet.
  std::string Text() const { return testing::ReadFileText(path_); }
  // Waits until every one of `parts` is in the output; the output.
  std::string WaitFor(const std::vector<std::string>& parts) const {
    // The outcome of the polling is dropped: the text read last is returned whether or not the
    // parts turned up, so the caller's expectations can fail with the output in hand.
    std::string text;
    (void)testing::PollUntil([&] {
      text = Text();
      for (const auto& p : parts) {
        if (text.find(p) == std::string::npos) return false;
      }
      return true;
    });
    return text;
  }

 private:
  // Declared before path_, because members are initialised in this order and the constructor
  // builds path_ from dir_.
  testing::ScratchDir dir_;
  std::string path_;
  int saved_ = -1;
};

TEST_F(ServerTest, FaultIsReportedAnsweredWith500AndServingGoesOn) {
  // The exception starts in the fake service and must be caught by the server, since one that
  // escapes a thread's function ends the whole process.
  inf->status = [](const std::string&, const std::string&) -> Result<InferenceTaskStatusResponse> {
    throw std::runtime_error("boom");
  };
  StartServer();
  StdoutToFile out;
  ::testing::internal::CaptureStderr();
  auto r = Call(port, "POST", "/api/v1/getTaskStatus?x=1", R"({"localJobID":"1","jobSetID":"2"})");
  auto next = Call(port, "GET", "/health");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The faulted request has its access line like any other, with the status it was
  // answered with.
  const std::string faulted = "| POST    \"/api/v1/getTaskStatus?x=1\"\n";
  // Waits for both lines without assuming which comes first; the faulted request's line is then
  // cut out by its own text.
  std::string lines = out.WaitFor({faulted, "| GET     \"/health\"\n"});
  size_t at = lines.find(faulted);
  ASSERT_NE(at, std::string::npos) << lines;
  // The search text starts at the method column, so the status stands before it. Going back to the
  // previous newline finds the start of the line; no newline means it is the first line of the
  // output, which then starts at 0.
  size_t start = lines.rfind('\n', at);
  std::string line = lines.substr(start == std::string::npos ? 0 : start + 1, at - start);
  EXPECT_TRUE(line.starts_with("[HTTP] ")) << line;
  EXPECT_NE(line.find(" | 500 |"), std::string::npos) << line;
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"code":500,"data":null,"message":"服务器内部错误，请稍后重试"})");
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
  // The report gives the path without its query, while the access line above keeps ?x=1.
  EXPECT_NE(err.find("[PANIC] Handler panic: boom\n请求路径: POST /api/v1/getTaskStatus\n"
                     "请求IP: 127.0.0.1\n堆栈信息:\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, R"({"code":200,"message":"success","data":{"status":"UP"}})");
}

TEST_F(ServerTest, WritesOneAccessLinePerRequest) {
  StartServer();
  // The capture begins after the start, so start-up output cannot precede the access lines; the
  // last check needs the text to begin with [HTTP].
  StdoutToFile captured;
  (void)Call(port, "GET", "/health");
  (void)Call(port, "POST", "/api/v1/missing?a=b", "{}");
  // The line is written after the reply: wait for both.
  std::string out = captured.WaitFor({"| GET     \"/health\"\n", "\"/api/v1/missing?a=b\"\n"});
  EXPECT_NE(out.find(" | 200 |"), std::string::npos) << out;
  EXPECT_NE(out.find("|       127.0.0.1 | GET     \"/health\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" | 404 |"), std::string::npos) << out;
  EXPECT_NE(out.find("| POST    \"/api/v1/missing?a=b\"\n"), std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("[HTTP] ")) << out;
}

TEST_F(ServerTest, AccessLineEscapesControlCharactersOfTheTarget) {
  StartServer();
  StdoutToFile captured;
  // The HTTP parser takes a tab and a form feed inside a request target.
  testing::RawConnection conn(port);
  ASSERT_TRUE(conn.ok());
  // The bytes go out as written here, without a client library that could refuse or encode the
  // control characters.
  ASSERT_TRUE(conn.Send("GET /nope\f\t中 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<testing::RawReply> reply = conn.ReadReply(20s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 404);
  // The form feed appears as \x0c and the tab as \t, both as visible characters, while the UTF-8
  // character stays as it was sent.
  std::string out = captured.WaitFor({"| GET     \"/nope\\x0c\\t中\"\n"});
  EXPECT_NE(out.find(" | 404 |"), std::string::npos) << out;
  EXPECT_EQ(out.find('\f'), std::string::npos) << out;
  EXPECT_EQ(out.find('\t'), std::string::npos) << out;
}

TEST(AccessLine, HasTheFixedColumns) {
  // 1234567 ns is 1.234567 ms, padded on the left to 13 columns; the address is padded on the left
  // to 15 and the method on the right to 7. Only the end of the line is compared, because the call
  // passes the current time.
  std::string line = AccessLine(std::chrono::system_clock::now(), 200, 1234567ns, "10.0.0.1",
                                "POST", "/api/v1/submitTask");
  EXPECT_TRUE(
      line.ends_with(" | 200 |    1.234567ms |        10.0.0.1 | POST    "
                     "\"/api/v1/submitTask\""))
      << line;
}

TEST_F(ServerTest, HealthStaysFastWhileRequestsBlockAndConnectionsIdle) {
  // The handler holds a reference to this local gate, so the gate is opened and the blocked calls
  // are collected before the test returns.
  Gate gate;
  inf->submit = [&](const ContextPtr&, InferenceSubmitTaskRequest&, const std::string&) {
    gate.Wait();
    return Result<InferenceSubmitTaskResponse>(InferenceSubmitTaskResponse{200, "", {}});
  };
  StartServer();

  // 500 idle keep-alive connections that never send anything.
  std::vector<int> idle;
  for (int i = 0; i < 500; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  // 64 synchronous submissions that block in their handler.
  std::vector<std::future<testing::CallResult>> blocked;
  for (int i = 0; i < 64; i++) {
    blocked.push_back(std::async(std::launch::async, [&] {
      return Call(port, "POST", "/api/v1/submitTask", R"({"resource":{"clusterId":"c"}})");
    }));
  }
  // The measurement starts once all 64 submissions are inside the handler; otherwise the first
  // health calls could run before the load exists.
  ASSERT_TRUE(gate.WaitForWaiters(64, 10s));

  // The slowest time is recorded and printed but not asserted, so a slow machine does not fail the
  // test by itself; the status is what has to hold.
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 20; i++) {
    auto h = Call(port, "GET", "/health", "", 10000);
    EXPECT_EQ(h.status, 200);
    // How fast: bench/http/held.sh measures /health under this load.
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(h.took));
  }
  RecordProperty("slowest_health_ms", static_cast<int>(slowest.count()));
  std::cout << "slowest /health of 20 under load: " << slowest.count() << " ms\n";

  gate.Open();
  for (auto& f : blocked) {
    auto r = f.get();
    EXPECT_EQ(r.status, 200);
    // The handler fills in nothing but the code, and the reply still carries the unset fields:
    // zero for userID, null for jobs and empty strings for the ids.
    EXPECT_EQ(r.body, R"({"code":200,"msg":"","data":{"taskInfo":{"userID":0,"jobSetInfo":)"
                      R"({"jobs":null}},"resultInfo":{"localJobID":"","jobSetID":""}}})");
  }
  for (int fd : idle) ::close(fd);
}

TEST_F(ServerTest, RequestContextEndsWhenTheClientGoesAway) {
  std::promise<bool> ended;
  inf->submit = [&](const ContextPtr& ctx, InferenceSubmitTaskRequest&, const std::string&) {
    // The handler stops looking after 5 s, so a context that does not end makes the test fail
    // instead of hang. The 6 s wait further down is longer, so it still receives the answer.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ctx->Done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // True when the context ended the loop, false when the deadline did and the context was still
    // live.
    ended.set_value(ctx->Done());
    return Result<InferenceSubmitTaskResponse>(InferenceSubmitTaskResponse{});
  };
  StartServer();
  // The client's limit of 300 runs out long before the handler's 5 s, so the connection is dropped
  // while the handler is still polling.
  auto r = Call(port, "POST", "/api/v1/submitTask", R"({"resource":{"clusterId":"c"}})", 300);
  EXPECT_NE(r.error, "");  // the client gave up
  // The handler may have set the value already; the promise keeps it for a future taken later.
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(6s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_F(ServerTest, ARequestWithoutAThreadGetsTheFaultReply) {
  std::atomic<int> starts{0};
  HTTPServerOptions options;
  options.startThread = [&](std::function<void()> work) {
    // Fails the first start alone, in the way std::thread itself reports that the system has no
    // thread to give: a std::system_error with EAGAIN.
    if (starts++ == 0) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    std::thread(std::move(work)).detach();
  };
  StartServer(std::move(options));
  ::testing::internal::CaptureStderr();
  auto r = Call(port, "GET", "/metrics");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"code":500,"data":null,"message":"服务器内部错误，请稍后重试"})");
  EXPECT_NE(err.find("cannot start the request's thread"), std::string::npos) << err;
  // The counter is past 0 now, so this request gets its thread: one failed start must not spoil
  // the requests after it.
  EXPECT_EQ(Call(port, "GET", "/metrics").status, 200);
}

TEST_F(ServerTest, HealthIsAnsweredWithoutARequestThread) {
  HTTPServerOptions options;
  // Every start fails here, so a 200 shows that /health was answered without going through this
  // hook.
  options.startThread = [](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category(), "no thread");
  };
  StartServer(std::move(options));
  auto r = Call(port, "GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":200,"message":"success","data":{"status":"UP"}})");
}

TEST_F(ServerTest, OversizedBodyGets413WithTheEnvelope) {
  StartServer();
  std::string body = R"({"task_id":")" + std::string(9 << 20, 'a') + R"("})";
  auto r = Call(port, "POST", "/api/v1/getInferenceTaskAsync", body);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 413);
  // The message counts the whole body, not just the long value: 9437184 letters and the 14 bytes
  // of JSON around them make 9437198.
  const std::string envelope = "{\"code\":413,\"message\":\"http: request body too large (" +
                               std::to_string(body.size()) +
                               " bytes, limit 8388608 bytes)\",\"data\":null}";
  EXPECT_EQ(r.body, envelope);
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
  // A body at the limit is still the handler's to judge.
  auto atLimit = Call(port, "POST", "/api/v1/getInferenceTaskAsync", std::string(8 << 20, ' '));
  // 8388608 blanks pass the size check and reach the handler, which finds no JSON in them. Its
  // error travels as code 400 in the body of an HTTP 200, unlike the 413 above.
  EXPECT_EQ(atLimit.status, 200);
  EXPECT_EQ(atLimit.body, R"({"code":400,"message":"请求参数错误: EOF","data":null})");
  EXPECT_EQ(Call(port, "GET", "/health").status, 200);
}

TEST_F(ServerTest, LongWorkPastTheLimitGets503WithRetryAfter) {
  Gate gate;
  HTTPServerOptions options;
  options.syncLimit = 2;
  StartServer(std::move(options));
  auto held = HoldSubmissions(gate, 2);
  ASSERT_TRUE(gate.WaitForWaiters(2, 10s));
  // Both places are taken before the refusals are tried; without the wait above, a request in the
  // loop could slip into a free one.
  EXPECT_EQ(server->RunningLimited(), 2);
  // The three routes share one count: two held submissions are enough to refuse the uploads as
  // well.
  for (const char* path : {"/api/v1/submitTask", "/api/v1/uploadCode", "/api/v1/uploadModel"}) {
    SCOPED_TRACE(path);
    auto refused = Call(port, "POST", path, "{}");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body,
              R"({"code":503,"message":"服务繁忙：同时进行的同步提交和上传已达上限 2，请稍后重试",)"
              R"("data":null})");
    EXPECT_NE(refused.headers.find("Retry-After: 5\r\n"), std::string::npos) << refused.headers;
  }
  // Other routes are not counted.
  EXPECT_EQ(
      Call(port, "POST", "/api/v1/getTaskStatus", R"({"localJobID":"1","jobSetID":"2"})").status,
      200);
  gate.Open();
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
  // The held requests must give their places back when they finish, or this submission would be
  // refused too.
  EXPECT_EQ(Call(port, "POST", "/api/v1/submitTask", R"({"resource":{"clusterId":"c"}})").status,
            200);
}

TEST_F(ServerTest, RequestsPastTheThreadBoundGet503WithRetryAfterAndHealthStillAnswers) {
  Gate gate;
  HTTPServerOptions options;
  options.maxRequestThreads = 2;
  StartServer(std::move(options));
  auto held = HoldSubmissions(gate, 2);
  ASSERT_TRUE(gate.WaitForWaiters(2, 10s));
  // Every route that needs a thread is refused, whatever its kind.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/v1/getTaskStatus"},
                                                        {"POST", "/api/v1/submitTask"},
                                                        {"GET", "/metrics"}}) {
    SCOPED_TRACE(path);
    auto refused =
        Call(port, method, path, method == "POST" ? R"({"localJobID":"1","jobSetID":"2"})" : "");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(
        refused.body,
        R"({"code":503,"message":"服务繁忙：同时处理的请求已达上限 2，请稍后重试","data":null})");
    EXPECT_NE(refused.headers.find("Retry-After: 5\r\n"), std::string::npos) << refused.headers;
  }
  // The liveness probe needs no thread.
  EXPECT_EQ(Call(port, "GET", "/health").status, 200);
  // /metrics needs a thread itself and was refused in the loop, so the counter is read after the
  // held submissions have been released and answered.
  gate.Open();
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
  // The refusals are counted.
  auto metrics = Call(port, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  // The 3 stands for the loop's three refusals; the health probe adds none. The leading newline
  // ties the match to the start of a line.
  EXPECT_NE(metrics.body.find("\norvalo_http_requests_threads_busy_total 3\n"), std::string::npos)
      << metrics.body;
}

TEST_F(ServerTest, PathsMatchWithoutLetterCaseAndWithATrailingSlash) {
  StartServer();
  EXPECT_EQ(Call(port, "GET", "/HEALTH").status, 200);
  EXPECT_EQ(Call(port, "GET", "/health/").status, 200);
  // One trailing slash is forgiven, two are not, and a path that merely begins with a route's path
  // does not match it.
  EXPECT_EQ(Call(port, "GET", "/health//").status, 404);
  EXPECT_EQ(Call(port, "GET", "/healthz").status, 404);
}

TEST_F(ServerTest, PortInUseIsAStartError) {
  StartServer();
  HTTPServerOptions options;
  options.address = "127.0.0.1";
  options.port = port;
  for (int i = 0; i < 5; i++) {  // the failed start must never hang or leak its threads
    // A new server object is built and destroyed in each round, so the destructor also runs after
    // a start that failed.
    HTTPServer second(options);
    second.Handle("GET", "/health", [](const HTTPRequest&) { return HTTPReply{}; });
    Status st = second.Start();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "bind: Address already in use");
  }
  // The server that holds the port must not be disturbed by the failed attempts.
  EXPECT_EQ(Call(port, "GET", "/health").status, 200);
}

}  // namespace
}  // namespace orvalo
