// The policies of single platform exchanges, end to end against the simulator:
//   - a token that expires while an exchange is held (a slow fault longer than the token's
//     life, so the exchange is refused after its hold) costs exactly one new login per
//     expired token, and only that exchange is repeated: no package, binding or job set is
//     made twice;
//   - a refused exchange whose new login gives back the very token that was refused is
//     still sent once more, and nothing else is sent twice;
//   - a package, application or job-set name the platform says is taken gets a new name.
//
// Each case runs with its own simulator on its own port, several at a time.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include "e2e/e2e_support.h"
#include "models/record.h"
#include "storage/test_db.h"
#include "testing/file_text.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing::e2e {
namespace {

constexpr size_t kParallelCases = 6;

// Tokens live kTTL seconds; a held exchange is answered after kHold seconds, below every
// client's time-out (10 s for submissions, status queries and result details).
constexpr const char* kTTL = "3";
constexpr const char* kHold = "5";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The numbers of the tokens the simulator refused as expired ("(expired token #N)").
std::set<std::string> ExpiredTokens(const std::string& simOutput) {
  std::set<std::string> out;
  static const std::regex kExpired("expired token #([0-9]+)");
  for (auto it = std::sregex_iterator(simOutput.begin(), simOutput.end(), kExpired);
       it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

// What the simulator made: package names by kind ("code", "dataset", "model", "result"),
// bindings and job sets.
struct Made {
  std::map<std::string, int> packages;
  int Packages(const std::string& kind) const {
    auto it = packages.find(kind);
    return it == packages.end() ? 0 : it->second;
  }
  size_t bindings = 0;
  size_t jobSets = 0;
};

Made StateOf(const fs::path& state) {
  Made m;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(state / "packages", ec)) {
    Json pkg = Json::parse(ReadFileText(e.path() / "package.json"), nullptr, false);
    std::string name;
    if (pkg.is_object()) {
      for (const char* key : {"name", "packageName", "PackageName"}) {
        if (pkg.contains(key) && pkg[key].is_string()) name = pkg[key];
      }
      if (name.empty() && pkg.contains("package") && pkg["package"].is_object()) {
        name = pkg["package"].value("packageName", pkg["package"].value("name", ""));
      }
    }
    m.packages[name.substr(0, name.find('-'))]++;
  }
  for (const auto& e : fs::directory_iterator(state / "bindings", ec)) {
    if (e.path().extension() == ".json") m.bindings++;
  }
  for (const auto& e : fs::directory_iterator(state / "jobsets", ec)) {
    if (e.path().extension() == ".json") m.jobSets++;
  }
  return m;
}

// The simulator's access lines once the line of the faulted exchange is among them.
std::string SimOutputWith(const SimProcess& sim, const std::string& line) {
  std::string out;
  (void)PollUntil(
      [&] {
        out = sim.Output();
        return out.find(line) != std::string::npos;
      },
      std::chrono::seconds(30));
  return out;
}

struct Outcome {
  std::string setup_error;
  int exit_status = -1;
  std::string detail;  // the run's output or the reply, for failure messages
  Json reply;
  std::string sim_output;
  Made made;
};

// One run against a simulator with `scenario`: `orvalo train` (route empty), or one call of
// `route` on `orvalo server` ("/api/v1/uploadModel" or "/api/v1/submitTask"). The simulator's
// lines are read once the line holding `faultLine` is among them. With `advanceAfterFault`
// the first job set (whose status lasts until advanced) moves on once that line is printed.
Outcome RunCase(const std::string& scenario, const std::string& route, const std::string& faultLine,
                bool advanceAfterFault = false) {
  Outcome o;
  ScratchDir dir;
  const fs::path root = dir.path();
  if (!MakeRepository(root / "repo")) {
    o.setup_error = "cannot make the repository";
    return o;
  }
  WriteText(root / "data/train.csv", "1,2,3\n");
  auto sim = SimProcess::Start({.scenario = scenario});
  if (!sim) {
    o.setup_error = sim.error().text();
    return o;
  }
  WriteText((*sim)->state_dir() / "host-models/m/v1/weights.bin", std::string(1024, 'w'));
  std::jthread advancer;  // joined on every way out
  if (advanceAfterFault) {
    advancer = std::jthread([&sim, &faultLine] {
      if (!(*sim)->WaitForOutput(faultLine, 1, std::chrono::seconds(120))) return;
      const std::string id = (*sim)->WaitJobSet(1);
      if (!id.empty()) (void)(*sim)->Advance(id);
    });
  }
  if (route.empty()) {
    ProcessResult r = RunProcess(
        OrvaloBinary(), TrainArgs(RepoCodeConfig(root / "repo"), root / "data", root / "out"),
        SimEnv(**sim,
               {{"ORVALO_REMOTE_LOG_DIR", (root / "logs").string()}, {"TMPDIR", root.string()}}),
        std::chrono::seconds(150));
    o.exit_status = r.exit_status;
    o.detail = Describe(r);
  } else {
    ServerUnderTest server(**sim, root, {{"TMPDIR", root.string()}});
    if (!server.ready()) {
      o.setup_error = "the server did not start: " + server.failure();
      return o;
    }
    HTTPRepository repo(root / "repo", root / "bare.git");
    if (!repo.ok()) {
      o.setup_error = "cannot serve the repository over HTTP";
      return o;
    }
    const std::string body = route == "/api/v1/uploadModel"
                                 ? R"({"id":4,"name":"m","path":"m/v1","mount_path":")" +
                                       ((*sim)->state_dir() / "host-models/m/v1").string() + R"("})"
                                 : InferenceRequest(repo.url());
    CallResult r = server.Post(route, body);
    o.reply = Json::parse(r.body, nullptr, false);
    o.exit_status = !o.reply.is_discarded() && o.reply.value("code", 0) == 200 ? 0 : 1;
    server.process().Kill();
    o.detail =
        r.body + r.error + "\n--- server\n" + server.process().Out() + server.process().Err();
  }
  if (advancer.joinable()) advancer.join();
  o.sim_output = SimOutputWith(**sim, faultLine);
  o.made = StateOf((*sim)->state_dir());
  return o;
}

