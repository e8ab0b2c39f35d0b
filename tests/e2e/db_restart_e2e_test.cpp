// `orvalo server` while its MariaDB is killed and started again: the server stays up, its
// health check answers throughout, the asynchronous routes answer the code-500 envelope
// while the database is away and work again once it is back (the pool reconnects), every
// row written before the outage reads back unchanged, and tasks that were running in the
// background during the outage still reach their final status.
//
// The database is one of this test's own (scripts/start-mariadb.sh on a port chosen here,
// scripts/restart-mariadb.sh on the same data directory and port): the shared test
// database is never touched. The simulator holds every package upload and job submission
// until the test releases it: the tasks before the outage and after it are let through in
// advance, and the tasks during it are held in their job submissions until the database
// has gone away, so they are still running when it does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>

#include "base/context.h"
#include "e2e/e2e_support.h"
#include "models/record.h"
#include "storage/mysql.h"
#include "testing/poll.h"
#include "testing/private_mariadb.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every column of a task's row, read straight from the database.
constexpr const char* kFullRowSQL =
    "SELECT task_id, status, progress, request_json, cluster_id, job_set_id, error, "
    "result_json, CAST(created_at AS CHAR), CAST(updated_at AS CHAR) "
    "FROM inference_async_task WHERE task_id = ?";

class DatabaseRestartE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVALO_REQUIRE_MARIADBD();
    root_ = dir_.path();
    ASSERT_TRUE(MakeRepository(root_ / "repo"));
    // The service clones only from network addresses.
    repo_ = std::make_unique<HTTPRepository>(root_ / "repo", root_ / "bare.git");
    ASSERT_TRUE(repo_->ok());
  }

  // A submission that prepares the test repository and the model m/v1 on the simulated
  // platform; `description` tells the tasks apart in their stored requests.
  std::string Inference(const std::string& description) const {
    return R"({"version":"v1","description":")" + description +
           R"(","model":{"id":4,"name":"m","path":"m/v1"},"image":{"imageID":7},)"
           R"("code_config":{"id":1,"code_repo_name":"repo","git_url":")" +
           repo_->url() +
           R"(","git_branch":"main"},"resource":{"clusterId":"sim-cluster-1","type":"CPU",)"
           R"("name":"c1","availableCount":1,"BaseResourceSpecs":[{"type":"CPU","name":"c1",)"
           R"("availableValue":2}]},"command":"src/train.py"})";
  }

  ScratchDir dir_;
  fs::path root_;
  std::unique_ptr<HTTPRepository> repo_;
};

Json Parse(const CallResult& r) { return Json::parse(r.body, nullptr, false); }

