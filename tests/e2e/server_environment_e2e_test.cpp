// `orvalo server` configured by its environment, as a container or a unit file starts it:
// the port from ORVALO_PORT when -p/--port is not given, and the database of the
// asynchronous tasks from ORVALO_MYSQL_DSN or ORVALO_MYSQL_DSN_FILE over a settings document
// that names none.
//
// The database part needs the test MariaDB (ORVALO_TEST_DSN).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "models/record.h"
#include "storage/mysql_dsn.h"
#include "storage/test_db.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The settings document of the simulator without a database address.
constexpr const char* kNoDatabaseScenario =
    "statuses: [{status: Running, seconds: 1}, {status: Completed}]\n"
    "result_delay_seconds: 0\n"
    "config: {mysqlDsn: \"\"}\n";

class ServerEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    auto sim = SimProcess::Start({.scenario = kNoDatabaseScenario});
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
  }

  // `orvalo server` with `args` and the environment `env` on top of the simulator's, once
  // it answers /health on `port` (or has ended).
  std::unique_ptr<BackgroundProcess> Start(const std::vector<std::string>& args,
                                           std::map<std::string, std::optional<std::string>> env,
                                           uint16_t port, const std::string& name) {
    std::vector<std::string> all = {"server", "--host", "127.0.0.1"};
    all.insert(all.end(), args.begin(), args.end());
    auto proc =
        std::make_unique<BackgroundProcess>(OrvaloBinary(), all, SimEnv(*sim_, env), root_ / name);
    (void)PollUntil(
        [&] {
          return proc->Wait(0ms) >= 0 || Call(port, "GET", "/health", "", 1000).status == 200;
        },
        30s, 50ms);
    return proc;
  }

  ScratchDir dir_;
  fs::path root_;
  std::unique_ptr<SimProcess> sim_;
};

TEST_F(ServerEnvironment, ThePortComesFromOrvaloPortUnlessTheOptionGivesOne) {
  const uint16_t fromEnv = static_cast<uint16_t>(FreeLoopbackPort());
  auto server = Start({}, {{"ORVALO_PORT", std::to_string(fromEnv)}}, fromEnv, "env-port");
  EXPECT_EQ(Call(fromEnv, "GET", "/health", "", 1000).status, 200)
      << server->Out() << server->Err();
  EXPECT_THAT(server->Out(),
              HasSubstr("Starting HTTP server on 127.0.0.1:" + std::to_string(fromEnv) + "\n"));
  server->Kill();

  const uint16_t fromOption = static_cast<uint16_t>(FreeLoopbackPort());
  const uint16_t ignored = static_cast<uint16_t>(FreeLoopbackPort());
  auto both = Start({"-p", std::to_string(fromOption)}, {{"ORVALO_PORT", std::to_string(ignored)}},
                    fromOption, "option-port");
  EXPECT_EQ(Call(fromOption, "GET", "/health", "", 1000).status, 200) << both->Out() << both->Err();
  EXPECT_THAT(both->Out(),
              HasSubstr("Starting HTTP server on 127.0.0.1:" + std::to_string(fromOption) + "\n"));
  EXPECT_NE(Call(ignored, "GET", "/health", "", 1000).status, 200);
  both->Kill();
}