// ---------------------------------------------------------------------------------------
// A token expiring while an exchange is held

struct ExpiryCase {
  std::string exchange;
  std::string route;  // empty: orvalo train
  std::string statuses = "[{status: Completed}]";
  // The job set's first status lasts until the faulted exchange is over.
  bool advanceAfterFault = false;
};

Outcome RunExpiryCase(const ExpiryCase& c) {
  return RunCase(std::string("token_ttl_seconds: ") + kTTL + "\nresult_delay_seconds: 0\n" +
                     "statuses: " + c.statuses + "\nfaults: [{exchange: " + c.exchange +
                     ", kind: slow, seconds: " + kHold + "}]\n",
                 c.route, "(fault slow 1/1", c.advanceAfterFault);
}

TEST(ExchangePolicyE2E, ATokenExpiringDuringAHeldExchangeCostsOneLoginAndRepeatsOnlyIt) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The log capture fetches only after a period of 10 s: the job set runs until the held
  // fetch is over, so that the fault meets a periodic copy, never the last one (whose
  // time-out is as short as the hold).
  const std::string running = "[{status: Running, until: advanced}, {status: Completed}]";
  const std::vector<ExpiryCase> cases = {
      {"presign", ""},
      {"upload", ""},
      {"bind", ""},
      {"submit", ""},
      {"details", ""},
      {"logs", "", running, true},
      {"results", ""},
      {"clusters", "/api/v1/uploadModel"},
      {"presign", "/api/v1/uploadModel"},
      {"upload", "/api/v1/uploadModel"},
      {"bind", "/api/v1/uploadModel"},
      {"submit", "/api/v1/submitTask"},
  };
  std::vector<Outcome> outcomes(cases.size());
  RunInParallel(cases.size(), kParallelCases,
                [&](size_t i) { outcomes[i] = RunExpiryCase(cases[i]); });

  for (size_t i = 0; i < cases.size(); i++) {
    const ExpiryCase& c = cases[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE((c.route.empty() ? std::string("train") : "server " + c.route) + ", held " +
                 c.exchange);
    ASSERT_EQ(o.setup_error, "");
    EXPECT_EQ(o.exit_status, 0) << o.detail << "\n--- simulator\n" << o.sim_output;
    // The held exchange itself was refused after its hold...
    EXPECT_TRUE(
        std::regex_search(o.sim_output, std::regex(R"(\(fault slow 1/1; expired token #[0-9]+\))")))
        << o.sim_output;
    // ...and every expired token cost exactly one new login.
    const std::set<std::string> expired = ExpiredTokens(o.sim_output);
    EXPECT_GE(expired.size(), 1u);
    EXPECT_EQ(Count(o.sim_output, "POST /auth/login 200"), 1 + expired.size()) << o.sim_output;
    // Nothing was made twice.
    if (c.route.empty()) {
      EXPECT_EQ(o.made.Packages("code"), 1) << o.sim_output;
      EXPECT_EQ(o.made.Packages("dataset"), 1) << o.sim_output;
      EXPECT_EQ(o.made.bindings, 2u) << o.sim_output;
      EXPECT_EQ(o.made.jobSets, 1u) << o.sim_output;
    } else if (c.route == "/api/v1/uploadModel") {
      EXPECT_EQ(o.made.Packages("model"), 1) << o.sim_output;
      EXPECT_EQ(o.made.bindings, 1u) << o.sim_output;
    } else {
      EXPECT_EQ(o.made.Packages("code"), 1) << o.sim_output;
      EXPECT_EQ(o.made.Packages("model"), 1) << o.sim_output;
      EXPECT_EQ(o.made.bindings, 2u) << o.sim_output;
      EXPECT_EQ(o.made.jobSets, 1u) << o.sim_output;
    }
  }
}

