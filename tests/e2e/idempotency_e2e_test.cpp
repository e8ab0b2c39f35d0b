// Idempotency-Key on the submission routes, through HTTP, with two `orvalo server` replicas
// sharing the test MariaDB and one simulator:
//   - the same key and body twice (one on each replica) record one task and one job set; the
//     second reply names the same task and says it is a replay;
//   - the same key with another body is refused with 422;
//   - the same key sent to both replicas at once gives one task;
//   - a key past its time (a 1-second ORVALO_IDEMPOTENCY_TTL, awaited on the database's
//     clock) names a new task;
//   - on /submitTask, a key whose submission is held by the simulator answers 409 on the
//     other replica, and once the submission ended, its reply again;
//   - on /submitTask, a replica killed (SIGKILL) while it runs a keyed submission: once its
//     lease (a 3-second ORVALO_ASYNC_LEASE) lapsed, the key answers on the other replica
//     with what became of it. Held in a binding (nothing sent): code 500 naming the stage,
//     and the next send runs the submission. Held in the job-set submission (released after
//     the kill, so the job set exists): code 500 saying so with the bindings, replayed
//     after, never a second job set. Killed while recording the reply (the test holds the
//     key's row locked meanwhile): the reply with the job set's id.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "e2e/replica_fixture.h"
#include "models/record.h"

namespace orvalo::testing::e2e {
namespace {

using namespace std::chrono_literals;

class IdempotencyE2E : public ReplicaFixture {
 protected:
  void Start(const std::string& ttl, const std::string& faults = "") {
    StartReplicas(2, faults,
                  {{"ORVALO_ASYNC_WORKERS", "1"},
                   {"ORVALO_IDEMPOTENCY_TTL", ttl},
                   {"ORVALO_ASYNC_LEASE", "3"}});
  }

  struct Reply {
    long status = 0;
    int64_t code = 0;
    std::string taskID;
    bool replayed = false;
    std::string body;
  };
  Reply Submit(size_t replica, const std::string& route, const std::string& body,
               const std::string& key) {
    CallResult r = servers_[replica]->Post(route, body, 120000, {"Idempotency-Key: " + key});
    Reply out;
    out.status = r.status;
    out.body = r.body;
    out.replayed = r.headers.find("Idempotent-Replayed: true") != std::string::npos;
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.error << r.body;
    if (j.is_object()) {
      out.code = j.value("code", int64_t{0});
      if (j.contains("data") && j["data"].is_object()) out.taskID = j["data"].value("task_id", "");
    }
    return out;
  }
  Reply SubmitAsync(size_t replica, const std::string& body, const std::string& key) {
    return Submit(replica, "/api/v1/submitInferenceTaskAsync", body, key);
  }

  // A keyed /submitTask sent to replica 0 and held by the simulator in `exchange`, then
  // replica 0 killed; the key's run is whatever the dead replica recorded.
  void SendHeldThenKill(const std::string& exchange, const std::string& key,
                        const std::function<void()>& beforeKill = {}) {
    Start("86400", "  - {exchange: " + exchange + ", kind: hold, count: 1}\n");
    if (Unready()) return;
    std::thread held([&] {
      // Its connection breaks with the kill: no reply to read.
      (void)servers_[0]->Post("/api/v1/submitTask", Inference("lease"), 120000,
                              {"Idempotency-Key: " + key});
    });
    ASSERT_TRUE(sim_->WaitHeld(exchange, 1));
    if (beforeKill) beforeKill();
    servers_[0]->process().Kill();
    held.join();
  }

  // Waits until the lease of the key's run has lapsed on the database's clock.
  bool WaitLeaseLapsed(const std::string& key) {
    return PollUntil(
        [&] {
          return Scalar(
                     "SELECT lease_expires_at < NOW(3) FROM inference_submission_key "
                     "WHERE idempotency_key = ?",
                     {key}) == "1";
        },
        60s, 20ms);
  }

  static std::string Message(const Reply& r) {
    Json j = Json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("msg", j.value("message", "")) : "";
  }

  bool WaitEnded(const std::string& taskID) {
    return WaitStatus(taskID,
                      [](const std::string& s) { return s == "COMPLETED" || s == "FAILED"; });
  }
};

TEST_F(IdempotencyE2E, AsyncKeyRecordsOneTaskReplaysAndRefusesAnotherBody) {
  if (Unready()) return;
  Start("86400");
  if (Unready()) return;
  const std::string body = Inference("once");
  Reply first = SubmitAsync(0, body, "order-17/attempt");
  ASSERT_EQ(first.code, 200) << first.body;
  EXPECT_FALSE(first.replayed);
  // The same request with its members in another order and other spacing is the same body.
  Json reordered = Json::parse(body);
  std::string spaced = nlohmann::json(reordered).dump(2);
  Reply again = SubmitAsync(1, spaced, "order-17/attempt");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.code, 200) << again.body;
  EXPECT_EQ(again.taskID, first.taskID);
  EXPECT_TRUE(again.replayed);

