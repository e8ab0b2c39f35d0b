// The Idempotency-Keys of synchronous submissions in the shared table, against the real
// database: a table from before the owners and leases is completed in place (several
// replicas at once), and what a key answers once the lease of the replica running it has
// lapsed (the lapse is made by moving the lease's end into the past, not by waiting): a run
// still preparing is freed, one sending its job set keeps the failure that says so (and its
// replica, should it wake up, can still record the true reply but not send anything new),
// a finished one replays its reply; the owner renews its leases meanwhile.
#include <gtest/gtest.h>

#include <thread>

#include "storage/submission_keys.h"
#include "storage/test_db.h"
#include "testing/poll.h"

namespace orvalo {
namespace {

using namespace std::chrono_literals;

// The table as it was made before the owners and leases existed.
constexpr const char* kOldTableSQL =
    "CREATE TABLE inference_submission_key (\n"
    "  route           VARCHAR(64)  NOT NULL,\n"
    "  idempotency_key VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,\n"
    "  request_digest  CHAR(64)     NOT NULL,\n"
    "  state           VARCHAR(16)  NOT NULL,\n"
    "  reply           LONGTEXT     NULL,\n"
    "  created_at      DATETIME(3)  NOT NULL,\n"
    "  expires_at      DATETIME(3)  NOT NULL,\n"
    "  PRIMARY KEY (route, idempotency_key)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

class SubmissionKeysTest : public testdb::FreshTaskTableTest {
 protected:
  std::shared_ptr<SubmissionKeys> Open(const std::string& owner, int lease = 60) {
    auto k = NewMySQLSubmissionKeys(db_, 86400, owner, lease);
    EXPECT_TRUE(k.has_value()) << k.error().text();
    return k ? *k : nullptr;
  }

  std::string Scalar(const std::string& sql, const std::vector<SQLValue>& params = {}) {
    auto row = db_->QueryRow(bg_, sql, params);
    EXPECT_TRUE(row.has_value()) << sql;
    if (!row || !row->has_value() || (**row).empty() || !(**row)[0]) return "";
    return *(**row)[0];
  }

  // The lease of the key's run ends now: its replica is as good as dead.
  void Lapse(const std::string& key) {
    ASSERT_TRUE(db_->Exec(bg_,
                          "UPDATE inference_submission_key SET lease_expires_at = NOW(3) - "
                          "INTERVAL 1 SECOND WHERE idempotency_key = ?",
                          {key}));
  }

