// Cancelling asynchronous tasks through HTTP, with two `orvalo server` replicas (one worker
// each) sharing the test MariaDB and a simulator whose first binding and first job-set
// submission are held until the test releases them. One task per row of the table below:
//   preparing  held in its binding; cancelled on the replica that runs it: its context is
//              cancelled, the binding exchange is abandoned and it ends CANCELLED without a
//              job set while the simulator still holds the binding
//   submitted  held in its job-set submission; cancelled on the other replica: it reads
//              RUNNING "正在取消" from then on; its holder sees the cancellation at its
//              heartbeat, awaits the submission and, once it returns (after the release),
//              stops the job set and ends CANCELLED with the job set's id
//   pending    queued behind the two held tasks: CANCELLED at once, never claimed
//   completed  ran to its end: the cancellation answers 409 with its status
// A task submitted last completes: the cancelled PENDING row, older, was not claimed.
#include <gtest/gtest.h>

#include "e2e/replica_fixture.h"
#include "models/record.h"

namespace orvalo::testing::e2e {
namespace {

using namespace std::chrono_literals;

class CancelE2E : public ReplicaFixture {
 protected:
  void SetUp() override {
    ReplicaFixture::SetUp();
    if (Unready()) return;
    StartReplicas(2,
                  "  - {exchange: bind, kind: hold, count: 1}\n"
                  "  - {exchange: submit, kind: hold, count: 1}\n",
                  // A heartbeat every 2 s: the holder sees a cancellation soon, and a
                  // heartbeat would have to come 4 s late for a held task's claim to lapse
                  // and another replica to take it over.
                  {{"ORVALO_ASYNC_WORKERS", "1"}, {"ORVALO_ASYNC_LEASE", "6"}});
  }

  std::string Submit(const std::string& description) {
    CallResult r =
        servers_[0]->Post("/api/v1/submitInferenceTaskAsync", Inference(description), 15000);
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.value("code", 0) == 200) << r.error << r.body;
    return j.is_object() && j.contains("data") ? j["data"].value("task_id", "") : "";
  }

