#include "platform/platform_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "platform/platform_session.h"
#include "service/common/task_submitter.h"
#include "testing/local_http_server.h"
#include "testing/output_capture.h"

namespace orvalo {
namespace {

using ::testing::HasSubstr;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LocalHttpServer;

// Runs `f` and returns what it printed on standard output; the capture ends whichever way
// `f` leaves.
template <class F>
std::string CaptureOutput(F&& f) {
  testing::OutputCapture captured(testing::OutputCapture::kStdout);
  f();
  return captured.Take();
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
    auto r = ReadReply<TaskLogResponse>(c.body, Family::kLogs);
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
  EXPECT_TRUE(ReadReply<ClusterInfoResponse>(R"({"code":200,"msg":"","data":{"list":[]}})",
                                             Family::kClusters));
  auto refused =
      ReadReply<ClusterInfoResponse>(R"({"code":500,"msg":"down","data":{}})", Family::kClusters);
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

// ---- what a failure means ----

Error Refusal(std::string code, std::string message) {
  return Error::WithPayload("code: " + code + ", message: " + message,
                            PlatformRefusal{code, message, ""});
}

TEST(ExchangeFailureTest, EachFailureMeansOneThingForItsExchange) {
  using EF = ExchangeFailure;
  const Error http401 = Error::WithPayload("401 Unauthorized", HTTPError{401, "401 Unauthorized"});
  const Error http404 = Error::WithPayload("404 Not Found", HTTPError{404, "404 Not Found"});
  struct Case {
    std::string name;
    Family family;
    Error error;
    EF want;
  };
  const std::vector<Case> cases = {
      {"401 anywhere", Family::kUpload, http401, EF::kRefusedToken},
      {"code Unauthorized", Family::kLogs, Refusal("Unauthorized", "token expired"),
       EF::kRefusedToken},
      {"text alone is no status", Family::kLogs, Error("401 Unauthorized"), EF::kOther},
      {"time-out of the transport", Family::kDetails,
       Error::WithPayload("GET \"x\": Operation timed out", TransportFault{true}), EF::kTimedOut},
      {"refused connection", Family::kDetails,
       Error::WithPayload("GET \"x\": Connection refused", TransportFault{false}), EF::kOther},
      {"details NotFound", Family::kDetails, Refusal("NotFound", "no job set"), EF::kJobSetUnknown},
      {"details notfound", Family::kDetails, Refusal("notfound", ""), EF::kJobSetUnknown},
      {"details message", Family::kDetails, Refusal("Failed", "query job set: record NOT FOUND"),
       EF::kJobSetUnknown},
      {"details busy", Family::kDetails, Refusal("Failed", "busy"), EF::kOther},
      {"details HTTP 404", Family::kDetails, http404, EF::kOther},
      {"not found elsewhere", Family::kLogs, Refusal("NotFound", "no log"), EF::kOther},
      {"results not yet", Family::kResults, Refusal("NotFound", "query qtx job: record not found"),
       EF::kResultNotYet},
      {"results other", Family::kResults, Refusal("NotFound", "record not found"), EF::kOther},
      {"presign name", Family::kPresign, Refusal("PackageExists", "bucket 1 holds x"),
       EF::kNameTaken},
      {"upload name", Family::kUpload, Refusal("PackageExists", "bucket 1 holds x"),
       EF::kNameTaken},
      {"binding name", Family::kBinding, Refusal("NameExists", "taken"), EF::kNameTaken},
      {"submit name", Family::kSubmit, Refusal("NameExists", "taken"), EF::kNameTaken},
      {"name at details", Family::kDetails, Refusal("NameExists", "taken"), EF::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyFailure(c.family, c.error), c.want) << c.name;
    // Recorded once, the meaning survives any wrapping; the text stays as it was.
    const Error classified = Classified(c.family, c.error);
    EXPECT_EQ(classified.text(), c.error.text()) << c.name;
    EXPECT_EQ(FailureOf(Wrap("outer", classified)), c.want) << c.name;
  }
}

TEST(ExchangeFailureTest, CallRecordsTheMeaningOfRealReplies) {
  std::atomic<int> mode{0};
  std::latch release(1);
  LocalHttpServer server([&](const HttpRequest&) {
    switch (mode.load()) {
      case 0:
        return HttpResponse::Json(R"({"code":"NotFound","message":"no such job set","data":{}})");
      case 1:
        return HttpResponse::Json(R"({"code":"OK"})", 401, "Unauthorized");
      default:
        release.wait();  // held until the client has given up
        return HttpResponse::Json(R"({"code":"OK"})");
    }
  });
  auto api = NewPlatformAPI(server.url(), std::chrono::milliseconds(300));
  const Query q{{"jobSetID", "j"}, {"localJobID", "1"}};
  auto unknown = Call(*api, exchange::kJobSetDetails, "t", q);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(FailureOf(unknown.error()), ExchangeFailure::kJobSetUnknown);
  auto logs = Call(*api, exchange::kJobLogs, "t", q);  // the same reply means nothing here
  ASSERT_FALSE(logs);
  EXPECT_EQ(FailureOf(logs.error()), ExchangeFailure::kOther);
  mode = 1;
  auto refused = Call(*api, exchange::kJobLogs, "t", q);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsUnauthorized(refused.error()));
  mode = 2;
  auto slow = Call(*api, exchange::kInferenceDetails, "t", q);
  release.count_down();
  ASSERT_FALSE(slow);
  EXPECT_EQ(FailureOf(slow.error()), ExchangeFailure::kTimedOut) << slow.error().text();
}

TEST(ExchangeFailureTest, ABindingIsJudgedByItsIdInsideTheMessage) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    bool unreadable;
    ExchangeFailure meaning;
  };
  const std::vector<Case> cases = {
      {"bound", R"({"message":"{\"bindingID\":5001}"})", true, false, ExchangeFailure::kOther},
      {"id zero", R"({"message":"{\"bindingID\":0}"})", false, false, ExchangeFailure::kOther},
      {"message not JSON", R"({"message":"oops"})", false, true, ExchangeFailure::kOther},
      {"name taken", R"({"code":"NameExists","message":"{\"bindingID\":0,\"error\":\"taken\"}"})",
       false, false, ExchangeFailure::kNameTaken},
      {"numeric code is not read", R"({"code":200,"message":"{\"bindingID\":7}"})", true, false,
       ExchangeFailure::kOther},
  };
  for (const Case& c : cases) {
    auto r = ReadReply<BindingResponse>(c.body, Family::kBinding);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) continue;
    EXPECT_EQ(r.error().find<UnreadableReply>() != nullptr, c.unreadable) << c.name;
    EXPECT_EQ(FailureOf(r.error()), c.meaning) << c.name;
    EXPECT_EQ(ReplyBodyOf(r.error()), c.body) << c.name;
  }
}