// ---------------------------------------------------------------------------------------
// A refusal whose new login gives back the same token

// The path each refusable exchange is sent to.
std::string PathOf(const std::string& exchange) {
  static const std::map<std::string, std::string> kPaths = {
      {"clusters", "/qtx/v1/adapter/cluster/getClusterBaseInfo"},
      {"presign", "/wuq/v2/storage/presign"},
      {"bind", "/apis/wuq/v2/app/submit"},
      {"submit", "/wuq/v2/jobs/submit"},
      {"results", "/wuq/v2/jobs/results"},
  };
  return kPaths.at(exchange);
}

// The requests sent to `path`, whatever their answer.
size_t Requests(const std::string& simOutput, const std::string& path) {
  return Count(simOutput, " " + path + " ");
}

struct RefusalCase {
  std::string exchange;
  std::string route;  // empty: orvalo train
};

TEST(ExchangePolicyE2E, ARefusalIsRepeatedOnceEvenWhenTheNewLoginGivesTheSameToken) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::vector<RefusalCase> cases = {
      {"presign", ""},
      {"bind", ""},
      {"submit", ""},
      {"results", ""},
      {"clusters", "/api/v1/uploadModel"},
      {"presign", "/api/v1/uploadModel"},
      {"bind", "/api/v1/uploadModel"},
  };
  // The same runs without a fault give the usual number of requests of each kind.
  const std::vector<std::string> baselineRoutes = {"", "/api/v1/uploadModel"};
  std::vector<Outcome> baselines(baselineRoutes.size());
  std::vector<Outcome> outcomes(cases.size());
  RunInParallel(cases.size() + baselineRoutes.size(), kParallelCases, [&](size_t i) {
    if (i >= cases.size()) {
      const size_t b = i - cases.size();
      baselines[b] =
          RunCase("result_delay_seconds: 0\n", baselineRoutes[b], "POST /auth/login 200");
      return;
    }
    outcomes[i] = RunCase(
        "result_delay_seconds: 0\nfaults: [{exchange: " + cases[i].exchange + ", kind: refused}]\n",
        cases[i].route, "(fault refused 1/1");
  });
  for (size_t b = 0; b < baselines.size(); b++) {
    ASSERT_EQ(baselines[b].setup_error, "");
    ASSERT_EQ(baselines[b].exit_status, 0) << baselines[b].detail;
  }

  for (size_t i = 0; i < cases.size(); i++) {
    const RefusalCase& c = cases[i];
    const Outcome& o = outcomes[i];
    const Outcome& usual = baselines[c.route.empty() ? 0 : 1];
    SCOPED_TRACE((c.route.empty() ? std::string("train") : "server " + c.route) + ", refused " +
                 c.exchange);
    ASSERT_EQ(o.setup_error, "");
    EXPECT_EQ(o.exit_status, 0) << o.detail << "\n--- simulator\n" << o.sim_output;
    const std::string path = PathOf(c.exchange);
    // One refusal, one new login that kept the token, and exactly one extra request.
    EXPECT_EQ(Count(o.sim_output, " " + path + " 401"), 1u) << o.sim_output;
    EXPECT_EQ(Count(o.sim_output, "POST /auth/login 200"), 2u) << o.sim_output;
    EXPECT_EQ(Count(o.sim_output, "(kept)"), 1u) << o.sim_output;
    EXPECT_EQ(Requests(o.sim_output, path), Requests(usual.sim_output, path) + 1) << o.sim_output;
    // Nothing else was sent twice, and nothing was made or uploaded twice.
    for (const char* other : {"clusters", "presign", "bind", "submit"}) {
      if (other == c.exchange) continue;
      EXPECT_EQ(Requests(o.sim_output, PathOf(other)), Requests(usual.sim_output, PathOf(other)))
          << other << "\n"
          << o.sim_output;
    }
    EXPECT_EQ(Count(o.sim_output, " /sim/storage/upload/"),
              Count(usual.sim_output, " /sim/storage/upload/"))
        << o.sim_output;
    EXPECT_EQ(o.made.packages, usual.made.packages) << o.sim_output;
    EXPECT_EQ(o.made.bindings, usual.made.bindings) << o.sim_output;
    EXPECT_EQ(o.made.jobSets, usual.made.jobSets) << o.sim_output;
  }
}