  Json Cancel(size_t replica, const std::string& taskID) {
    CallResult r = servers_[replica]->Post("/api/v1/cancelInferenceTaskAsync",
                                           R"({"task_id":")" + taskID + R"("})", 15000);
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  Json Get(size_t replica, const std::string& taskID) {
    CallResult r = servers_[replica]->Post("/api/v1/getInferenceTaskAsync",
                                           R"({"task_id":")" + taskID + R"("})", 15000);
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  std::string Column(const std::string& taskID, const std::string& column) {
    return Scalar("SELECT COALESCE(" + column + ", '') FROM inference_async_task WHERE task_id = ?",
                  {taskID});
  }

  bool WaitStatus(const std::string& taskID, const std::string& status) {
    return ReplicaFixture::WaitStatus(taskID, [&](const std::string& s) { return s == status; });
  }

  // The replica that holds a running task.
  size_t Owner(const std::string& taskID) {
    std::string owner = Column(taskID, "claim_owner");
    for (size_t i = 0; i < servers_.size(); i++) {
      if (servers_[i]->process().Err().find("replica " + owner + " ") != std::string::npos) {
        return i;
      }
    }
    ADD_FAILURE() << "no replica announced " << owner;
    return 0;
  }
};

TEST_F(CancelE2E, PendingPreparingSubmittedAndCompletedTasks) {
  if (Unready()) return;
  struct Case {
    const char* name;
    std::string taskID;
    int64_t replyCode = 0;
    std::string replyStatus;
    std::string finalStatus;
    bool jobSet = false;   // the task's job set reached the platform
    bool stopped = false;  // ... and was stopped there
  };
  Case preparing{"preparing"}, submitted{"submitted"}, pending{"pending"}, completed{"completed"};

  preparing.taskID = Submit("preparing");
  ASSERT_TRUE(sim_->WaitHeld("bind", 1));
  submitted.taskID = Submit("submitted");
  ASSERT_TRUE(sim_->WaitHeld("submit", 1));
  ASSERT_TRUE(WaitStatus(submitted.taskID, "RUNNING"));
  ASSERT_EQ(Column(submitted.taskID, "claim_stage"), "submitting");
  // Both workers are held: this one waits in the queue.
  pending.taskID = Submit("pending");

  auto record = [](Case& c, const Json& reply) {
    ASSERT_TRUE(reply.is_object()) << c.name;
    c.replyCode = reply.value("code", int64_t{0});
    c.replyStatus = reply["data"].value("status", "");
  };
  record(pending, Cancel(1, pending.taskID));
  EXPECT_EQ(Column(pending.taskID, "status"), "CANCELLED");

  // On the replica that runs it: cancelled at once through its context, the binding the
  // simulator holds abandoned.
  record(preparing, Cancel(Owner(preparing.taskID), preparing.taskID));
  ASSERT_TRUE(WaitStatus(preparing.taskID, "CANCELLED"));
  ASSERT_TRUE(sim_->Release("bind"));

  // On the other replica: the holder learns of it at its next heartbeat; the task says it
  // is being cancelled from the moment the cancellation was accepted.
  const size_t owner = Owner(submitted.taskID);
  record(submitted, Cancel(1 - owner, submitted.taskID));
  for (size_t replica : {owner, 1 - owner}) {
    Json state = Get(replica, submitted.taskID);
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state["data"].value("status", ""), "RUNNING") << state.dump();
    EXPECT_EQ(state["data"].value("progress", ""), "正在取消") << state.dump();
  }
  ASSERT_TRUE(PollUntil(
      [&] {
        return servers_[owner]->process().Out().find("异步推理任务[" + submitted.taskID +
                                                     "] 收到取消请求") != std::string::npos;
      },
      60s, 20ms));
  ASSERT_TRUE(sim_->Release("submit"));
  ASSERT_TRUE(WaitStatus(submitted.taskID, "CANCELLED"));

  completed.taskID = Submit("completed");
  ASSERT_TRUE(WaitStatus(completed.taskID, "COMPLETED"));
  record(completed, Cancel(0, completed.taskID));

  preparing.finalStatus = "CANCELLED";
  submitted.finalStatus = "CANCELLED";
  pending.finalStatus = "CANCELLED";
  completed.finalStatus = "COMPLETED";
  submitted.jobSet = submitted.stopped = true;
  completed.jobSet = true;
  const std::vector<Case> cases = {preparing, submitted, pending, completed};
  const std::vector<std::string> jobSets = sim_->JobSets();
  const std::map<std::string, std::pair<int64_t, std::string>> expectedReply = {
      {"preparing", {200, "RUNNING"}},
      {"submitted", {200, "RUNNING"}},
      {"pending", {200, "CANCELLED"}},
      {"completed", {409, "COMPLETED"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.replyCode, expectedReply.at(c.name).first);
    EXPECT_EQ(c.replyStatus, expectedReply.at(c.name).second);
    EXPECT_EQ(Column(c.taskID, "status"), c.finalStatus);
    const std::string jobSet = Column(c.taskID, "job_set_id");
    EXPECT_EQ(!jobSet.empty(), c.jobSet);
    EXPECT_EQ(std::count(jobSets.begin(), jobSets.end(), jobSet), c.jobSet ? 1 : 0);
    EXPECT_EQ(c.stopped, !jobSet.empty() &&
                             sim_->Output().find("stopped job set " + jobSet) != std::string::npos);
  }
  EXPECT_EQ(jobSets.size(), 2u);
  // The cancelled queued task was never claimed, though older than the one that completed.
  EXPECT_EQ(Column(pending.taskID, "claim_attempt"), "0");

  // Listed and counted under their new status.
  CallResult list = Call(servers_[1]->port(), "GET", "/api/v1/tasks?status=CANCELLED", "", 5000);
  Json listed = Json::parse(list.body, nullptr, false);
  ASSERT_TRUE(listed.is_object()) << list.body;
  EXPECT_EQ(listed["data"]["tasks"].size(), 3u) << list.body;
  CallResult metrics = Call(servers_[0]->port(), "GET", "/metrics", "", 5000);
  EXPECT_NE(metrics.body.find("orvalo_async_tasks{status=\"CANCELLED\"} 3"), std::string::npos)
      << metrics.body;
}

}  // namespace
}  // namespace orvalo::testing::e2e