// ---- the session's login policy ----

// Logs in with tokens "t1", "t2", ... (or "t1" every time, with `sameToken`: a platform that
// keeps one token per account); a login can be made to fail, or to say it has begun
// (`entered`) and wait for `release`.
class CountingLogins {
 public:
  LoginSource Source() {
    return [this](const ContextPtr&) -> Result<AuthData> {
      if (entered) entered->count_down();
      if (release) release->wait();
      std::lock_guard lock(mu_);
      ++logins;
      if (failNext) return Fail("获取token失败: down");
      AuthData a;
      a.Token = "t" + std::to_string(sameToken ? 1 : logins);
      return a;
    };
  }
  std::mutex mu_;
  int logins = 0;
  bool failNext = false;
  bool sameToken = false;
  std::latch* entered = nullptr;
  std::latch* release = nullptr;
};

Error Refused() {
  return Error::WithPayload("401 Unauthorized", HTTPError{401, "401 Unauthorized"});
}

TEST(PlatformSessionTest, ARefusedTokenIsRenewedOnceAndOnlyThatExchangeRepeatedOnce) {
  struct Case {
    std::string name;
    std::vector<Result<int>> answers;  // of the exchange, in turn
    bool renewalFails;
    std::string want;  // the outcome: a value or an error text
    std::vector<std::string> wantTokens;
    int wantLogins;  // the first login included
    ExchangeFailure wantMeaning;
    bool sameToken = false;  // every login gives "t1"
  };
  const std::vector<Case> cases = {
      {"success", {7}, false, "7", {"t1"}, 1, ExchangeFailure::kOther},
      {"other failure",
       {Fail(Error("500 Internal Server Error"))},
       false,
       "500 Internal Server Error",
       {"t1"},
       1,
       ExchangeFailure::kOther},
      {"refused once", {Fail(Refused()), 8}, false, "8", {"t1", "t2"}, 2, ExchangeFailure::kOther},
      {"refused twice",
       {Fail(Refused()), Fail(Refused())},
       false,
       "重新登录后仍被拒绝: 401 Unauthorized",
       {"t1", "t2"},
       2,
       ExchangeFailure::kRefusedToken},
      {"renewal fails",
       {Fail(Refused())},
       true,
       "重新登录失败: 获取token失败: down",
       {"t1"},
       2,
       ExchangeFailure::kOther},
      // The new login gives the refused token back: the exchange is still repeated once.
      {"same token, refused once",
       {Fail(Refused()), 9},
       false,
       "9",
       {"t1", "t1"},
       2,
       ExchangeFailure::kOther,
       true},
      {"same token, refused twice",
       {Fail(Refused()), Fail(Refused())},
       false,
       "重新登录后仍被拒绝: 401 Unauthorized",
       {"t1", "t1"},
       2,
       ExchangeFailure::kRefusedToken,
       true},
  };
  for (const Case& c : cases) {
    CountingLogins logins;
    logins.sameToken = c.sameToken;
    PlatformSession session(logins.Source(), std::chrono::seconds(10));
    ASSERT_TRUE(session.Current(Context::Background())) << c.name;  // the run's first login
    logins.failNext = c.renewalFails;
    size_t calls = 0;
    std::vector<std::string> tokens;
    std::string printed = CaptureOutput([&] {
      auto r = session.WithToken<int>(Context::Background(), [&](const std::string& token) {
        tokens.push_back(token);
        return c.answers.at(calls++);
      });
      EXPECT_EQ(r ? std::to_string(*r) : r.error().text(), c.want) << c.name;
      if (!r) EXPECT_EQ(FailureOf(r.error()), c.wantMeaning) << c.name;
    });
    EXPECT_EQ(tokens, c.wantTokens) << c.name;
    EXPECT_EQ(logins.logins, c.wantLogins) << c.name;
    if (c.wantLogins > 1) EXPECT_THAT(printed, HasSubstr("登录已失效(HTTP 401)")) << c.name;
  }
}

