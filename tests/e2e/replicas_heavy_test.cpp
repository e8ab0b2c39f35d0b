// Three `orvalo server` replicas sharing the test MariaDB and one simulator whose bindings
// and job-set submissions are slowed, so that every task takes seconds. Submissions go
// round-robin; one replica is stopped while it runs tasks:
//   - SIGKILL: every submission got an id, every row ends COMPLETED or FAILED within a few
//     leases, no two COMPLETED rows share a job set, and the simulator received no more
//     job-set submissions than there are COMPLETED rows plus rows FAILED as "interrupted
//     during submission" (no task was sent twice);
//   - SIGTERM: the replica gives back what it holds and exits 0; nothing ends FAILED, the
//     given-back tasks complete on the other replicas, and every job set was sent once.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "base/context.h"
#include "e2e/replica_fixture.h"
#include "models/record.h"
#include "storage/mysql.h"
#include "storage/test_db.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing::e2e {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kReplicas = 3;
constexpr int kTasks = 18;
constexpr int kLeaseSeconds = 3;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class ReplicasE2E : public ReplicaFixture {
 protected:
  // The replica id a server announced in its log.
  static std::string ReplicaID(ServerUnderTest& s) {
    const std::string err = s.process().Err();
    const std::string key = "asynchronous tasks: replica ";
    size_t at = err.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return err.substr(at, err.find(' ', at) - at);
  }

  // Starts the simulator and the replicas, submits kTasks round-robin, stops replica 0 with
  // `signo` once it runs tasks (for SIGKILL: once one of them is submitting its job set),
  // and waits until every row has ended. Fills the members below.
  void Run(int signo) {
    StartReplicas(kReplicas,
                  "  - {exchange: bind, kind: slow, count: 100000, seconds: 1}\n"
                  "  - {exchange: submit, kind: slow, count: 100000, seconds: 1}\n",
                  {{"ORVALO_ASYNC_WORKERS", "2"},
                   {"ORVALO_ASYNC_LEASE", std::to_string(kLeaseSeconds)},
                   {"ORVALO_SHUTDOWN_GRACE", "1"},
                   // The stop drains at once: tasks held when the signal comes are still
                   // held when the drain gives them back (a delay would let them finish
                   // first).
                   {"ORVALO_DRAIN_DELAY", "0"}});
    if (HasFatalFailure()) return;
    const std::string victim = ReplicaID(*servers_[0]);
    ASSERT_FALSE(victim.empty()) << servers_[0]->process().Err();

    for (int i = 0; i < kTasks; i++) {
      CallResult r =
          servers_[i % kReplicas]->Post("/api/v1/submitInferenceTaskAsync",
                                     Inference("task-" + std::to_string(i)), 15000);
      Json body = Json::parse(r.body, nullptr, false);
      ASSERT_FALSE(body.is_discarded()) << r.error << r.body;
      ASSERT_EQ(body.value("code", 0), 200) << r.body;
      ids_.push_back(body["data"].value("task_id", ""));
      ASSERT_FALSE(ids_.back().empty()) << r.body;
    }
    EXPECT_EQ(std::set<std::string>(ids_.begin(), ids_.end()).size(), ids_.size());

    // Stop the victim while it holds tasks.
    const std::string stage = signo == SIGKILL ? "submitting" : "preparing";
    ASSERT_TRUE(PollUntil(
        [&] {
          return Scalar(
                     "SELECT COUNT(*) FROM inference_async_task WHERE status = 'RUNNING' AND "
                     "claim_owner = ? AND claim_stage = ?",
                     {victim, stage}) != "0";
        },
        60s, 50ms))
        << "replica 0 never ran a task" << servers_[0]->process().Out();
    heldByVictim_ = std::stoi(Scalar(
        "SELECT COUNT(*) FROM inference_async_task WHERE status = 'RUNNING' AND claim_owner = ?",
        {victim}));
    const auto stopped = SteadyClock::now();
    if (signo == SIGKILL) {
      EXPECT_EQ(servers_[0]->process().Kill(), 128 + SIGKILL);
    } else {
      servers_[0]->process().Signal(SIGTERM);
      EXPECT_EQ(servers_[0]->process().Wait(60s), 0) << servers_[0]->process().Err();
    }

    // Every row ends within a few leases of the work left.
    const bool ended = PollUntil(
        [&] {
          return Scalar(
                     "SELECT COUNT(*) FROM inference_async_task WHERE status IN ('PENDING', "
                     "'RUNNING')") == "0";
        },
        120s, 50ms);
    std::cout << "all " << kTasks << " rows ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - stopped)
                     .count()
              << " ms after the stop; replica 0 held " << heldByVictim_ << " running tasks\n";
    ASSERT_TRUE(ended) << Diagnostics();
    ASSERT_EQ(Scalar("SELECT COUNT(*) FROM inference_async_task"), std::to_string(kTasks));
    completed_ =
        std::stoi(Scalar("SELECT COUNT(*) FROM inference_async_task WHERE status = 'COMPLETED'"));
    failedInSubmission_ = std::stoi(
        Scalar("SELECT COUNT(*) FROM inference_async_task WHERE status = 'FAILED' AND error "
               "LIKE '%interrupted during submission%'"));
    failed_ =
        std::stoi(Scalar("SELECT COUNT(*) FROM inference_async_task WHERE status = "
                         "'FAILED'"));
    // The simulator answers the held submission after the fact even when its client is gone.
    const std::string jobSubmissions = "POST /wuq/v2/jobs/submit 200";
    PollUntil(
        [&] {
          return Count(sim_->Output(), jobSubmissions) >=
                 static_cast<size_t>(completed_ + failedInSubmission_);
        },
        5s, 50ms);
    simSubmissions_ = static_cast<int>(Count(sim_->Output(), jobSubmissions));
    std::cout << "rows: " << completed_ << " COMPLETED, " << failed_ << " FAILED ("
              << failedInSubmission_ << " interrupted during submission); the simulator got "
              << Count(sim_->Output(), jobSubmissions) << " job-set submissions\n";
    distinctJobSets_ = std::stoi(
        Scalar("SELECT COUNT(DISTINCT job_set_id) FROM inference_async_task WHERE status = "
               "'COMPLETED'"));
  }

  std::string Diagnostics() {
    std::string out = "\n--- rows:\n";
    for (const auto& id : ids_) {
      auto row = db_->QueryRow(bg_,
                               "SELECT CONCAT_WS(' | ', status, progress, error, claim_owner, "
                               "claim_stage, claim_attempt) FROM inference_async_task WHERE "
                               "task_id = ?",
                               {id});
      out += id + ": " + (row && row->has_value() ? (**row)[0].value_or("?") : "?") + "\n";
    }
    for (size_t i = 0; i < servers_.size(); i++) {
      out += "--- replica " + std::to_string(i) + " stderr:\n" + servers_[i]->process().Err();
    }
    return out;
  }

  std::vector<std::string> ids_;
  int heldByVictim_ = 0;
  int completed_ = 0, failed_ = 0, failedInSubmission_ = 0;
  int simSubmissions_ = 0, distinctJobSets_ = 0;
};

