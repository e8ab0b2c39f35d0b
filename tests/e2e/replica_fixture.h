// A test with `orvalo server` replicas on the test MariaDB's fresh task table and one
// simulator: the repository they clone (served over HTTP), the inference submission they
// prepare, and queries on the shared table.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "storage/mysql.h"
#include "storage/test_db.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing::e2e {

class ReplicaFixture : public testdb::FreshTaskTableTest {
 protected:
  void SetUp() override {
    FreshTaskTableTest::SetUp();
    if (Unready()) return;
    root_ = dir_.path();
    ASSERT_TRUE(MakeRepository(root_ / "repo"));
    // The service clones only from network addresses.
    repo_ = std::make_unique<HTTPRepository>(root_ / "repo", root_ / "bare.git");
    ASSERT_TRUE(repo_->ok());
  }

  // Starts the simulator with the test database in its settings and `faults` (YAML list
  // items, may be empty), then `replicas` servers on it with `env` besides TMPDIR.
  void StartReplicas(int replicas, const std::string& faults,
                     std::map<std::string, std::optional<std::string>> env) {
    auto sim =
        SimProcess::Start({.scenario = "config: {mysqlDsn: \"" + testdb::TestDSN() + "\"}\n" +
                                       (faults.empty() ? "" : "faults:\n" + faults)});
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
    WriteText(sim_->state_dir() / "host-models/m/v1/weights.bin", std::string(64, 'w'));
    env.emplace("TMPDIR", root_.string());
    for (int i = 0; i < replicas; i++) {
      servers_.push_back(
          std::make_unique<ServerUnderTest>(*sim_, root_ / ("replica-" + std::to_string(i)), env));
      ASSERT_TRUE(servers_.back()->ready()) << servers_.back()->failure();
    }
  }

  // A submission that prepares the test repository and the model m/v1; `description`
  // tells the tasks apart.
  std::string Inference(const std::string& description) const {
    return R"({"version":"v1","description":")" + description +
           R"(","model":{"id":4,"name":"m","path":"m/v1"},"image":{"imageID":7},)"
           R"("code_config":{"id":1,"code_repo_name":"repo","git_url":")" +
           repo_->url() +
           R"(","git_branch":"main"},"resource":{"clusterId":"sim-cluster-1","type":"CPU",)"
           R"("name":"c1","availableCount":1,"BaseResourceSpecs":[{"type":"CPU","name":"c1",)"
           R"("availableValue":2}]},"command":"src/train.py"})";
  }

  // One scalar of a query on the shared table ("" for NULL or no row).
  std::string Scalar(const std::string& sql, const std::vector<SQLValue>& params = {}) {
    auto row = db_->QueryRow(bg_, sql, params);
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().text();
    if (!row || !row->has_value() || (**row).empty() || !(**row)[0]) return "";
    return *(**row)[0];
  }

  // Waits until the task's status satisfies `done`.
  template <class Done>
  bool WaitStatus(const std::string& taskID, Done done) {
    return PollUntil(
        [&] {
          return done(
              Scalar("SELECT status FROM inference_async_task WHERE task_id = ?", {taskID}));
        },
        std::chrono::seconds(120), std::chrono::milliseconds(50));
  }

  ScratchDir dir_;
  fs::path root_;
  std::unique_ptr<HTTPRepository> repo_;
  std::unique_ptr<SimProcess> sim_;
  std::vector<std::unique_ptr<ServerUnderTest>> servers_;
};

}  // namespace orvalo::testing::e2e
