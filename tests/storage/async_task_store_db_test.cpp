// The MySQL store of asynchronous tasks against the real database: the task statements,
// the masked request copy, the in-place migration of a table made before the claim
// columns, and the claims (queue order, SKIP LOCKED, leases, writes under a claim).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "storage/async_task_store.h"
#include "storage/test_db.h"

namespace orvalo {
namespace {

InferenceSubmitTaskRequest SampleRequest() {
  InferenceSubmitTaskRequest r;
  r.Version = "v1";
  r.Description = "推理";
  r.Model.Path = "m/v1";
  r.CodeConfig_.GitUrl = "https://bob:tok3n@git.example/r.git";
  r.CodeConfig_.GitPassword = "pw-1";
  r.CodeConfig_.SshKey = "-----BEGIN KEY-----";
  r.CodeConfig_.GitBranch = "main";
  r.Resource.ClusterID = "c-1";
  r.Command = "serve.py";
  return r;
}

// The table as it was made before the claim columns existed.
constexpr const char* kOldTableSQL =
    "CREATE TABLE inference_async_task (\n"
    "  task_id      VARCHAR(64)  NOT NULL,\n"
    "  status       VARCHAR(16)  NOT NULL,\n"
    "  progress     VARCHAR(255) NULL,\n"
    "  request_json LONGTEXT     NULL,\n"
    "  cluster_id   TEXT         NULL,\n"
    "  job_set_id   TEXT         NULL,\n"
    "  error        LONGTEXT     NULL,\n"
    "  result_json  LONGTEXT     NULL,\n"
    "  created_at   DATETIME     NOT NULL,\n"
    "  updated_at   DATETIME     NOT NULL,\n"
    "  PRIMARY KEY (task_id)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

AsyncTaskClaimDecision RunIt(const AsyncTaskClaimCandidate&) { return {}; }

class AsyncTaskStoreTest : public testdb::FreshTaskTableTest {
 protected:
  void SetUp() override {
    FreshTaskTableTest::SetUp();
    if (Unready()) return;
    auto store = NewMySQLAsyncTaskStore(db_);
    ASSERT_TRUE(store.has_value()) << store.error().text();
    store_ = *store;
  }

  std::string Column(const std::string& id, const std::string& column) {
    auto row = db_->QueryRow(
        bg_, "SELECT CAST(" + column + " AS CHAR) FROM inference_async_task WHERE task_id = ?",
        {id});
    EXPECT_TRUE(row.has_value()) << row.error().text();
    if (!row || !row->has_value() || !(**row)[0]) return "NULL";
    return *(**row)[0];
  }
  void ExpireLease(const std::string& id) {
    ASSERT_TRUE(db_->Exec(bg_,
                          "UPDATE inference_async_task SET claim_expires_at = NOW(3) - "
                          "INTERVAL 1 SECOND WHERE task_id = ?",
                          {id}));
  }
  std::optional<AsyncTaskClaim> Claim(
      const std::string& owner, const std::string& token,
      std::function<AsyncTaskClaimDecision(const AsyncTaskClaimCandidate&)> decide = RunIt) {
    auto c = store_->Claim(bg_, owner, token, 60, decide);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    return c ? *c : std::nullopt;
  }