// Another exchange renewed meanwhile, and its newer token has expired too by the time this
// exchange is repeated: that refusal is not the end, one more (fresh) login is.
TEST(PlatformSessionTest, ANewerTokenRefusedTooIsRenewedOnceMore) {
  CountingLogins logins;
  PlatformSession session(logins.Source(), std::chrono::seconds(10));
  ASSERT_TRUE(session.Current(Context::Background()));
  std::vector<std::string> tokens;
  Result<std::string> r;
  CaptureOutput([&] {
    r = session.WithToken<std::string>(
        Context::Background(), [&](const std::string& token) -> Result<std::string> {
          tokens.push_back(token);
          if (token == "t1") {
            (void)session.Renew(Context::Background(), "t1");  // another exchange's renewal
            return Fail(Refused());
          }
          if (token == "t2") return Fail(Refused());
          return token;
        });
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "t3");
  EXPECT_EQ(tokens, (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(logins.logins, 3);
}

TEST(PlatformSessionTest, ThreadsRefusedTheSameTokenLogInOnce) {
  CountingLogins logins;
  PlatformSession session(logins.Source(), std::chrono::seconds(10));
  ASSERT_TRUE(session.Current(Context::Background()));
  constexpr int kThreads = 4;
  std::latch refused(kThreads);
  std::vector<std::thread> threads;
  std::vector<std::string> finalTokens(kThreads);
  CaptureOutput([&] {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto r = session.WithToken<std::string>(
            Context::Background(), [&](const std::string& token) -> Result<std::string> {
              if (token == "t1") {
                refused.arrive_and_wait();  // every thread holds the old token's refusal
                return Fail(Refused());
              }
              return token;
            });
        EXPECT_TRUE(r) << r.error().text();
        if (r) finalTokens[t] = *r;
      });
    }
    for (auto& th : threads) th.join();
  });
  EXPECT_EQ(logins.logins, 2);  // the first login and one renewal
  for (const std::string& tok : finalTokens) EXPECT_EQ(tok, "t2");
}

TEST(PlatformSessionTest, ACallerWaitingForAnotherLoginGivesUpWithItsContext) {
  CountingLogins logins;
  std::latch entered(1);
  std::latch release(1);
  logins.entered = &entered;
  logins.release = &release;
  logins.failNext = true;
  PlatformSession session(logins.Source(), std::chrono::seconds(30));
  Result<AuthData> first = Fail("not yet");
  std::thread starter([&] { first = session.Current(Context::Background()); });
  entered.wait();  // the login is under way and hangs
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Result<AuthData> waiter = Fail("not yet");
  std::thread waiting([&, ctx = ctx] { waiter = session.Current(ctx); });
  cancel();
  waiting.join();
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().text(), "获取token失败: context canceled");
  release.count_down();
  starter.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "获取token失败: down");
  EXPECT_EQ(logins.logins, 1);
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

  Result<std::string> Send(const ContextPtr&, Bearer token, Method method, std::string_view path,
                           const Query&, const Json* body) override {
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
  AuthData login;
  login.Token = "secret-token";
  auto submitter = NewTaskSubmitter({fake, NewFixedSession(login)}, "AI");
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