TEST_F(ReplicasE2E, ReplicaKilledMidWayLosesNoTaskAndSubmitsNoJobSetTwice) {
  Run(SIGKILL);
  if (HasFatalFailure()) return;
  EXPECT_GE(heldByVictim_, 1);
  EXPECT_EQ(completed_ + failed_, kTasks);
  EXPECT_EQ(failed_, failedInSubmission_) << "a task failed for another reason" << Diagnostics();
  EXPECT_EQ(distinctJobSets_, completed_) << "two COMPLETED rows share a job set";
  EXPECT_GE(simSubmissions_, completed_);
  EXPECT_LE(simSubmissions_, completed_ + failedInSubmission_)
      << "a job set was submitted twice" << Diagnostics();
  // The one caught submitting was not sent again, and said so.
  EXPECT_GE(failedInSubmission_, 1) << Diagnostics();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inference_async_task WHERE status = 'FAILED' AND "
                   "error NOT LIKE '%code binding%'"),
            "0")
      << "an interrupted submission's error lacks what is known of it" << Diagnostics();
}

TEST_F(ReplicasE2E, ReplicaStoppedWithSigtermGivesItsTasksBackAndNothingFails) {
  Run(SIGTERM);
  if (HasFatalFailure()) return;
  EXPECT_GE(heldByVictim_, 1);
  EXPECT_EQ(failed_, 0) << Diagnostics();
  EXPECT_EQ(completed_, kTasks);
  EXPECT_EQ(distinctJobSets_, kTasks);
  EXPECT_EQ(simSubmissions_, kTasks) << Diagnostics();
  const std::string err = servers_[0]->process().Err();
  EXPECT_NE(err.find("asynchronous tasks: claiming nothing new"), std::string::npos) << err;
  EXPECT_NE(err.find(" given back to the queue"), std::string::npos) << err;
  // What it gave back ran to completion on the others, its release not counted as an attempt.
  const std::string out = servers_[0]->process().Out();
  const std::string mark = "] 已交还队列";
  int given = 0;
  for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
    size_t open = out.rfind('[', at);
    ASSERT_NE(open, std::string::npos);
    const std::string id = out.substr(open + 1, at - open - 1);
    given++;
    EXPECT_EQ(Scalar("SELECT status FROM inference_async_task WHERE task_id = ?", {id}),
              "COMPLETED")
        << id;
    EXPECT_EQ(Scalar("SELECT claim_attempt FROM inference_async_task WHERE task_id = ?", {id}), "1")
        << id;
  }
  EXPECT_GE(given, 1) << out;
}

}  // namespace
}  // namespace orvalo::testing::e2e