  std::shared_ptr<AsyncTaskStore> store_;
};

TEST_F(AsyncTaskStoreTest, SchemaFileIsTheStatementTheStoreRuns) {
  std::ifstream in(std::string(ORVALO_SOURCE_DIR) + "/schema/inference_async_task.sql");
  ASSERT_TRUE(in.good());
  std::string line, text;
  while (std::getline(in, line)) {
    if (line.starts_with("--")) continue;
    text += line + "\n";
  }
  ASSERT_TRUE(text.ends_with(";\n"));
  text.erase(text.size() - 2, 1);  // the final ';' (a prepared statement takes none)
  EXPECT_EQ(text, kAsyncTaskTableSQL);

  // The table exists now; opening the store again leaves it alone.
  ASSERT_TRUE(db_->Exec(bg_,
                        "INSERT INTO inference_async_task (task_id, status, created_at, "
                        "updated_at) VALUES ('keep', 'PENDING', NOW(), NOW())",
                        {})
                  .has_value());
  ASSERT_TRUE(NewMySQLAsyncTaskStore(db_).has_value());
  auto row = store_->Get(bg_, "keep");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->has_value());
}

TEST_F(AsyncTaskStoreTest, StatementsKeepOrOverwriteAsDeclared) {
  ASSERT_TRUE(store_->Insert(bg_, "t1", SampleRequest(), "c-1").has_value());
  auto row = store_->Get(bg_, "t1");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->status, "PENDING");
  EXPECT_EQ((*row)->progress, "已接收");
  EXPECT_EQ((*row)->jobSetID, "");
  EXPECT_EQ((*row)->error, "");
  EXPECT_FALSE((*row)->resultJSON.has_value());

  ASSERT_TRUE(store_->Update(bg_, "t1", "COMPLETED", "完成", "js", "", R"({"code":200})"));
  ASSERT_TRUE(store_->Update(bg_, "t1", "FAILED", "执行异常", "", "late fault", std::nullopt));
  row = store_->Get(bg_, "t1");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->status, "FAILED");
  EXPECT_EQ((*row)->jobSetID, "");  // overwritten by every update
  EXPECT_EQ((*row)->error, "late fault");
  EXPECT_EQ((*row)->resultJSON, std::optional<std::string>(R"({"code":200})"));  // kept

  auto none = store_->Get(bg_, "missing");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(store_->Update(bg_, "missing", "RUNNING", "开始处理", "", "", std::nullopt));

  // Duplicate task ids are refused by the key.
  auto dup = store_->Insert(bg_, "t1", SampleRequest(), "c-1");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().text().find("Error 1062"), std::string::npos);
}

TEST_F(AsyncTaskStoreTest, CountsTasksPerStatusAndAnswersAPing) {
  EXPECT_TRUE(store_->Ping(bg_).has_value());
  auto empty = store_->CountByStatus(bg_);
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  for (const char* id : {"n1", "n2", "n3"}) {
    ASSERT_TRUE(store_->Insert(bg_, id, SampleRequest(), "c-1").has_value());
  }
  ASSERT_TRUE(store_->Update(bg_, "n2", "FAILED", "执行异常", "", "fault", std::nullopt));
  auto counts = store_->CountByStatus(bg_);
  ASSERT_TRUE(counts.has_value()) << counts.error().text();
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"FAILED", 1}, {"PENDING", 2}}));

  // A table that cannot be read is the database's error.
  ASSERT_TRUE(db_->Exec(bg_, "DROP TABLE inference_async_task", {}));
  EXPECT_FALSE(store_->CountByStatus(bg_).has_value());
  ASSERT_TRUE(NewMySQLAsyncTaskStore(db_).has_value());  // the table back for other tests
}

