#include "platform/platform_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "platform/login_session.h"
#include "service/common/task_submitter.h"
#include "testing/local_http_server.h"

namespace orvalo {
namespace {

using ::testing::HasSubstr;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LocalHttpServer;

// Runs `f` and returns what it printed on standard output.
template <class F>
std::string CaptureOutput(F&& f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

// ---- the wire ----

TEST(PlatformAPITest, EachExchangeCarriesItsOwnCallersTokenAndTheLoginNone) {
  LocalHttpServer server([](const HttpRequest&) {
    return HttpResponse::Json(R"({"code":"OK","message":"","data":"log"})");
  });
  auto api = NewPlatformAPI(server.url(), std::chrono::seconds(10));
  // Threads sharing one connection object, each with its own token: a token set as shared
  // state before sending would, sooner or later, go out with another thread's exchange.
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        auto r = Call(*api, exchange::kJobLogs, "tok-" + std::to_string(t),
                      Query{{"jobSetID", "js-" + std::to_string(t)}, {"localJobID", "1"}});
        if (!r) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  auto login = Call(*api, exchange::Login("/login"), std::nullopt, Json::object());
  EXPECT_FALSE(login);  // "OK" is not the login's success code

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), static_cast<size_t>(kThreads * kEach + 1));
  for (const HttpRequest& r : requests) {
    if (r.path == "/login") {
      EXPECT_FALSE(r.HasHeader("Authorization")) << r.rawHead;
      continue;
    }
    EXPECT_EQ(r.path, "/wuq/v2/jobs/logs");
    const std::string jobSet = r.query.substr(r.query.find("jobSetID=js-") + 12, 1);
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-" + jobSet) << r.rawHead;
  }
}

TEST(PlatformAPITest, RepliesAreJudgedByTheirWrapper) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    std::string code;     // of the refusal
    std::string message;  // of the refusal
    bool unreadable;
  };
  const std::vector<Case> cases = {
      {"text code OK", R"({"code":"OK","message":"","data":"the log"})", true, "", "", false},
      {"text code refused", R"({"code":"ERR","message":"no such job","data":""})", false, "ERR",
       "no such job", false},
      {"not JSON", "<html>", false, "", "", true},
      {"wrong data type", R"({"code":"OK","message":"","data":{"a":1}})", false, "", "", true},
  };
  for (const Case& c : cases) {
    auto r = ReadReply<TaskLogResponse>(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) continue;
    const auto* refusal = r.error().find<PlatformRefusal>();
    const auto* unreadable = r.error().find<UnreadableReply>();
    EXPECT_EQ(unreadable != nullptr, c.unreadable) << c.name;
    EXPECT_EQ(refusal != nullptr, !c.unreadable) << c.name;
    EXPECT_EQ(ReplyBodyOf(r.error()), c.body) << c.name;
    if (refusal != nullptr) {
      EXPECT_EQ(refusal->Code, c.code) << c.name;
      EXPECT_EQ(refusal->Message, c.message) << c.name;
      EXPECT_EQ(r.error().text(), "code: " + c.code + ", message: " + c.message) << c.name;
    }
  }
  // Numeric codes: 200 is the success, and "msg" the message.
  EXPECT_TRUE(ReadReply<ClusterInfoResponse>(R"({"code":200,"msg":"","data":{"list":[]}})"));
  auto refused = ReadReply<ClusterInfoResponse>(R"({"code":500,"msg":"down","data":{}})");
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().find<PlatformRefusal>(), nullptr);
  EXPECT_EQ(refused.error().find<PlatformRefusal>()->Code, "500");
  EXPECT_EQ(refused.error().find<PlatformRefusal>()->Message, "down");
}

