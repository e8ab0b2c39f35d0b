/*
 * Runs the token service against local HTTP servers with scripted replies and checks the requests
 * it sends, what it keeps between calls and the error texts it returns. Settings points a service
 * at a server, and the server's record of requests shows how many logins took place. GetToken logs
 * in when no token is held and shares the result until InvalidateToken drops it; GetClusterID gets
 * a token the same way and then asks for the cluster list. Handlers read test variables by
 * reference, so those variables are declared before the server that uses them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/http_client.h"
#include "service/auth/token_service.h"
#include "testing/local_http_server.h"
#include "testing/poll.h"

namespace orvalo {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::LocalHttpServer;
using namespace std::chrono_literals;

// The tokenHead ends in a space because it is put directly before the token, giving "Bearer tok-1"
// in the Authorization header. The user's id and buckets sit in a second data object inside
// wuqUserInfo.
const std::string kLoginOK =
    R"({"code":200,"message":"success","data":{"tokenHead":"Bearer ","expiresIn":3600,)"
    R"("wuqUserInfo":{"code":"OK","data":{"userID":7,"buckets":{"code":11,"dataset":12,"model":13}}},)"
    R"("token":"tok-1"}})";

// The login address is BaseURL followed by AuthURL, so requests arrive at /api/auth/login. The
// timeout is in seconds.
APIConfig Settings(const LocalHttpServer& server, int64_t timeout = 5) {
  APIConfig cfg;
  cfg.BaseURL = server.url() + "/api";
  cfg.AuthURL = "/auth/login";
  cfg.Username = "alice";
  cfg.Password = "pw";
  cfg.Timeout = timeout;
  return cfg;
}

TEST(TokenServiceTest, LogsInOnceAndSharesTheRecord) {
  LocalHttpServer server([](const HttpRequest&) { return HttpResponse::Json(kLoginOK); });
  auto svc = NewTokenService(Settings(server));
  ::testing::internal::CaptureStdout();
  auto first = svc->GetToken(Context::Background());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->Token, "tok-1");
  EXPECT_EQ(first->WuqUserInfo.Data.UserID, 7);
  EXPECT_EQ(first->WuqUserInfo.Data.Buckets_.Dataset, 12);
  auto second = svc->GetToken(Context::Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Token, "tok-1");

  auto reqs = server.requests();
  // Two GetToken calls, one request: the second was answered from the kept record.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/auth/login");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Compared as exact text, so the order of the keys matters as well: password comes before
  // username.
  EXPECT_EQ(reqs[0].body, R"({"password":"pw","username":"alice"})");
  // Looks for the password with its JSON quotes, as it would appear if the login body were
  // printed.
  EXPECT_EQ(out.find("\"pw\""), std::string::npos) << out;
}

TEST(TokenServiceTest, EmptyCredentialsAreStillSent) {
  LocalHttpServer server([](const HttpRequest&) { return HttpResponse::Json(kLoginOK); });
  APIConfig cfg = Settings(server);
  cfg.Username.clear();
  cfg.Password.clear();
  ASSERT_TRUE(NewTokenService(cfg)->GetToken(Context::Background()).has_value());
  // Both keys stay in the body with empty values; the service neither drops them nor refuses to
  // log in.
  EXPECT_EQ(server.requests().at(0).body, R"({"password":"","username":""})");
}

TEST(TokenServiceTest, ConcurrentCallersShareOneLogin) {
  LocalHttpServer server([](const HttpRequest&) {
    HttpResponse r = HttpResponse::Json(kLoginOK);
    // Keeps the login open long enough for the threads to overlap. A thread that comes later finds
    // the kept token, so one request is expected in either case.
    r.delay = 300ms;
    return r;
  });
  auto svc = NewTokenService(Settings(server));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = svc->GetToken(Context::Background());
      if (r && r->Token == "tok-1") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST(TokenServiceTest, InvalidateTokenMakesTheNextCallLogInAgain) {
  LocalHttpServer server([](const HttpRequest&) { return HttpResponse::Json(kLoginOK); });
  auto svc = NewTokenService(Settings(server));
  ASSERT_TRUE(svc->GetToken(Context::Background()).has_value());
  svc->InvalidateToken();
  ASSERT_TRUE(svc->GetToken(Context::Background()).has_value());
  // One login before the invalidation and one after it; without the call in between the count
  // would stay at 1.
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST(TokenServiceTest, LoginFailures) {
  struct Case {
    HttpResponse reply;
    std::string want;  // a prefix of the error text
  };
  // In order: an HTTP error status, a reply whose token is empty, a code given as a string instead
  // of a number, a body that is not JSON, and a reply whose own code reports the failure, where
  // its message becomes the error text.
  std::vector<Case> cases = {
      {HttpResponse::Json(R"({"code":401})", 401, "Unauthorized"),
       "获取token失败: 401 Unauthorized"},
      {HttpResponse::Json(R"({"code":200,"data":{"token":""}})"), "无效的token响应"},
      {HttpResponse::Json(R"({"code":"200","data":{"token":"x"}})"), "解析token响应失败: "},
      {HttpResponse::Json("not json"), "解析token响应失败: "},
      {HttpResponse::Json(R"({"code":500,"message":"bad credentials"})"),
       "获取token失败: bad credentials"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that the count of 2 below covers this case's two calls alone.
    LocalHttpServer server([&](const HttpRequest&) { return c.reply; });
    auto svc = NewTokenService(Settings(server));
    auto r = svc->GetToken(Context::Background());
    ASSERT_FALSE(r.has_value()) << c.want;
    // Only the beginning is compared, since parse errors go on with the parser's own wording.
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
    // Nothing was cached: the next call logs in again.
    EXPECT_FALSE(svc->GetToken(Context::Background()).has_value());
    EXPECT_EQ(server.requestCount(), 2u);
  }
  // The HTTP status stays retrievable through the wrapping.
  LocalHttpServer server(
      [](const HttpRequest&) { return HttpResponse::Json("{}", 401, "Unauthorized"); });
  auto r = NewTokenService(Settings(server))->GetToken(Context::Background());
  ASSERT_NE(r.error().find<HTTPError>(), nullptr);
  EXPECT_EQ(r.error().find<HTTPError>()->StatusCode, 401);
}

TEST(TokenServiceTest, TransportFailureAndTimeout) {
  // Nothing listens: the connection is refused.
  LocalHttpServer unused([](const HttpRequest&) { return HttpResponse::Json(kLoginOK); });
  APIConfig refused = Settings(unused);
  // Replaces the address of the running server with a port that has no listener.
  refused.BaseURL = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/api";
  auto down = NewTokenService(refused)->GetToken(Context::Background());
  ASSERT_FALSE(down.has_value());
  // The text names the method and the full URL before the cause; the cause itself is left out of
  // the comparison.
  EXPECT_TRUE(down.error().text().starts_with("获取token失败: Post \"" + refused.BaseURL +
                                              "/auth/login\": "))
      << down.error().text();
  EXPECT_EQ(down.error().find<HTTPError>(), nullptr) << "no HTTP status without a reply";

  // The platform would answer after 30 s; the 1-second time-out of the settings ends the
  // login first (were it not applied, the login would succeed).
  LocalHttpServer slow([](const HttpRequest&) {
    HttpResponse r = HttpResponse::Json(kLoginOK);
    r.delay = 30s;
    return r;
  });
  auto r = NewTokenService(Settings(slow, 1))->GetToken(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().text().starts_with("获取token失败: Post \"" + slow.url() + "/api/auth/login\": "))
      << r.error().text();
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
}

TEST(TokenServiceTest, AWaiterGivesUpWhenItsContextEndsWhileALoginHangs) {
  std::atomic<bool> release{false};
  LocalHttpServer server([&](const HttpRequest&) {
    while (!release) std::this_thread::sleep_for(10ms);
    return HttpResponse::Json(kLoginOK);
  });
  // The 30-second timeout keeps the login from failing by itself while the waiter is being
  // checked.
  auto svc = NewTokenService(Settings(server, 30));
  auto first = std::async(std::launch::async, [&] { return svc->GetToken(Context::Background()); });
  // The first caller's login has reached the platform and hangs there.
  const bool reached = testing::PollUntil([&] { return server.connections() > 0; }, 30s);
  // The future from std::async blocks in its destructor until the call returns, so leaving the
  // test with the login still held would hang.
  if (!reached) release = true;  // lets the login end, so that the test ends too
  ASSERT_TRUE(reached) << "the login never reached the platform";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The lambda takes its own copy of the context, while the original stays usable for the last
  // check.
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] { return svc->GetToken(ctx); });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);  // it waits for the login
  cancel();
  // Returns while the server still holds the login, so it is the cancellation that ended the wait.
  // Setting release any earlier would blur that.
  auto given_up = waiter.get();
  ASSERT_FALSE(given_up.has_value());
  EXPECT_EQ(given_up.error().text(), "获取token失败: context canceled");
  release = true;
  // The waiter's cancellation did not disturb the login it was waiting for: the first caller still
  // gets the token.
  auto r = first.get();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Token, "tok-1");
  // The cached token now serves everyone, also a caller whose context has ended.
  EXPECT_TRUE(svc->GetToken(ctx).has_value());
}

// Builds a cluster list reply from pairs of id and name. A code other than 200 together with msg
// makes it a reported failure.
std::string ClusterList(const std::vector<std::pair<std::string, std::string>>& items,
                        int code = 200, const std::string& msg = "ok") {
  Json list = Json::array();
  for (const auto& [id, name] : items) {
    list.push_back(Json{{"id", id}, {"adapterId", "a"}, {"name", name}, {"nickname", name}});
  }
  Json j = {{"code", code}, {"msg", msg}, {"data", {{"list", list}}}, {"traceId", "t"}};
  return j.dump();
}

TEST(TokenServiceTest, ClusterLookup) {
  // Changed before each lookup; the handler reads it when the list request arrives.
  std::string listReply;
  LocalHttpServer server([&](const HttpRequest& req) {
    if (req.path == "/api/auth/login") return HttpResponse::Json(kLoginOK);
    return HttpResponse::Json(listReply);
  });
  auto svc = NewTokenService(Settings(server));
  struct Case {
    std::string reply;
    std::string label;
    std::string want;  // id, or error text when wantError
    bool wantError;
  };
  std::vector<std::pair<std::string, std::string>> page;
  // Exactly as many clusters as the pageSize of 30 in the request, named c1 to c30, so c31 is
  // missing from a full page.
  for (int i = 1; i <= 30; ++i) page.push_back({"id" + std::to_string(i), "c" + std::to_string(i)});
  // The first of two equal names wins, names are compared with their case, and a null list counts
  // as an empty one. A full page without a match ends in "not found" with no request for a second
  // page.
  std::vector<Case> cases = {
      {ClusterList({{"1", "gpu"}, {"2", "default"}}), "default", "2", false},
      {ClusterList({{"1", "default"}, {"2", "default"}}), "default", "1", false},
      {ClusterList({{"1", "Default"}}), "default", "未找到集群: default", true},
      {ClusterList(page), "c31", "未找到集群: c31", true},
      {ClusterList({}, 500, "adapter down"), "default", "获取集群ID失败: adapter down", true},
      {R"({"code":200,"data":{"list":null}})", "x", "未找到集群: x", true},
  };
  for (const auto& c : cases) {
    listReply = c.reply;
    auto r = svc->GetClusterID(Context::Background(), c.label);
    if (c.wantError) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.want);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
  auto reqs = server.requests();
  // With six cases this is 7 requests: the token of the first lookup serves the later ones, while
  // the lists are fetched anew each time.
  ASSERT_EQ(reqs.size(), 1u + cases.size());  // one login, then one list request per call
  EXPECT_EQ(reqs[1].target, "/api/qtx/v1/adapter/cluster/getClusterBaseInfo?pageNum=1&pageSize=30");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[1].method, "GET");
}

TEST(TokenServiceTest, ClusterLookupFailures) {
  // 0 refuses the login, 1 accepts it but answers the list with 404, and 2 answers the list with a
  // code of the wrong type.
  int mode = 0;
  LocalHttpServer server([&](const HttpRequest& req) {
    if (req.path == "/api/auth/login") {
      if (mode == 0) return HttpResponse::Json("{}", 401, "Unauthorized");
      return HttpResponse::Json(kLoginOK);
    }
    if (mode == 1) return HttpResponse::Json("gone", 404, "Not Found");
    return HttpResponse::Json(R"({"code":"200"})");
  });
  auto svc = NewTokenService(Settings(server));
  auto noLogin = svc->GetClusterID(Context::Background(), "default");
  ASSERT_FALSE(noLogin.has_value());
  // The prefix appears twice because GetToken adds it and GetClusterID adds it again around that
  // error.
  EXPECT_EQ(noLogin.error().text(), "获取token失败: 获取token失败: 401 Unauthorized");
  mode = 1;
  // The refused login left nothing behind, so this call logs in again, succeeds and gets as far as
  // the list request.
  auto notFound = svc->GetClusterID(Context::Background(), "default");
  ASSERT_FALSE(notFound.has_value());
  // A failed list request comes back as the bare status, without the prefix that token errors
  // carry.
  EXPECT_EQ(notFound.error().text(), "404 Not Found");
  mode = 2;
  auto badJson = svc->GetClusterID(Context::Background(), "default");
  ASSERT_FALSE(badJson.has_value());
  // The parser's message names the type it found, a string where a number was expected; the rest
  // of its wording is not fixed here.
  EXPECT_NE(badJson.error().text().find("string"), std::string::npos) << badJson.error().text();
}

}  // namespace
}  // namespace orvalo
