// The HTTP server's judgement of a request on its head, its body budget, the deadlines of
// its connections, its connection cap and HEAD requests: the real server class with the
// route table over loopback, driven byte by byte through raw connections.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "http/gate.h"
#include "http/http_call.h"
#include "http/raw_connection.h"
#include "testing/fake_services.h"
#include "router/api_token.h"
#include "router/router.h"
#include "testing/poll.h"

namespace orvalo {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Gate;
using testing::RawConnection;
using testing::RawReply;

// Generous bounds: they only keep a fault from hanging the test.
constexpr auto kReplyLimit = 20s;
constexpr auto kCloseLimit = 30s;

const std::string kStatusIDs = R"({"localJobID":"1","jobSetID":"2"})";

std::string Head(const std::string& requestLine, const std::vector<std::string>& fields = {}) {
  std::string head = requestLine + "\r\nHost: 127.0.0.1\r\n";
  for (const auto& f : fields) head += f + "\r\n";
  return head + "\r\n";
}

class ServerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inf = std::make_shared<fakes::FakeInference>();
    inf->status = [this](const std::string&, const std::string&) {
      statusCalls++;
      InferenceTaskStatusResponse r;
      r.Code = 200;
      r.Data = {"Running", "http://infer"};
      return Result<InferenceTaskStatusResponse>(r);
    };
    inf->submit = [this](const ContextPtr&, InferenceSubmitTaskRequest&, const std::string&) {
      gate.Wait();
      return Result<InferenceSubmitTaskResponse>(InferenceSubmitTaskResponse{200, "", {}});
    };
  }
  void TearDown() override {
    gate.Open();
    if (server) server->Stop();
  }

  void StartServer(HTTPServerOptions options = {}, const std::string& token = "") {
    options.address = "127.0.0.1";
    options.port = 0;
    server = std::make_unique<HTTPServer>(std::move(options));
    RegisterRoutes(*server, NewHandler(std::make_shared<fakes::FakeAuth>(),
                                       std::make_shared<fakes::FakePreparation>(), inf));
    if (!token.empty()) RequireBearerToken(*server, "/api/v1", token);
    Status st = server->Start();
    ASSERT_TRUE(st.has_value()) << st.error().text();
    port = server->Port();
  }

  // Sends a submission on `c` whose handler then waits at the gate, and waits until it does.
  void SendHeldSubmission(RawConnection& c) {
    const std::string submission = R"({"resource":{"clusterId":"c"}})";
    ASSERT_TRUE(c.Send(Head("POST /api/v1/submitTask HTTP/1.1",
                            {"Content-Length: " + std::to_string(submission.size())}) +
                       submission));
    ASSERT_TRUE(gate.WaitForWaiters(1, kReplyLimit));
  }

  std::shared_ptr<fakes::FakeInference> inf;
  std::atomic<int> statusCalls{0};
  Gate gate;
  std::unique_ptr<HTTPServer> server;
  uint16_t port = 0;
};

TEST_F(ServerConnectionTest, TheTokenIsCheckedOnTheHeadBeforeAnyByteOfTheBody) {
  StartServer({}, "tok-1");
  const std::string unauthorized = UnauthorizedReply().body;
  struct Case {
    std::string name;
    std::vector<std::string> fields;
  };
  for (const Case& c : std::vector<Case>{
           {"an announced length", {"Content-Length: 8000000"}},
           {"a chunked body", {"Transfer-Encoding: chunked"}},
           {"a wrong token", {"Content-Length: 8000000", "Authorization: Bearer tok-2"}},
       }) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port);
    ASSERT_TRUE(conn.ok());
    // Only the head is sent: the reply must come without the body.
    ASSERT_TRUE(conn.Send(Head("POST /api/v1/getTaskStatus HTTP/1.1", c.fields)));
    std::optional<RawReply> reply = conn.ReadReply(kReplyLimit);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(reply->body, unauthorized);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed(kCloseLimit));
    EXPECT_EQ(conn.pending(), "");
  }
  EXPECT_EQ(statusCalls.load(), 0);

  // Without a body the connection stays open after the 401.
  RawConnection keep(port);
  ASSERT_TRUE(keep.Send(Head("GET /api/v1/tasks HTTP/1.1")));
  std::optional<RawReply> refused = keep.ReadReply(kReplyLimit);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->Header("Connection"), "keep-alive");
  ASSERT_TRUE(keep.Send(Head("POST /api/v1/getTaskStatus HTTP/1.1",
                             {"Authorization: Bearer tok-1",
                              "Content-Length: " + std::to_string(kStatusIDs.size())}) +
                        kStatusIDs));
  std::optional<RawReply> served = keep.ReadReply(kReplyLimit);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body,
            R"({"code":200,"msg":"","data":{"status":"Running","url":"http://infer"}})");
  EXPECT_EQ(statusCalls.load(), 1);
}