// The settings document has no database; the environment names the test database, and the
// asynchronous routes work from it, the address given either way.
TEST_F(ServerEnvironment, TheAsyncRoutesUseTheDatabaseOfTheEnvironment) {
  const std::string dsn = testdb::TestDSN();
  if (dsn.empty()) {
    if (testdb::TestDSNRequired()) FAIL() << "ORVALO_TEST_DSN is not set" << testdb::kRequiredNote;
    GTEST_SKIP() << testdb::kSkipReason;
  }
  auto cfg = ParseMySQLDSN(dsn);
  ASSERT_TRUE(cfg) << cfg.error().text();
  const std::string password = cfg->password;
  testdb::TableLock lock(dsn);
  ASSERT_TRUE(MakeRepository(root_ / "repo"));
  HTTPRepository repo(root_ / "repo", root_ / "bare.git");
  ASSERT_TRUE(repo.ok());
  WriteText(sim_->state_dir() / "host-models/m/v1/weights.bin", "w");
  WriteText(root_ / "dsn", dsn + "\n");

  const std::vector<std::pair<std::string, std::string>> ways = {
      {"ORVALO_MYSQL_DSN", dsn}, {"ORVALO_MYSQL_DSN_FILE", (root_ / "dsn").string()}};
  for (const auto& [name, value] : ways) {
    SCOPED_TRACE(name);
    const uint16_t port = static_cast<uint16_t>(FreeLoopbackPort());
    auto server = Start({"--port", std::to_string(port)}, {{name, value}}, port, name);
    ASSERT_EQ(Call(port, "GET", "/ready", "", 5000).status, 200) << server->Out() << server->Err();
    EXPECT_THAT(server->Out() + server->Err(), HasSubstr("mysqlDsn: from " + name));

    CallResult submitted =
        Call(port, "POST", "/api/v1/submitInferenceTaskAsync", InferenceRequest(repo.url()), 30000);
    Json reply = Json::parse(submitted.body, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << submitted.body << submitted.error;
    ASSERT_EQ(reply.value("code", 0), 200) << submitted.body;
    const std::string id = reply["data"].value("task_id", "");
    ASSERT_FALSE(id.empty()) << submitted.body;

    std::string status;
    std::string last;
    EXPECT_TRUE(PollUntil(
        [&] {
          last = Call(port, "POST", "/api/v1/getInferenceTaskAsync",
                      R"({"task_id":")" + id + R"("})", 10000)
                     .body;
          Json body = Json::parse(last, nullptr, false);
          status = body.is_discarded() || !body["data"].is_object()
                       ? ""
                       : body["data"].value("status", "");
          return status == "COMPLETED" || status == "FAILED";
        },
        90s, 200ms));
    EXPECT_EQ(status, "COMPLETED") << last << "\n" << server->Out() << server->Err();
    // The listing reads the same table.
    CallResult listed = Call(port, "GET", "/api/v1/tasks?limit=500", "", 10000);
    EXPECT_THAT(listed.body, HasSubstr(id));

    server->Kill();
    EXPECT_THAT(server->Out() + server->Err(), Not(HasSubstr(password)));
    // The settings are printed with the address of the environment, its password masked.
    EXPECT_THAT(server->Out(), HasSubstr(" " + cfg->user + ":******@tcp("));
  }
}

// Both ways at once is a wrong start: status 2, one line naming both variables, nothing
// served and nothing of the address shown.
TEST_F(ServerEnvironment, BothDatabaseVariablesAtOnceStopTheStart) {
  const std::string secret = "DsnPw-Both-6a1f";
  const std::string dsn = "u:" + secret + "@tcp(127.0.0.1:1)/orvalo";
  WriteText(root_ / "dsn", dsn + "\n");
  ProcessResult r = RunProcess(OrvaloBinary(), {"server", "--host", "127.0.0.1", "--port", "0"},
                               SimEnv(*sim_, {{"ORVALO_MYSQL_DSN", dsn},
                                              {"ORVALO_MYSQL_DSN_FILE", (root_ / "dsn").string()}}),
                               60s);
  EXPECT_EQ(r.exit_status, 2) << Describe(r);
  EXPECT_THAT(r.err, HasSubstr("Server failed to start: ORVALO_MYSQL_DSN and "
                               "ORVALO_MYSQL_DSN_FILE are both set: set only one of them\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("Usage")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
  EXPECT_THAT(r.out, Not(HasSubstr("Starting HTTP server")));
}

}  // namespace
}  // namespace orvalo::testing::e2e