// ---------------------------------------------------------------------------------------
// A name the platform says is taken

struct NameCase {
  std::string exchange;
  bool server;
};

Outcome RunNameCase(const NameCase& c) {
  return RunCase(
      "result_delay_seconds: 0\nfaults: [{exchange: " + c.exchange + ", kind: name_taken}]\n",
      c.server ? "/api/v1/uploadModel" : "", "(fault name_taken 1/1");
}

TEST(ExchangePolicyE2E, ATakenNameIsReplacedByANewOne) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::vector<NameCase> cases = {
      {"presign", false}, {"upload", false}, {"bind", false},
      {"submit", false},  {"presign", true}, {"bind", true},
  };
  std::vector<Outcome> outcomes(cases.size());
  RunInParallel(cases.size(), kParallelCases,
                [&](size_t i) { outcomes[i] = RunNameCase(cases[i]); });
  for (size_t i = 0; i < cases.size(); i++) {
    const NameCase& c = cases[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE((c.server ? std::string("server") : std::string("train")) + ", " + c.exchange);
    ASSERT_EQ(o.setup_error, "");
    EXPECT_EQ(o.exit_status, 0) << o.detail << "\n--- simulator\n" << o.sim_output;
    EXPECT_NE(o.sim_output.find("(fault name_taken 1/1"), std::string::npos) << o.sim_output;
    EXPECT_NE(o.detail.find("已被占用，换用新名称重试"), std::string::npos) << o.detail;
    if (!c.server) {
      EXPECT_EQ(o.made.Packages("code"), 1) << o.sim_output;
      EXPECT_EQ(o.made.bindings, 2u) << o.sim_output;
      EXPECT_EQ(o.made.jobSets, 1u) << o.sim_output;
    } else {
      EXPECT_EQ(o.made.Packages("model"), 1) << o.sim_output;
      EXPECT_EQ(o.made.bindings, 1u) << o.sim_output;
    }
  }
}

// An asynchronous task whose job-set name is refused as taken completes under a new name.
class ExchangePolicyDBE2E : public testdb::FreshTaskTableTest {};

TEST_F(ExchangePolicyDBE2E, AnAsyncTaskWhoseJobSetNameIsTakenCompletesWithANewName) {
  if (Unready()) return;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ScratchDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(MakeRepository(root / "repo"));
  HTTPRepository repo(root / "repo", root / "bare.git");
  ASSERT_TRUE(repo.ok());
  auto sim =
      SimProcess::Start({.scenario = "config: {mysqlDsn: \"" + testdb::TestDSN() +
                                     "\"}\nfaults: [{exchange: submit, kind: name_taken}]\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  WriteText((*sim)->state_dir() / "host-models/m/v1/weights.bin", std::string(512, 'w'));
  ServerUnderTest server(**sim, root, {{"TMPDIR", root.string()}});
  ASSERT_TRUE(server.ready()) << server.failure();
  CallResult submitted =
      server.Post("/api/v1/submitInferenceTaskAsync", InferenceRequest(repo.url()), 15000);
  Json body = Json::parse(submitted.body, nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << submitted.error << submitted.body;
  const std::string id = body["data"].value("task_id", "");
  ASSERT_FALSE(id.empty()) << submitted.body;
  std::string status;
  ASSERT_TRUE(PollUntil(
      [&] {
        CallResult r =
            server.Post("/api/v1/getInferenceTaskAsync", R"({"task_id":")" + id + R"("})", 5000);
        Json j = Json::parse(r.body, nullptr, false);
        if (!j.is_discarded() && j.contains("data") && j["data"].is_object()) {
          status = j["data"].value("status", "");
        }
        return status == "COMPLETED" || status == "FAILED";
      },
      std::chrono::seconds(60)))
      << status;
  EXPECT_EQ(status, "COMPLETED") << server.process().Out();
  EXPECT_NE((*sim)->Output().find("(fault name_taken 1/1"), std::string::npos);
  EXPECT_EQ(StateOf((*sim)->state_dir()).jobSets, 1u);
  server.process().Kill();
}

}  // namespace
}  // namespace orvalo::testing::e2e