TEST_F(DatabaseRestartE2E, ServerRidesOutAKilledDatabaseAndResumesWithEveryRowIntact) {
  PrivateMariaDB mariadb;
  ASSERT_FALSE(mariadb.dsn().empty()) << "scripts/start-mariadb.sh failed:\n" << mariadb.log();
  auto sim = SimProcess::Start({.scenario = "config: {mysqlDsn: \"" + mariadb.dsn() +
                                            "\"}\n"
                                            "faults:\n"
                                            "  - {exchange: upload, kind: hold, count: 1000}\n"
                                            "  - {exchange: submit, kind: hold, count: 1000}\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  WriteText((*sim)->state_dir() / "host-models/m/v1/weights.bin", std::string(512, 'w'));
  ServerUnderTest server(**sim, root_ / "server", {{"TMPDIR", root_.string()}});
  ASSERT_TRUE(server.ready()) << server.failure();
  auto diagnostics = [&] {
    return "\n--- server stdout:\n" + server.process().Out() + "\n--- server stderr:\n" +
           server.process().Err() + "\n--- database:\n" + mariadb.log() + mariadb.ErrorLog();
  };

  auto submit = [&](const std::string& description) {
    return server.Post("/api/v1/submitInferenceTaskAsync", Inference(description), 15000);
  };
  auto query = [&](const std::string& id) {
    return server.Post("/api/v1/getInferenceTaskAsync", R"({"task_id":")" + id + R"("})", 15000);
  };
  auto statusOf = [&](const std::string& id) {
    Json body = Parse(query(id));
    if (body.is_discarded() || body.value("code", 0) != 200) return std::string();
    return body["data"].value("status", "");
  };
  // Lets the next `tasks` tasks through without holding them: each uploads two packages
  // (its code and its model) and submits one job set.
  auto letThrough = [&](int tasks) {
    auto uploads = (*sim)->Release("upload", 2 * tasks);
    auto submissions = (*sim)->Release("submit", tasks);
    return uploads && submissions;
  };
  auto submitted = [&](const std::string& description) {
    CallResult r = submit(description);
    Json body = Parse(r);
    EXPECT_FALSE(body.is_discarded()) << r.error << r.body;
    if (body.is_discarded() || body.value("code", 0) != 200) {
      ADD_FAILURE() << "submission refused: " << r.body << diagnostics();
      return std::string();
    }
    return body["data"].value("task_id", "");
  };

  auto opened = NewMySQL(mariadb.dsn());
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<MySQL> db = *opened;
  const ContextPtr bg = Context::Background();
  auto fullRow = [&](const std::string& id) {
    auto row = db->QueryRow(bg, kFullRowSQL, {id});
    EXPECT_TRUE(row) << row.error().text();
    return row && row->has_value() ? **row : SQLRow{};
  };
  auto rowCount = [&] {
    auto row = db->QueryRow(bg, "SELECT CAST(COUNT(*) AS CHAR) FROM inference_async_task", {});
    EXPECT_TRUE(row) << row.error().text();
    return row && row->has_value() && (**row)[0] ? *(**row)[0] : std::string("?");
  };

  // 1. Tasks submitted and finished before the outage: their replies and rows are kept.
  ASSERT_TRUE(letThrough(3)) << (*sim)->Output();
  std::vector<std::string> done;
  for (int i = 0; i < 3; i++) done.push_back(submitted("before-" + std::to_string(i)));
  std::map<std::string, std::string> doneReplies;
  std::map<std::string, SQLRow> doneRows;
  for (const auto& id : done) {
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(PollUntil([&] { return statusOf(id) == "COMPLETED"; }, 30s, 50ms))
        << id << ": " << query(id).body << diagnostics();
    doneReplies[id] = query(id).body;
    doneRows[id] = fullRow(id);
    ASSERT_EQ(doneRows[id].size(), 10u);
    EXPECT_EQ(doneRows[id][1], "COMPLETED");
  }

  // 2. Tasks still running when the database goes away: each is held in its job submission
  // (after its model preparation and after it stored RUNNING and the submitting stage), and
  // the database is killed while both are held. The service gives a submission 10 s, so the
  // two must be held at about the same time and released soon after the kill: their
  // package uploads are held too and released together, and the submissions follow closely.
  std::vector<std::string> running;
  for (int i = 0; i < 2; i++) running.push_back(submitted("during-" + std::to_string(i)));
  for (const auto& id : running) {
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(PollUntil([&] { return statusOf(id) == "RUNNING"; }, 20s, 50ms))
        << id << ": " << query(id).body << diagnostics();
  }
  std::map<std::string, SQLRow> runningRows;
  for (const auto& id : running) runningRows[id] = fullRow(id);
  EXPECT_EQ(rowCount(), "5");
  auto modelsPrepared = [&] {
    const std::string out = server.process().Out();
    const std::string line = "模型准备成功，ID: ";
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) n++;
    return n;
  };
  // Each task uploads its code, then its model: the uploads of both tasks are let go together
  // at each step.
  for (size_t step = 1; step <= 2; step++) {
    ASSERT_TRUE((*sim)->WaitHeld("upload", step * running.size(), 60s))
        << (*sim)->Output() << diagnostics();
    auto released = (*sim)->Release("upload");
    ASSERT_TRUE(released) << released.error().text();
    EXPECT_EQ(*released, static_cast<int64_t>(running.size()));
  }
  ASSERT_TRUE((*sim)->WaitHeld("submit", running.size(), 60s)) << (*sim)->Output() << diagnostics();
  ASSERT_TRUE(
      PollUntil([&] { return modelsPrepared() == done.size() + running.size(); }, 20s, 50ms))
      << diagnostics();

  ASSERT_TRUE(mariadb.Kill(10s)) << "mariadbd did not end after SIGKILL";
  // The held submissions are answered now, with the database away.
  auto released = (*sim)->Release("submit");
  ASSERT_TRUE(released) << released.error().text();
  EXPECT_EQ(*released, static_cast<int64_t>(running.size()));

  // 3. While it is down: the server answers, health stays UP, the asynchronous routes give
  // the code-500 envelope of a store failure at once, readiness says why it is not ready.
  for (int round = 0; round < 2; round++) {
    CallResult health = Call(server.port(), "GET", "/health", "", 5000);
    EXPECT_EQ(health.status, 200) << health.error;
    EXPECT_EQ(health.body, R"({"code":200,"message":"success","data":{"status":"UP"}})");

    CallResult refused = submit("refused-" + std::to_string(round));
    EXPECT_EQ(refused.status, 200) << refused.error;
    EXPECT_LT(refused.took, 10s);
    Json refusedBody = Parse(refused);
    ASSERT_FALSE(refusedBody.is_discarded()) << refused.error << refused.body;
    EXPECT_EQ(refusedBody["code"], 500) << refused.body;
    EXPECT_TRUE(refusedBody.value("message", "").starts_with("异步提交推理任务失败: Error 20"))
        << refused.body;
    EXPECT_TRUE(refusedBody["data"].is_null()) << refused.body;

    for (const auto& id : {done[0], running[0]}) {
      CallResult read = query(id);
      EXPECT_EQ(read.status, 200) << read.error;
      EXPECT_LT(read.took, 10s);
      Json readBody = Parse(read);
      ASSERT_FALSE(readBody.is_discarded()) << read.error << read.body;
      EXPECT_EQ(readBody["code"], 500) << read.body;
      EXPECT_TRUE(readBody.value("message", "").starts_with("查询异步任务失败: Error 20"))
          << read.body;
      EXPECT_TRUE(readBody["data"].is_null()) << read.body;
    }

    CallResult ready = Call(server.port(), "GET", "/ready", "", 5000);
    EXPECT_EQ(ready.status, 503) << ready.error << ready.body;
    EXPECT_NE(ready.body.find("database not reachable"), std::string::npos) << ready.body;
  }
  // The running tasks finished their job submission while the database was away: writing
  // their final status failed.
  for (const auto& id : running) {
    const std::string line = "异步推理任务[" + id + "] 更新状态为 COMPLETED 失败: Error 20";
    EXPECT_TRUE(PollUntil([&] { return server.process().Out().find(line) != std::string::npos; },
                          20s, 50ms))
        << "no failed final update of " << id << diagnostics();
  }
  EXPECT_EQ(server.process().Wait(0ms), -1) << "the server ended" << diagnostics();

  // 4. The database again, on the same data directory and port.
  ASSERT_TRUE(mariadb.Restart()) << diagnostics();
  ASSERT_TRUE(letThrough(1)) << (*sim)->Output();
  const auto restarted = Clock::now();
  std::string after;
  auto accepted = [&] {
    Json body = Parse(submit("after"));
    if (body.is_discarded() || body.value("code", 0) != 200) return false;
    after = body["data"].value("task_id", "");
    return true;
  };
  EXPECT_TRUE(PollUntil(accepted, 20s, 50ms))
      << "the asynchronous routes did not recover within 20 s" << diagnostics();
  ASSERT_FALSE(after.empty());
  std::cout
      << "submissions accepted again "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted).count()
      << " ms after the database answered\n";
  Json afterState = Parse(query(after));
  EXPECT_EQ(afterState["code"], 200) << afterState.dump();
  EXPECT_EQ(afterState["data"]["task_id"], after);
  CallResult ready = Call(server.port(), "GET", "/ready", "", 5000);
  EXPECT_EQ(ready.status, 200) << ready.body;

  // Every row from before the outage is there, unchanged, read both ways.
  for (const auto& id : done) {
    EXPECT_EQ(query(id).body, doneReplies[id]) << id;
    EXPECT_EQ(fullRow(id), doneRows[id]) << id;
  }

  // The tasks that were running reach their final status; only that status and what comes
  // with it changed in their rows.
  for (const auto& id : running) {
    std::string status;
    auto finished = [&] {
      status = statusOf(id);
      return status == "COMPLETED" || status == "FAILED";
    };
    EXPECT_TRUE(PollUntil(finished, 20s, 50ms))
        << id << " was left " << status << " after the database came back" << diagnostics();
    Json state = Parse(query(id));
    EXPECT_EQ(state["data"]["status"], "COMPLETED") << state.dump();
    EXPECT_EQ(state["data"]["progress"], "完成");
    EXPECT_FALSE(state["data"].value("job_set_id", "").empty()) << state.dump();
    EXPECT_EQ(state["data"]["job_set_id"],
              state["data"]["result"]["data"]["resultInfo"]["jobSetID"])
        << state.dump();
    const std::string out = server.process().Out();
    const std::string retried = "异步推理任务[" + id + "] 第 ";
    EXPECT_NE(out.find(retried), std::string::npos) << out;
    EXPECT_NE(out.find("次重试后已更新状态为 COMPLETED", out.find(retried)), std::string::npos);
    SQLRow row = fullRow(id);
    ASSERT_EQ(row.size(), 10u);
    const SQLRow& before = runningRows[id];
    for (size_t column : {0, 3, 4, 8}) {  // task_id, request_json, cluster_id, created_at
      EXPECT_EQ(row[column], before[column]) << id << " column " << column;
    }
  }
  EXPECT_TRUE(PollUntil([&] { return statusOf(after) == "COMPLETED"; }, 20s, 50ms))
      << query(after).body << diagnostics();

  // None lost and none added by the refused submissions.
  EXPECT_EQ(rowCount(), "6");
  EXPECT_EQ(server.process().Wait(0ms), -1) << "the server ended" << diagnostics();
  const std::string err = server.process().Err();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
  db->Close();
}

}  // namespace
}  // namespace orvalo::testing::e2e