TEST_F(ServerConnectionTest, BodiesBeyondTheBudgetAreRefusedUnreadAndTheBudgetComesBack) {
  HTTPServerOptions options;
  options.bodyBudget = 16u << 20;  // two bodies of 8,000,000 bytes fit, a third does not
  StartServer(options);
  constexpr size_t kBody = 8000000;
  const std::string head =
      Head("POST /api/v1/getTaskStatus HTTP/1.1", {"Content-Length: " + std::to_string(kBody)});
  RawConnection a(port), b(port);
  ASSERT_TRUE(a.Send(head));
  ASSERT_TRUE(b.Send(head));
  ASSERT_TRUE(
      testing::PollUntil([&] { return server->BodyBytesHeld() == 2 * kBody; }, kCloseLimit));

  RawConnection c(port);
  ASSERT_TRUE(c.Send(head));
  std::optional<RawReply> busy = c.ReadReply(kReplyLimit);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->Header("Retry-After"), "5");
  EXPECT_EQ(busy->Header("Connection"), "close");
  EXPECT_EQ(busy->body,
            "{\"code\":503,\"message\":\"服务繁忙：正在接收的请求体已达内存上限 16777216 "
            "字节，请稍后重试\",\"data\":null}");
  EXPECT_TRUE(c.WaitClosed(kCloseLimit));

  // A chunked body is charged as it arrives: with the budget used up it is cut off, with its
  // connection, without a reply.
  ASSERT_TRUE(c.Send(Head("POST /api/v1/getTaskStatus HTTP/1.1", {"Transfer-Encoding: chunked"})));
  (void)c.Send("100000\r\n" + std::string(1u << 20, ' ') + "\r\n");
  EXPECT_TRUE(c.WaitClosed(kCloseLimit));
  EXPECT_EQ(c.pending(), "");

  // The held bodies are served once they have arrived, and their charge comes back.
  ASSERT_TRUE(a.Send(std::string(kBody, ' ')));
  std::optional<RawReply> done = a.ReadReply(kReplyLimit);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, R"({"code":400,"message":"请求参数错误: EOF","data":null})");
  ASSERT_TRUE(testing::PollUntil([&] { return server->BodyBytesHeld() == kBody; }, kCloseLimit));
  RawConnection next(port);
  ASSERT_TRUE(next.Send(head + std::string(kBody, ' ')));
  std::optional<RawReply> fits = next.ReadReply(kReplyLimit);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->status, 200);
  ASSERT_TRUE(b.Send(std::string(kBody, ' ')));
  std::optional<RawReply> last = b.ReadReply(kReplyLimit);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, 200);
  EXPECT_TRUE(testing::PollUntil([&] { return server->BodyBytesHeld() == 0; }, kCloseLimit));
}

TEST_F(ServerConnectionTest, ChunkedBodiesAreServed) {
  StartServer();
  RawConnection conn(port);
  ASSERT_TRUE(
      conn.Send(Head("POST /api/v1/getTaskStatus HTTP/1.1", {"Transfer-Encoding: chunked"})));
  const std::string first = kStatusIDs.substr(0, 10), rest = kStatusIDs.substr(10);
  auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  ASSERT_TRUE(conn.Send(chunk(first) + chunk(rest) + "0\r\n\r\n"));
  std::optional<RawReply> reply = conn.ReadReply(kReplyLimit);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body,
            R"({"code":200,"msg":"","data":{"status":"Running","url":"http://infer"}})");
}

TEST_F(ServerConnectionTest, DeadlinesCloseWaitingConnectionsButNeverARequestBeingServed) {
  HTTPServerOptions options;
  options.headerTimeout = 1s;
  options.bodyTimeout = 1s;
  options.idleTimeout = 1s;
  StartServer(options);

  // A request whose handler runs longer than every deadline.
  RawConnection served(port);
  ASSERT_NO_FATAL_FAILURE(SendHeldSubmission(served));

  RawConnection silent(port);    // sends nothing
  RawConnection halfHead(port);  // a head that never ends
  RawConnection halfBody(port);  // a body that never ends
  RawConnection kept(port);      // a kept-alive connection after its request
  ASSERT_TRUE(halfHead.Send("GET /health HTTP/1.1\r\nHost: 127."));
  ASSERT_TRUE(
      halfBody.Send(Head("POST /api/v1/getTaskStatus HTTP/1.1", {"Content-Length: 10"}) + "{"));
  ASSERT_TRUE(kept.Send(Head("GET /health HTTP/1.1")));
  std::optional<RawReply> health = kept.ReadReply(kReplyLimit);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->Header("Connection"), "keep-alive");

  for (RawConnection* c : {&silent, &halfHead, &halfBody, &kept}) {
    EXPECT_TRUE(c->WaitClosed(kCloseLimit));
    EXPECT_EQ(c->pending(), "");  // closed without a reply
  }
  // Every deadline has passed for the request being served too: it is still open, and
  // gets its reply.
  EXPECT_FALSE(served.Drain());
  gate.Open();
  std::optional<RawReply> reply = served.ReadReply(kReplyLimit);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  // Its connection is idle from then on, and closed after the idle deadline.
  EXPECT_TRUE(served.WaitClosed(kCloseLimit));
}