// Which of a set of tasks have ended: the final statuses only, ids without a row left out,
// and more ids than one statement takes.
TEST_F(AsyncTaskStoreTest, EndedNamesTheTasksWithAFinalStatus) {
  const std::map<std::string, std::string> status = {{"e-pending", "PENDING"},
                                                     {"e-running", "RUNNING"},
                                                     {"e-completed", "COMPLETED"},
                                                     {"e-failed", "FAILED"},
                                                     {"e-cancelled", "CANCELLED"}};
  for (const auto& [id, st] : status) {
    ASSERT_TRUE(store_->Insert(bg_, id, SampleRequest(), "c-1").has_value());
    if (st != "PENDING") ASSERT_TRUE(store_->Update(bg_, id, st, "-", "", "", std::nullopt));
  }
  std::vector<std::string> asked;
  for (int i = 0; i < 450; i++) asked.push_back("no-row-" + std::to_string(i));
  for (const auto& [id, st] : status) asked.insert(asked.begin() + 250, id);
  auto ended = store_->Ended(bg_, asked);
  ASSERT_TRUE(ended.has_value()) << ended.error().text();
  EXPECT_EQ(std::set<std::string>(ended->begin(), ended->end()),
            (std::set<std::string>{"e-completed", "e-failed", "e-cancelled"}));
  auto none = store_->Ended(bg_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(AsyncTaskStoreTest, StoredRequestHasItsSecretsMasked) {
  ASSERT_TRUE(store_->Insert(bg_, "t2", SampleRequest(), "c-1").has_value());
  auto row = db_->QueryRow(bg_,
                           "SELECT request_json, cluster_id, created_at IS NOT NULL, "
                           "updated_at IS NOT NULL FROM inference_async_task WHERE task_id = ?",
                           {"t2"});
  ASSERT_TRUE(row.has_value() && row->has_value()) << (row ? "" : row.error().text());
  const std::string stored = *(**row)[0];
  EXPECT_EQ(stored.find("pw-1"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("BEGIN KEY"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("tok3n"), std::string::npos) << stored;
  Json j = Json::parse(stored);
  EXPECT_EQ(j["code_config"]["git_password"], "******");
  EXPECT_EQ(j["code_config"]["ssh_key"], "******");
  EXPECT_EQ(j["code_config"]["git_url"], "https://bob:******@git.example/r.git");
  EXPECT_EQ(j["code_config"]["git_branch"], "main");
  EXPECT_EQ(j["description"], "推理");
  EXPECT_TRUE(j["sub_model"].is_null());
  EXPECT_EQ(j["resource"]["createTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((**row)[1], std::optional<std::string>("c-1"));
  EXPECT_EQ((**row)[2], std::optional<std::string>("1"));
  EXPECT_EQ((**row)[3], std::optional<std::string>("1"));
}

TEST_F(AsyncTaskStoreTest, TableFromBeforeTheClaimsIsMigratedInPlaceOnceAndForAll) {
  ASSERT_TRUE(db_->Exec(bg_, "DROP TABLE inference_async_task", {}));
  ASSERT_TRUE(db_->Exec(bg_, kOldTableSQL, {}));
  // Rows left by the old service: one waiting, one that a vanished process left RUNNING.
  ASSERT_TRUE(db_->Exec(bg_,
                        "INSERT INTO inference_async_task (task_id, status, progress, "
                        "request_json, cluster_id, created_at, updated_at) VALUES "
                        "('old-pending', 'PENDING', '已接收', '{}', 'c', NOW() - INTERVAL 2 HOUR, "
                        "NOW()), ('old-running', 'RUNNING', '开始处理', '{}', 'c', "
                        "NOW() - INTERVAL 3 HOUR, NOW())",
                        {}));
  // Three replicas starting at once, then one more later: each migrates or finds it done.
  std::vector<std::thread> starts;
  std::vector<std::string> errors(3);
  for (int i = 0; i < 3; i++) {
    starts.emplace_back([&, i] {
      auto s = NewMySQLAsyncTaskStore(db_);
      if (!s) errors[i] = s.error().text();
    });
  }
  for (auto& t : starts) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto again = NewMySQLAsyncTaskStore(db_);
  ASSERT_TRUE(again.has_value()) << again.error().text();

  auto columns = db_->QueryRow(
      bg_,
      "SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'inference_async_task'",
      {});
  ASSERT_TRUE(columns.has_value() && columns->has_value());
  EXPECT_EQ(*(**columns)[0],
            "task_id,status,progress,request_json,cluster_id,job_set_id,error,result_json,"
            "created_at,updated_at,claim_owner,claim_token,claim_expires_at,claim_attempt,"
            "claim_stage,claim_detail,secret_holder,queued_at,idempotency_key,idempotency_digest,"
            "idempotency_expires_at,cancel_requested");
  auto index = db_->QueryRow(bg_,
                             "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE "
                             "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'inference_async_task' "
                             "AND INDEX_NAME IN ('idx_inference_async_task_queue', "
                             "'uq_inference_async_task_idempotency')",
                             {});
  ASSERT_TRUE(index.has_value() && index->has_value());
  // The queue index's three columns and the key's unique index.
  EXPECT_EQ((**index)[0], std::optional<std::string>("4"));

  // The old rows read as before and are in the queue: the abandoned RUNNING one first.
  auto row = store_->Get(bg_, "old-pending");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->status, "PENDING");
  auto first = Claim("r1", "k1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->task.taskID, "old-running");
  EXPECT_EQ(first->task.stage, "");  // unknown: the caller decides what that means
  auto second = Claim("r1", "k2");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->task.taskID, "old-pending");
  EXPECT_EQ(Column("old-pending", "claim_attempt"), "1");
}

TEST_F(AsyncTaskStoreTest, ClaimsTakeTheQueueInOrderAndNeverTheSameRowTwice) {
  for (int i = 0; i < 6; i++) {
    ASSERT_TRUE(db_->Exec(bg_,
                          "INSERT INTO inference_async_task (task_id, status, progress, "
                          "created_at, updated_at) VALUES (?, 'PENDING', '已接收', NOW() - "
                          "INTERVAL ? SECOND, NOW())",
                          {"q" + std::to_string(i), std::to_string(100 - i)}));
  }
  // Two claimers at once, the first holding its transaction open while the second claims:
  // the second skips the locked row instead of waiting for it.
  std::mutex mu;
  std::condition_variable cv;
  bool firstInside = false, secondDone = false;
  std::optional<AsyncTaskClaim> a, b;
  std::thread t([&] {
    a = Claim("r1", "ka", [&](const AsyncTaskClaimCandidate&) {
      std::unique_lock lk(mu);
      firstInside = true;
      cv.notify_all();
      cv.wait(lk, [&] { return secondDone; });
      return AsyncTaskClaimDecision{};
    });
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return firstInside; });
  }
  b = Claim("r2", "kb");
  {
    std::lock_guard lk(mu);
    secondDone = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->task.taskID, "q0");
  EXPECT_EQ(b->task.taskID, "q1");
  EXPECT_EQ(Column("q0", "status"), "RUNNING");
  EXPECT_EQ(Column("q0", "progress"), "开始处理");
  EXPECT_EQ(Column("q0", "claim_owner"), "r1");
  EXPECT_EQ(Column("q1", "claim_token"), "kb");
  EXPECT_EQ(Column("q1", "claim_stage"), "preparing");

  // A refusal ends the row FAILED inside the claim.
  auto refused = Claim("r1", "kc", [](const AsyncTaskClaimCandidate&) {
    return AsyncTaskClaimDecision{.run = false, .progress = "执行异常", .error = "no"};
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->task.taskID, "q2");
  auto q2 = store_->Get(bg_, "q2");
  ASSERT_TRUE(q2 && q2->has_value());
  EXPECT_EQ((*q2)->status, "FAILED");
  EXPECT_EQ((*q2)->error, "no");
  EXPECT_EQ(Column("q2", "claim_token"), "NULL");

  std::set<std::string> rest;
  while (auto c = Claim("r3", "k" + std::to_string(rest.size()))) rest.insert(c->task.taskID);
  EXPECT_EQ(rest, (std::set<std::string>{"q3", "q4", "q5"}));
}

TEST_F(AsyncTaskStoreTest, OwnerWhoseLeaseWasTakenOverCannotWriteTheRowAnyMore) {
  ASSERT_TRUE(store_->Insert(bg_, "t", SampleRequest(), "c-1"));
  auto first = Claim("replica-a", "claim-a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->task.attempts, 0);
  auto stage = store_->SetStage(bg_, "t", "claim-a", kStagePreparing, "", 60);
  ASSERT_TRUE(stage);
  EXPECT_TRUE(*stage);
  // Writing the same again changes nothing and is still the owner's.
  stage = store_->SetStage(bg_, "t", "claim-a", kStagePreparing, "", 60);
  ASSERT_TRUE(stage);
  EXPECT_TRUE(*stage);
  EXPECT_FALSE(Claim("replica-b", "claim-b").has_value());  // held while the lease runs

  ExpireLease("t");
  auto second = Claim("replica-b", "claim-b");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->task.taskID, "t");
  EXPECT_EQ(second->task.status, "RUNNING");
  EXPECT_EQ(second->task.owner, "replica-a");
  EXPECT_EQ(second->task.stage, "preparing");
  EXPECT_EQ(second->task.attempts, 1);

  // Every write of the first owner is refused and changes nothing.
  struct Write {
    const char* what;
    std::function<Result<bool>(const std::string& token)> write;
  };
  const Write writes[] = {
      {"stage",
       [&](const std::string& k) {
         return store_->SetStage(bg_, "t", k, kStageSubmitting, "d", 60);
       }},
      {"renew", [&](const std::string& k) { return store_->RenewLease(bg_, "t", k, 60); }},
      {"running",
       [&](const std::string& k) {
         return store_->UpdateClaimed(bg_, "t", k, "RUNNING", "开始处理", "", "", std::nullopt);
       }},
      {"release", [&](const std::string& k) { return store_->Release(bg_, "t", k); }},
      {"completed",
       [&](const std::string& k) {
         return store_->UpdateClaimed(bg_, "t", k, "COMPLETED", "完成", "js-a", "", "{}");
       }},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.what);
    auto r = w.write("claim-a");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_FALSE(*r);
    EXPECT_EQ(Column("t", "status"), "RUNNING");
    EXPECT_EQ(Column("t", "claim_token"), "claim-b");
    EXPECT_EQ(Column("t", "claim_stage"), "preparing");
  }
  // The new owner's writes go through.
  auto done = store_->UpdateClaimed(bg_, "t", "claim-b", "COMPLETED", "完成", "js-b", "",
                                    R"({"code":200})");
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  auto row = store_->Get(bg_, "t");
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->status, "COMPLETED");
  EXPECT_EQ((*row)->jobSetID, "js-b");
  EXPECT_EQ(Column("t", "claim_token"), "NULL");
  EXPECT_EQ(Column("t", "claim_attempt"), "2");
  // And the row, final now, is nobody's to claim.
  EXPECT_FALSE(Claim("replica-c", "claim-c").has_value());
}

TEST_F(AsyncTaskStoreTest, ReleaseGivesBackAPreparingTaskWithoutCountingTheAttempt) {
  ASSERT_TRUE(store_->Insert(bg_, "t", SampleRequest(), "c-1"));
  ASSERT_TRUE(Claim("a", "ka"));
  auto released = store_->Release(bg_, "t", "ka");
  ASSERT_TRUE(released);
  EXPECT_TRUE(*released);
  EXPECT_EQ(Column("t", "status"), "PENDING");
  EXPECT_EQ(Column("t", "progress"), "已接收");
  EXPECT_EQ(Column("t", "claim_attempt"), "0");
  EXPECT_EQ(Column("t", "claim_owner"), "NULL");
  auto next = Claim("b", "kb");  // at once, no lease to wait for
  ASSERT_TRUE(next);
  EXPECT_EQ(next->task.attempts, 0);

  // A task that is submitting its job set is not given back.
  ASSERT_TRUE(store_->SetStage(bg_, "t", "kb", kStageSubmitting, "cluster c-1", 60));
  released = store_->Release(bg_, "t", "kb");
  ASSERT_TRUE(released);
  EXPECT_FALSE(*released);
  EXPECT_EQ(Column("t", "status"), "RUNNING");
  EXPECT_EQ(Column("t", "claim_detail"), "cluster c-1");
}

TEST_F(AsyncTaskStoreTest, TaskHeldForItsCredentialsIsOnlyItsHoldersUntilTheLeaseRunsOut) {
  ASSERT_TRUE(store_->Insert(bg_, "s", SampleRequest(), "c-1", AsyncTaskHolder{"holder", 60}));
  EXPECT_EQ(Column("s", "status"), "PENDING");
  EXPECT_EQ(Column("s", "secret_holder"), "holder");
  EXPECT_FALSE(Claim("other", "k1").has_value());
  ASSERT_TRUE(store_->RenewHeld(bg_, "holder", 60));

  ExpireLease("s");
  auto taken = Claim("other", "k2", [](const AsyncTaskClaimCandidate& c) {
    EXPECT_EQ(c.secretHolder, "holder");
    return AsyncTaskClaimDecision{.run = false, .progress = "执行异常", .error = "resubmit"};
  });
  ASSERT_TRUE(taken);
  EXPECT_EQ(Column("s", "status"), "FAILED");

  // The holder itself may run it while it holds it; FailHeld ends what it still holds.
  ASSERT_TRUE(store_->Insert(bg_, "s2", SampleRequest(), "c-1", AsyncTaskHolder{"holder", 60}));
  ASSERT_TRUE(store_->Insert(bg_, "s3", SampleRequest(), "c-1", AsyncTaskHolder{"holder", 60}));
  auto mine = Claim("holder", "k3");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->task.taskID, "s2");
  auto ended = store_->FailHeld(bg_, "holder", "执行异常", "gone");
  ASSERT_TRUE(ended.has_value()) << ended.error().text();
  EXPECT_EQ(*ended, (std::vector<std::string>{"s3"}));
  EXPECT_EQ(Column("s3", "status"), "FAILED");
  EXPECT_EQ(Column("s2", "status"), "RUNNING");
}

// A cancellation acts on the task's state as it finds it: a waiting task ends CANCELLED at
// once, a running one only gets the request for its holder (whose work may still be under
// way), a finished one is left as it is.
TEST_F(AsyncTaskStoreTest, CancelActsOnTheStateItFinds) {
  using Outcome = AsyncTaskCancelOutcome;
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> prepare;  // null: no such task
    Outcome::Kind kind;
    std::string statusAfter;
    std::string owner;  // with kRequested
    std::string cancelRequested;
  };
  auto insert = [&](const std::string& id) {
    ASSERT_TRUE(store_->Insert(bg_, id, SampleRequest(), "c-1"));
  };
  auto claim = [&](const std::string& id) {
    insert(id);
    auto c = Claim("r1", "k-" + id);
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->task.taskID, id);
  };
  auto ended = [&](const char* status) {
    return [&, status](const std::string& id) {
      insert(id);
      ASSERT_TRUE(store_->Update(bg_, id, status, "done", "js", "", std::nullopt));
    };
  };
  const std::vector<Case> cases = {
      {"waiting",
       [&](const std::string& id) {
         ASSERT_TRUE(store_->Insert(bg_, id, SampleRequest(), "c-1", AsyncTaskHolder{"h", 60}));
       },
       Outcome::kCancelled, kStatusCancelled, "", "0"},
      {"running", claim, Outcome::kRequested, "RUNNING", "r1", "1"},
      {"running past its lease",
       [&](const std::string& id) {
         claim(id);
         ExpireLease(id);
       },
       Outcome::kRequested, "RUNNING", "", "1"},
      {"completed", ended("COMPLETED"), Outcome::kFinished, "COMPLETED", "", "0"},
      {"failed", ended("FAILED"), Outcome::kFinished, "FAILED", "", "0"},
      {"cancelled", ended(kStatusCancelled), Outcome::kAlready, kStatusCancelled, "", "0"},
      {"unknown", nullptr, Outcome::kUnknown, "NULL", "", "NULL"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "c" + std::to_string(n++);
    if (c.prepare) c.prepare(id);
    if (::testing::Test::HasFatalFailure()) return;
    auto out = store_->Cancel(bg_, id);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->kind, c.kind);
    EXPECT_EQ(Column(id, "status"), c.statusAfter);
    EXPECT_EQ(Column(id, "cancel_requested"), c.cancelRequested);
    if (c.kind == Outcome::kRequested) {
      EXPECT_EQ(out->owner, c.owner);
      EXPECT_EQ(out->stage, "preparing");
      auto asked = store_->CancelsAsked(bg_, "r1");
      ASSERT_TRUE(asked.has_value()) << asked.error().text();
      EXPECT_NE(std::ranges::find(*asked, id), asked->end());
    }
    if (c.kind == Outcome::kCancelled) {
      EXPECT_EQ(Column(id, "progress"), kProgressCancelled);
      EXPECT_EQ(Column(id, "secret_holder"), "NULL");
      EXPECT_EQ(Column(id, "claim_owner"), "NULL");
    }
  }
}