  Reply other = SubmitAsync(1, Inference("another"), "order-17/attempt");
  EXPECT_EQ(other.status, 422) << other.body;
  EXPECT_EQ(other.code, 422) << other.body;

  // Keys are not case-folded, and a key outside 1..255 visible characters is refused.
  Reply upper = SubmitAsync(0, body, "ORDER-17/ATTEMPT");
  EXPECT_EQ(upper.code, 200) << upper.body;
  EXPECT_NE(upper.taskID, first.taskID);
  EXPECT_EQ(SubmitAsync(0, body, std::string(256, 'k')).status, 400);

  ASSERT_TRUE(WaitEnded(first.taskID));
  ASSERT_TRUE(WaitEnded(upper.taskID));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inference_async_task"), "2");
  EXPECT_EQ(Scalar("SELECT status FROM inference_async_task WHERE task_id = ?", {first.taskID}),
            "COMPLETED");
  EXPECT_EQ(sim_->JobSets().size(), 2u);
  // The key itself never reaches the printed lines.
  for (auto& s : servers_) {
    EXPECT_EQ(s->process().Out().find("order-17/attempt"), std::string::npos);
    EXPECT_EQ(s->process().Err().find("order-17/attempt"), std::string::npos);
  }
}

TEST_F(IdempotencyE2E, OneKeyOnBothReplicasAtOnceGivesOneTask) {
  if (Unready()) return;
  Start("86400");
  if (Unready()) return;
  constexpr int kKeys = 4;
  std::vector<Reply> replies(2 * kKeys);
  RunInParallel(replies.size(), replies.size(), [&](size_t i) {
    replies[i] = SubmitAsync(i % 2, Inference("race"), "race-" + std::to_string(i / 2));
  });
  std::set<std::string> ids;
  for (int k = 0; k < kKeys; k++) {
    const Reply& a = replies[2 * k];
    const Reply& b = replies[2 * k + 1];
    ASSERT_EQ(a.code, 200) << a.body;
    ASSERT_EQ(b.code, 200) << b.body;
    EXPECT_EQ(a.taskID, b.taskID);
    EXPECT_NE(a.replayed, b.replayed) << "exactly one of the two is the replay";
    ids.insert(a.taskID);
  }
  EXPECT_EQ(ids.size(), size_t{kKeys});
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inference_async_task"), std::to_string(kKeys));
}

TEST_F(IdempotencyE2E, KeyPastItsTimeNamesANewTask) {
  if (Unready()) return;
  Start("1");
  if (Unready()) return;
  const std::string body = Inference("ttl");
  Reply first = SubmitAsync(0, body, "ttl-key");
  ASSERT_EQ(first.code, 200) << first.body;
  // The key's time is over once the database's clock has passed it.
  ASSERT_TRUE(PollUntil(
      [&] {
        return Scalar(
                   "SELECT idempotency_expires_at < NOW(3) FROM inference_async_task WHERE "
                   "task_id = ?",
                   {first.taskID}) == "1";
      },
      30s, 20ms));
  Reply later = SubmitAsync(1, body, "ttl-key");
  ASSERT_EQ(later.code, 200) << later.body;
  EXPECT_FALSE(later.replayed);
  EXPECT_NE(later.taskID, first.taskID);
  // The key names the new task now; the old one keeps its row.
  EXPECT_EQ(Scalar("SELECT task_id FROM inference_async_task WHERE idempotency_key = 'ttl-key'"),
            later.taskID);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inference_async_task"), "2");
}

TEST_F(IdempotencyE2E, SyncKeyIsInProgressOnTheOtherReplicaThenReplaysTheOutcome) {
  if (Unready()) return;
  Start("86400", "  - {exchange: submit, kind: hold, count: 1}\n");
  if (Unready()) return;
  const std::string body = Inference("sync");
  Reply first;
  std::thread held([&] { first = Submit(0, "/api/v1/submitTask", body, "sync-key"); });
  // Whatever fails below, the held submission is let go and its thread joined.
  struct JoinAtEnd {
    SimProcess& sim;
    std::thread& t;
    ~JoinAtEnd() {
      if (!t.joinable()) return;
      (void)sim.Release("submit");
      t.join();
    }
  } joinAtEnd{*sim_, held};
  ASSERT_TRUE(sim_->WaitHeld("submit", 1));
  Reply during = Submit(1, "/api/v1/submitTask", body, "sync-key");
  EXPECT_EQ(during.status, 409) << during.body;
  EXPECT_EQ(during.code, 409) << during.body;
  Reply otherBody = Submit(1, "/api/v1/submitTask", Inference("other"), "sync-key");
  EXPECT_EQ(otherBody.status, 422) << otherBody.body;
  ASSERT_TRUE(sim_->Release("submit"));
  held.join();
  ASSERT_EQ(first.code, 200) << first.body;
  EXPECT_FALSE(first.replayed);

  Reply after = Submit(1, "/api/v1/submitTask", body, "sync-key");
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(after.replayed);
  EXPECT_EQ(after.body, first.body);
  EXPECT_EQ(sim_->JobSets().size(), 1u);
}

TEST_F(IdempotencyE2E, SyncKeyOfAReplicaKilledWhilePreparingIsFreedAfterTheLease) {
  if (Unready()) return;
  SendHeldThenKill("bind", "prep-key");
  if (Unready()) return;
  ASSERT_TRUE(WaitLeaseLapsed("prep-key"));
  const std::string body = Inference("lease");
  Reply lapsed = Submit(1, "/api/v1/submitTask", body, "prep-key");
  EXPECT_EQ(lapsed.code, 500) << lapsed.body;
  EXPECT_FALSE(lapsed.replayed);
  EXPECT_NE(Message(lapsed).find("stage preparing"), std::string::npos) << lapsed.body;
  EXPECT_TRUE(sim_->JobSets().empty());
  // The key was let go: the next send with it runs the submission.
  Reply again = Submit(1, "/api/v1/submitTask", body, "prep-key");
  EXPECT_EQ(again.code, 200) << again.body;
  EXPECT_FALSE(again.replayed);
  EXPECT_EQ(sim_->JobSets().size(), 1u);
  (void)sim_->Release("bind");
}

TEST_F(IdempotencyE2E, SyncKeyOfAReplicaKilledWhileSubmittingIsKeptAsInterrupted) {
  if (Unready()) return;
  SendHeldThenKill("submit", "sub-key");
  if (Unready()) return;
  // The platform makes the job set; nobody is left to hear of it.
  ASSERT_TRUE(sim_->Release("submit"));
  ASSERT_TRUE(PollUntil([&] { return sim_->JobSets().size() == 1; }, 30s, 20ms));
  ASSERT_TRUE(WaitLeaseLapsed("sub-key"));
  const std::string body = Inference("lease");
  Reply lapsed = Submit(1, "/api/v1/submitTask", body, "sub-key");
  EXPECT_EQ(lapsed.code, 500) << lapsed.body;
  EXPECT_NE(Message(lapsed).find("interrupted during submission"), std::string::npos)
      << lapsed.body;
  EXPECT_NE(Message(lapsed).find("code binding"), std::string::npos) << lapsed.body;
  // Kept: the same answer from now on, and never a second job set.
  Reply again = Submit(1, "/api/v1/submitTask", body, "sub-key");
  EXPECT_EQ(again.body, lapsed.body);
  EXPECT_TRUE(again.replayed);
  EXPECT_EQ(sim_->JobSets().size(), 1u);
}

TEST_F(IdempotencyE2E, SyncKeyOfAReplicaKilledAfterItsJobSetWasMadeAnswersTheJobSet) {
  if (Unready()) return;
  // The key's row is held locked from here until the replica is dead, so that the
  // replica's write of the reply waits for it and lands only once it is gone.
  std::thread locker;
  std::mutex mu;
  std::condition_variable cv;
  bool locked = false, unlock = false;
  auto lockRow = [&] {
    locker = std::thread([&] {
      auto db = NewMySQL(testdb::TestDSN());
      ASSERT_TRUE(db.has_value());
      (void)(*db)->Transact(bg_, true, [&](MySQLTx& tx) -> Status {
        auto row = tx.QueryRow(
            "SELECT state FROM inference_submission_key WHERE idempotency_key = 'made-key' "
            "FOR UPDATE",
            {});
        {
          std::unique_lock lk(mu);
          locked = row.has_value();
          cv.notify_all();
          cv.wait(lk, [&] { return unlock; });
        }
        return Ok();
      });
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return locked || unlock; });
  };
  auto unlockRow = [&] {
    {
      std::lock_guard lk(mu);
      unlock = true;
    }
    cv.notify_all();
    if (locker.joinable()) locker.join();
  };
  struct UnlockAtEnd {
    std::function<void()> f;
    ~UnlockAtEnd() { f(); }
  } unlockAtEnd{unlockRow};
  SendHeldThenKill("submit", "made-key", [&] {
    lockRow();
    ASSERT_TRUE(locked);
    ASSERT_TRUE(sim_->Release("submit"));
    // The replica has its job set and waits to record the reply.
    ASSERT_TRUE(PollUntil(
        [&] {
          return Scalar(
                     "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                     "ID <> CONNECTION_ID() AND INFO LIKE "
                     "'%inference_submission_key%state = ''finished'', reply%'") == "1";
        },
        30s, 20ms));
  });
  if (Unready()) return;
  unlockRow();
  ASSERT_EQ(sim_->JobSets().size(), 1u);
  const std::string jobSet = sim_->JobSets().front();
  Reply made = Submit(1, "/api/v1/submitTask", Inference("lease"), "made-key");
  EXPECT_EQ(made.code, 200) << made.body;
  EXPECT_TRUE(made.replayed);
  EXPECT_NE(made.body.find(jobSet), std::string::npos) << made.body;
  EXPECT_EQ(sim_->JobSets().size(), 1u);
}

}  // namespace
}  // namespace orvalo::testing::e2e