TEST(PlatformAPITest, ARefusedStatusKeepsItsHTTPStatusForTheLoginPolicy) {
  LocalHttpServer server([](const HttpRequest&) {
    HttpResponse r = HttpResponse::Json("{}", 401, "Unauthorized");
    return r;
  });
  auto api = NewPlatformAPI(server.url(), std::chrono::seconds(10));
  auto r = Call(*api, exchange::kJobSetDetails, "old", Query{{"jobSetID", "j"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsUnauthorized(r.error()));
  EXPECT_TRUE(IsUnauthorized(Wrap("context", r.error())));
  EXPECT_FALSE(IsUnauthorized(Error("401 Unauthorized")));  // text alone is not the status
}

// ---- the login policy ----

class CountingLogins : public LoginSource {
 public:
  Result<AuthData> GetToken(const ContextPtr&) override {
    std::lock_guard lock(mu_);
    ++logins;
    if (failNext) return Fail("获取token失败: down");
    AuthData a;
    a.Token = "t" + std::to_string(logins);
    return a;
  }
  void InvalidateToken() override {
    std::lock_guard lock(mu_);
    ++invalidations;
  }
  std::mutex mu_;
  int logins = 0;
  int invalidations = 0;
  bool failNext = false;
};

Error Refused() { return Error::WithPayload("401 Unauthorized", HTTPError{401, "401 Unauthorized"}); }

TEST(LoginSessionTest, ARefusedTokenIsRenewedOnceAndTheExchangeRepeatedOnce) {
  struct Case {
    std::string name;
    std::vector<Result<int>> answers;  // of the exchange, in turn
    bool loginFails;
    std::string want;  // the outcome: a value or an error text
    int wantCalls;
    int wantLogins;
  };
  const std::vector<Case> cases = {
      {"success", {7}, false, "7", 1, 0},
      {"other failure", {Fail(Error("500 Internal Server Error"))}, false,
       "500 Internal Server Error", 1, 0},
      {"refused then fine", {Fail(Refused()), 8}, false, "8", 2, 1},
      {"refused twice", {Fail(Refused()), Fail(Refused())}, false, "401 Unauthorized", 2, 1},
      {"login fails", {Fail(Refused())}, true, "获取token失败: down", 1, 1},
  };
  for (const Case& c : cases) {
    CountingLogins source;
    source.failNext = c.loginFails;
    AuthData initial;
    initial.Token = "t0";
    LoginSession session(source, initial);
    AuthData auth = initial;
    int calls = 0;
    std::vector<std::string> tokens;
    std::string printed = CaptureOutput([&] {
      auto r = session.Run(Context::Background(), auth, [&](const AuthData& a) -> Result<int> {
        tokens.push_back(a.Token);
        return c.answers.at(calls++);
      });
      EXPECT_EQ(r ? std::to_string(*r) : r.error().text(), c.want) << c.name;
    });
    EXPECT_EQ(calls, c.wantCalls) << c.name;
    EXPECT_EQ(source.logins, c.wantLogins) << c.name;
    EXPECT_EQ(source.invalidations, c.wantLogins) << c.name;
    if (c.wantLogins > 0) EXPECT_THAT(printed, HasSubstr("登录已失效(HTTP 401)")) << c.name;
    if (c.wantCalls == 2) EXPECT_EQ(tokens, (std::vector<std::string>{"t0", "t1"})) << c.name;
  }
}

TEST(LoginSessionTest, ThreadsRefusedTheSameTokenLogInOnce) {
  CountingLogins source;
  AuthData initial;
  initial.Token = "t0";
  LoginSession session(source, initial);
  constexpr int kThreads = 4;
  std::latch refused(kThreads);
  std::vector<std::thread> threads;
  std::vector<std::string> finalTokens(kThreads);
  CaptureOutput([&] {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        AuthData auth = initial;
        auto r = session.Run(Context::Background(), auth, [&](const AuthData& a) -> Result<int> {
          if (a.Token == "t0") {
            refused.arrive_and_wait();  // every thread holds the old token's refusal
            return Fail(Refused());
          }
          return 1;
        });
        EXPECT_TRUE(r);
        finalTokens[t] = auth.Token;
      });
    }
    for (auto& th : threads) th.join();
  });
  EXPECT_EQ(source.logins, 1);
  for (const std::string& tok : finalTokens) EXPECT_EQ(tok, "t1");
}

// ---- services over a fake platform ----

// Answers every exchange with one canned body and records what was sent.
class FakePlatform : public PlatformAPI {
 public:
  struct Sent {
    std::string token;
    Method method;
    std::string path;
    Json body;
  };
  explicit FakePlatform(std::string reply) : reply_(std::move(reply)) {}

  Result<std::string> Send(Bearer token, Method method, std::string_view path, const Query&,
                           const Json* body) override {
    sent.push_back(Sent{token ? std::string(*token) : "<none>", method, std::string(path),
                        body != nullptr ? *body : Json()});
    return reply_;
  }
  Result<std::string> Upload(const ContextPtr&, Bearer, const std::string&, const std::string&,
                             const std::vector<std::string>&,
                             const std::map<std::string, std::string>&) override {
    return Fail("not used");
  }
  Result<std::string> Download(Bearer, const std::string&, const std::string&) override {
    return Fail("not used");
  }

  std::vector<Sent> sent;

 private:
  std::string reply_;
};

TEST(PlatformAPITest, ServicesCanBeTestedOverAFakePlatform) {
  auto fake =
      std::make_shared<FakePlatform>(R"({"code":"OK","message":"","data":{"jobSetID":"js-9"}})");
  auto submitter = NewTaskSubmitter(fake, "AI");
  AuthData login;
  login.Token = "secret-token";
  RunConfig config;
  config.Command = "python train.py";
  Result<SubmittedJobSet> r;
  CaptureOutput([&] {
    r = submitter->SubmitTask(Context::Background(), login, config, "cluster-1",
                              BindResultSet{.BindCodeID = 1});
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->JobSetID, "js-9");
  ASSERT_EQ(fake->sent.size(), 1u);
  EXPECT_EQ(fake->sent[0].token, "secret-token");
  EXPECT_EQ(fake->sent[0].method, Method::kPost);
  EXPECT_EQ(fake->sent[0].path, "/wuq/v2/jobs/submit");
  EXPECT_EQ(fake->sent[0].body, ToJson(r->Request));
}

}  // namespace
}  // namespace orvalo