// A restricted user is made with the test server's administrator account of the user who
// runs the tests: scripts/start-mariadb.sh has the server's install create one under that
// user's name (root, or the developer's own), reached over the server's socket without a
// password, so root and any other user run this test alike.
TEST(AsyncTaskStoreRights, UserWithoutCreateRightGetsAClearMessage) {
  ORVALO_REQUIRE_TEST_DSN();
  const char* sock = std::getenv("ORVALO_MARIADB_SOCKET");
  if (sock == nullptr) {
    GTEST_SKIP() << "needs the socket of a test server started by scripts/start-mariadb.sh "
                    "(ORVALO_MARIADB_SOCKET) to create a restricted user";
  }
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr) << "no name for user " << ::geteuid();
  const std::string adminName = me->pw_name;
  testdb::TableLock lock(testdb::TestDSN());
  ContextPtr bg = Context::Background();
  auto admin = NewMySQL(adminName + "@unix(" + sock + ")/orvalo_test");
  ASSERT_TRUE(admin.has_value()) << "no administrator account \"" << adminName
                                 << "\" on the test server's socket "
                                 << "(scripts/start-mariadb.sh names it after $USER): "
                                 << admin.error().text();
  std::string dsn = testdb::TestDSN();
  std::string addr = dsn.substr(dsn.find("@tcp("));
  for (const char* sql : {"DROP USER IF EXISTS 'ro'@'127.0.0.1'",
                          "CREATE USER 'ro'@'127.0.0.1' IDENTIFIED BY 'ro-pass'",
                          "GRANT SELECT, INSERT, UPDATE ON orvalo_test.* TO 'ro'@'127.0.0.1'",
                          "DROP TABLE IF EXISTS inference_async_task"}) {
    auto r = (*admin)->Exec(bg, sql, {});
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text();
  }
  auto ro = NewMySQL("ro:ro-pass" + addr);
  ASSERT_TRUE(ro.has_value()) << ro.error().text();
  auto refused = NewMySQLAsyncTaskStore(*ro);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find(
                "table inference_async_task does not exist and cannot be created by this "
                "database user (create it with schema/inference_async_task.sql): Error 1142"),
            std::string::npos)
      << refused.error().text();

  // A table from before the claim columns, which this user may not alter either.
  ASSERT_TRUE((*admin)->Exec(bg, kOldTableSQL, {}).has_value());
  refused = NewMySQLAsyncTaskStore(*ro);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find(
                "table inference_async_task lacks the claim columns and cannot be altered by "
                "this database user (apply schema/inference_async_task_claims.sql): Error 1142"),
            std::string::npos)
      << refused.error().text();

  // Migrated by someone who may, with the file: the restricted user can then use it.
  std::ifstream in(std::string(ORVALO_SOURCE_DIR) + "/schema/inference_async_task_claims.sql");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("--") || line.empty()) continue;
    line.pop_back();  // ';'
    auto r = (*admin)->Exec(bg, line, {});
    ASSERT_TRUE(r.has_value()) << line << ": " << r.error().text();
  }
  auto store = NewMySQLAsyncTaskStore(*ro);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  EXPECT_TRUE((*store)->Insert(bg, "ro-1", SampleRequest(), "c").has_value());
  (void)(*admin)->Exec(bg, "DROP USER IF EXISTS 'ro'@'127.0.0.1'", {});
}

}  // namespace
}  // namespace orvalo