  Result<SubmissionKeyStart> Start(SubmissionKeys& keys, const std::string& key) {
    return keys.Start(bg_, "submitTask", key, std::string(64, 'd'), [](const LapsedSubmission& l) {
      return "lapsed " + l.owner + " " + l.stage + " " + l.detail;
    });
  }
};

TEST_F(SubmissionKeysTest, TableFromBeforeTheLeasesIsCompletedInPlace) {
  ASSERT_TRUE(db_->Exec(bg_, kOldTableSQL, {}));
  // A key an old replica left running: it has no lease, so it waits for its time as before.
  ASSERT_TRUE(db_->Exec(bg_,
                        "INSERT INTO inference_submission_key VALUES ('submitTask', 'old', ?, "
                        "'running', NULL, NOW(3), NOW(3) + INTERVAL 1 DAY)",
                        {std::string(64, 'd')}));
  std::vector<std::thread> starts;
  std::vector<std::string> errors(3);
  for (int i = 0; i < 3; i++) {
    starts.emplace_back([&, i] {
      auto k = NewMySQLSubmissionKeys(db_, 86400, "r" + std::to_string(i), 60);
      if (!k) errors[i] = k.error().text();
    });
  }
  for (auto& t : starts) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM "
                   "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                   "TABLE_NAME = 'inference_submission_key'"),
            "route,idempotency_key,request_digest,state,reply,created_at,expires_at,owner,"
            "owner_token,lease_expires_at,stage,detail");
  auto keys = Open("r9");
  ASSERT_TRUE(keys);
  auto old = Start(*keys, "old");
  ASSERT_TRUE(old.has_value()) << old.error().text();
  EXPECT_EQ(old->kind, SubmissionKeyStart::kRunning);
}

TEST_F(SubmissionKeysTest, LapsedRunsAreSettledByTheStageTheyReached) {
  auto dead = Open("dead-replica");
  auto live = Open("live-replica");
  ASSERT_TRUE(dead && live);
  struct Case {
    std::string key;
    bool submitting = false;
    bool finished = false;
  };
  const std::vector<Case> cases = {{"k-prep"}, {"k-sub", true}, {"k-done", true, true}};
  std::map<std::string, std::string> tokens;
  for (const Case& c : cases) {
    auto s = Start(*dead, c.key);
    ASSERT_TRUE(s.has_value() && s->kind == SubmissionKeyStart::kStarted);
    tokens[c.key] = s->token;
    if (c.submitting) {
      auto mine = dead->Submitting(bg_, "submitTask", c.key, s->token, "code binding 7");
      ASSERT_TRUE(mine.has_value() && *mine);
    }
    if (c.finished) ASSERT_TRUE(dead->Finish(bg_, "submitTask", c.key, s->token, "job set js-1"));
    // Within the lease, another replica waits.
    auto during = Start(*live, c.key);
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(during->kind,
              c.finished ? SubmissionKeyStart::kFinished : SubmissionKeyStart::kRunning);
    Lapse(c.key);
  }

  auto prep = Start(*live, "k-prep");
  ASSERT_TRUE(prep.has_value());
  EXPECT_EQ(prep->kind, SubmissionKeyStart::kLapsed);
  EXPECT_FALSE(prep->kept);
  EXPECT_EQ(prep->reply, "lapsed dead-replica preparing ");
  // The dead replica, woken up, may send nothing any more; the key is free for a new run.
  auto zombie = dead->Submitting(bg_, "submitTask", "k-prep", tokens["k-prep"], "late");
  ASSERT_TRUE(zombie.has_value());
  EXPECT_FALSE(*zombie);
  auto rerun = Start(*live, "k-prep");
  ASSERT_TRUE(rerun.has_value());
  EXPECT_EQ(rerun->kind, SubmissionKeyStart::kStarted);
  EXPECT_EQ(Scalar("SELECT owner FROM inference_submission_key WHERE idempotency_key = 'k-prep'"),
            "live-replica");

  auto sub = Start(*live, "k-sub");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->kind, SubmissionKeyStart::kLapsed);
  EXPECT_TRUE(sub->kept);
  EXPECT_EQ(sub->reply, "lapsed dead-replica submitting code binding 7");
  auto kept = Start(*live, "k-sub");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->kind, SubmissionKeyStart::kFinished);
  EXPECT_EQ(kept->reply, sub->reply);
  // Its replica did send the job set after all: the true reply replaces the failure.
  ASSERT_TRUE(dead->Finish(bg_, "submitTask", "k-sub", tokens["k-sub"], "job set js-2"));
  auto truth = Start(*live, "k-sub");
  ASSERT_TRUE(truth.has_value());
  EXPECT_EQ(truth->reply, "job set js-2");

  auto done = Start(*live, "k-done");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->kind, SubmissionKeyStart::kFinished);
  EXPECT_EQ(done->reply, "job set js-1");
}

TEST_F(SubmissionKeysTest, TheOwnerRenewsTheLeasesOfItsRuns) {
  auto keys = Open("renewing", 3);  // renewed every second
  ASSERT_TRUE(keys);
  auto s = Start(*keys, "k-renew");
  ASSERT_TRUE(s.has_value() && s->kind == SubmissionKeyStart::kStarted);
  Lapse("k-renew");
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        return Scalar(
                   "SELECT lease_expires_at > NOW(3) FROM inference_submission_key WHERE "
                   "idempotency_key = 'k-renew'") == "1";
      },
      30s, 20ms));
  // Once finished, it is renewed no more.
  ASSERT_TRUE(keys->Finish(bg_, "submitTask", "k-renew", s->token, "done"));
  EXPECT_EQ(Scalar("SELECT COALESCE(lease_expires_at, 'none') FROM inference_submission_key "
                   "WHERE idempotency_key = 'k-renew'"),
            "none");
}

}  // namespace
}  // namespace orvalo