TEST_F(ServerConnectionTest, AtTheCapTheConnectionIdleTheLongestMakesRoom) {
  HTTPServerOptions options;
  options.ioThreads = 1;
  options.maxConnections = 4;
  StartServer(options);
  // A connection whose request is being served is busy: never taken for an idle one.
  RawConnection busy(port);
  ASSERT_NO_FATAL_FAILURE(SendHeldSubmission(busy));
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 8; i++) idle.push_back(std::make_unique<RawConnection>(port));

  testing::CallResult health = Call(port, "GET", "/health", "", 20000);
  EXPECT_EQ(health.status, 200) << health.error;
  // The oldest idle connections made room, one by one.
  EXPECT_TRUE(idle[0]->WaitClosed(kCloseLimit));
  EXPECT_TRUE(idle[1]->WaitClosed(kCloseLimit));
  EXPECT_FALSE(busy.Drain());
  gate.Open();
  std::optional<RawReply> reply = busy.ReadReply(kReplyLimit);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerConnectionTest, HeadIsAnsweredLikeGetWithoutTheBody) {
  StartServer();
  struct Case {
    std::string path;
    int status;
    bool fixedBody;  // the GET body is the same every time
  };
  RawConnection conn(port);
  for (const Case& c : std::vector<Case>{{"/health", 200, true},
                                         {"/ready", 200, true},
                                         {"/metrics", 200, false},
                                         {"/swagger/index.html", 200, true},
                                         {"/swagger/doc.json", 200, true},
                                         {"/docs", 302, true},
                                         {"/nope", 404, true},
                                         {"/api/v1/getTaskStatus", 404, true}}) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(conn.Send(Head("HEAD " + c.path + " HTTP/1.1")));
    std::optional<RawReply> head = conn.ReadReply(kReplyLimit, /*toHead=*/true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->Header("Connection"), "keep-alive");
    const std::string length = head->Header("Content-Length");
    EXPECT_NE(length, "0");
    // The same connection goes on with a GET: nothing of a body came before its reply.
    ASSERT_TRUE(conn.Send(Head("GET " + c.path + " HTTP/1.1")));
    std::optional<RawReply> get = conn.ReadReply(kReplyLimit);
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->status, c.status);
    if (c.fixedBody) EXPECT_EQ(std::to_string(get->body.size()), length);
    EXPECT_EQ(get->Header("Content-Type"), head->Header("Content-Type"));
  }
  EXPECT_EQ(conn.pending(), "");

  // Other methods keep their 404.
  for (const char* method : {"OPTIONS", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(conn.Send(Head(std::string(method) + " /health HTTP/1.1")));
    std::optional<RawReply> reply = conn.ReadReply(kReplyLimit);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, "404 page not found");
  }
}

TEST_F(ServerConnectionTest, MalformedHeadsAreRefusedAndTheirConnectionsClosed) {
  StartServer();
  const std::string envelope =
      R"({"code":400,"message":"http: invalid header field name: it holds a blank","data":null})";
  for (const std::string& field :
       {std::string("Transfer-Encoding : chunked"), std::string("Content-Length : 5"),
        std::string("X Forwarded: 1")}) {
    SCOPED_TRACE(field);
    RawConnection conn(port);
    ASSERT_TRUE(conn.Send(Head("POST /api/v1/getTaskStatus HTTP/1.1", {field}) + "5\r\nhello\r\n"));
    std::optional<RawReply> reply = conn.ReadReply(kReplyLimit);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, envelope);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed(kCloseLimit));
    EXPECT_EQ(conn.pending(), "");  // nothing after the body was taken for a request
  }
  EXPECT_EQ(statusCalls.load(), 0);

  // A head beyond its limit ends the connection without a reply.
  RawConnection big(port);
  (void)big.Send(Head("GET /health HTTP/1.1", {"X-Big: " + std::string(70 * 1024, 'x')}));
  EXPECT_TRUE(big.WaitClosed(kCloseLimit));
  EXPECT_EQ(big.pending(), "");
  EXPECT_EQ(Call(port, "GET", "/health").status, 200);
}

}  // namespace
}  // namespace orvalo
