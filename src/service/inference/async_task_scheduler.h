// The scheduler of asynchronous inference tasks: the queue is the database table
// (storage/async_task_store.h), shared by every `orvalo server` replica on it.
//
// Submission only records: Submit inserts the "PENDING" row and answers with the task id;
// nothing starts in memory. Each replica runs `workers` worker threads (default 8,
// ORVALO_ASYNC_WORKERS) that claim the oldest claimable row in one transaction and hold it
// under a lease of `leaseSeconds` (default 60, ORVALO_ASYNC_LEASE), which a heartbeat
// thread renews every third of the lease. Every write of a worker names its claim: a
// worker whose claim was taken over (its replica stalled past the lease) cannot overwrite
// the new owner's writes; its task is cancelled instead.
//
// Row life cycle and printed lines:
//   PENDING   "已接收"    inserted by the submission (on the request's context)
//   RUNNING   "开始处理"  claimed by a worker (stage "preparing"); just before the job-set
//                         submission the stage "submitting" is stored
//   COMPLETED "完成"      the submission succeeded; job_set_id and result_json are set
//   FAILED    "执行失败"  the submission returned an error
//   FAILED    "执行异常"  the task faulted (threw), or could not be run again (below)
//   CANCELLED "已取消"    cancelled (Cancel): at once when PENDING; a RUNNING task still
//                         preparing is cancelled through its context; one already
//                         submitting its job set ends once the submission returns, and a job
//                         set it made is stopped on the platform (Options::stopJobSet). A
//                         task held by another replica is cancelled by that replica when its
//                         heartbeat sees the request; one whose holder is gone, by the claim
//                         that finds it.
//
// A submission may carry an Idempotency-Key (SubmitKeyed): the key is stored with the task
// for `idempotencyTTLSeconds` (default 24 h, ORVALO_IDEMPOTENCY_TTL), unique in the table.
//
// A claimed row whose lease ran out is run again from the start (new clone, new upload) by
// whichever replica claims it, except:
//   - it reached the stage "submitting" (or was left RUNNING by a process from before the
//     claims, stage unknown): the job set may exist on the platform, and the
//     platform's submission is not idempotent, so it ends FAILED ("interrupted during
//     submission", with the bindings and cluster recorded) instead of being sent twice;
//   - its request carried credentials that the stored copy masks (git URL user-info, git
//     password, SSH key): only the replica that received it knows them (in memory); any
//     other replica ends it FAILED, saying it was interrupted and must be resubmitted. The
//     receiving replica holds such a PENDING row with a lease of its own, so the row is
//     ended as soon as that replica has been gone for a lease;
//   - it was claimed `maxAttempts` (3) times already: it ends FAILED.
//
// Graceful stop: StopClaiming() (no new claims), WaitIdle(grace) (running tasks finish),
// then ReleaseAll(): a task still preparing is cancelled and put back to PENDING at once
// (its attempt not counted) for another replica; a task already submitting its job set is
// waited for; PENDING rows held for their credentials end FAILED (resubmit).
//
// Database outages: a worker's write that fails is printed and tried again (1 s, doubling
// up to 10 s) until the database takes it or the claim is found taken over; claims and
// heartbeats simply try again later.
//
// Thread-safety: all member functions may be called from any thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_integer.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/reporter.h"
#include "models/api.h"
#include "models/workflow.h"
#include "service/interfaces.h"
#include "storage/async_task_store.h"

namespace orvalo {

// The error of both operations when no store is configured.
Error dbMustEnabled();

inline constexpr int kDefaultAsyncWorkers = 8;
inline constexpr int kDefaultAsyncLeaseSeconds = 60;
inline constexpr int kAsyncMaxAttempts = 3;
inline constexpr int kWorkerNice = 10;  // workers yield the processor to the requests

// The settings the server reads the number of workers and the lease from.
inline constexpr BoundedInteger kAsyncWorkersSetting{
    "ORVALO_ASYNC_WORKERS", "number of workers", "a whole number", 1, 4096, kDefaultAsyncWorkers};
inline constexpr BoundedInteger kAsyncLeaseSetting{
    "ORVALO_ASYNC_LEASE", "lease", "whole seconds", 3, 86400, kDefaultAsyncLeaseSeconds};

// How long an Idempotency-Key names its submission: 24 h by default, at most 30 days.
inline constexpr int kDefaultIdempotencyTTLSeconds = 86400;
inline constexpr BoundedInteger kIdempotencyTTLSetting{
    "ORVALO_IDEMPOTENCY_TTL",     "idempotency key lifetime", "whole seconds", 1, 30 * 86400,
    kDefaultIdempotencyTTLSeconds};

// The progress text of a RUNNING task whose cancellation was asked.
inline constexpr const char* kProgressCancelling = "正在取消";

// The wait before the next try of a failed write: 1 s after the first failure, doubling
// with each further one, at most 10 s.
std::chrono::milliseconds asyncUpdateRetryDelay(int failures);

// What a submission made before sending its job set, as recorded for the case that its
// replica dies while sending it: "cluster <id>, code binding <id>, model binding <id>,
// incremental model binding <id>".
std::string BoundResourcesText(const std::string& clusterID, const BindResultSet& bound);

// "inf_<Unix ms>_<16 hex digits>": the random part (64 bits from the system's random
// source) keeps ids unique across processes and unguessable.
std::string newAsyncTaskID(int64_t unixMillis);

// A replica's identity for its claims: "<host>-<pid>-<8 hex digits>", at most 64 characters.
std::string newAsyncReplicaID();

// How a scheduler runs (AsyncTaskScheduler::Options).
struct AsyncTaskSchedulerOptions {
  std::optional<int> workers;       // unset: kDefaultAsyncWorkers; at least 1
  std::optional<int> leaseSeconds;  // unset: kDefaultAsyncLeaseSeconds; at least 1
  int maxAttempts = kAsyncMaxAttempts;
  Duration pollInterval = std::chrono::seconds(1);  // an idle worker looks again after it
  std::string replicaID;                            // empty: newAsyncReplicaID()
  Clock* clock = nullptr;                           // waits; null: RealClock()
  std::function<int64_t()> nowMillis;               // Unix ms; default: the system clock
  std::function<std::chrono::milliseconds(int failures)> retryDelay;  // asyncUpdateRetryDelay
  bool startWorkers = true;   // false: no worker or heartbeat runs (a replica that only records)
  bool lowerPriority = true;  // workers at nice kWorkerNice
  // Where the tasks' lines go (claims, outcomes, retried writes); null: FullTerminalReporter().
  std::shared_ptr<Reporter> reporter;
  int idempotencyTTLSeconds = kDefaultIdempotencyTTLSeconds;
  // Stops a job set that a cancelled task made; null: the job set is left running.
  std::function<Status(const ContextPtr& ctx, const std::string& jobSetID)> stopJobSet;
};

class AsyncTaskScheduler {
 public:
  // Runs one task: the synchronous submission of `request` on `clusterID`. It must call
  // `beforeSubmit` with the bound resources right before the job-set submission and stop
  // with its error when it fails; it should stop early when `ctx` ends.
  using RunFunc = std::function<Result<InferenceSubmitTaskResponse>(
      const ContextPtr& ctx, InferenceSubmitTaskRequest& request, const std::string& clusterID,
      const std::function<Status(const BindResultSet&)>& beforeSubmit)>;

  using Options = AsyncTaskSchedulerOptions;

  // `store` may be null: Submit and Get then fail with dbMustEnabled() and no thread runs.
  AsyncTaskScheduler(std::shared_ptr<AsyncTaskStore> store, RunFunc run, Options options = {});
  // Stops claiming, cancels the running tasks and joins every thread.
  ~AsyncTaskScheduler();
  AsyncTaskScheduler(const AsyncTaskScheduler&) = delete;
  AsyncTaskScheduler& operator=(const AsyncTaskScheduler&) = delete;

  // Inserts the row; the task id. Errors: dbMustEnabled(), or the insert's database error
  // unchanged (nothing is kept then).
  [[nodiscard]] Result<std::string> Submit(const ContextPtr& ctx,
                                           const InferenceSubmitTaskRequest& request,
                                           const std::string& clusterID);

  // Inserts the row under an Idempotency-Key (InferenceService::SubmitInferenceTaskAsyncKeyed).
  [[nodiscard]] Result<AsyncSubmission> SubmitKeyed(const ContextPtr& ctx,
                                                    const InferenceSubmitTaskRequest& request,
                                                    const std::string& clusterID,
                                                    const SubmissionKey& key);

  // Cancels a task (InferenceService::CancelInferenceTaskAsync).
  [[nodiscard]] Result<InferenceAsyncTaskStatusResponse> Cancel(const ContextPtr& ctx,
                                                                const std::string& taskID);

  // The task's state: code 200 with the row, or code 404 "task_id not found" for an
  // unknown id (no error). Errors: dbMustEnabled(), or the query's database error.
  [[nodiscard]] Result<InferenceAsyncTaskStatusResponse> Get(const ContextPtr& ctx,
                                                             const std::string& taskID);

  // No worker claims anything from now on; idle workers end.
  void StopClaiming();
  // Waits up to `limit` until no task of this replica runs; whether none runs.
  bool WaitIdle(Duration limit);
  // Tasks this replica runs now.
  int RunningTasks() const;
  // Tasks whose credentials this replica keeps in memory now (received here with
  // credentials, not ended yet).
  int CredentialsKept() const;

  struct Released {
    int requeued = 0;    // put back to PENDING
    int failed = 0;      // held for credentials only this replica knew: ended FAILED
    int unfinished = 0;  // still submitting their job set after `submitGrace`
  };
  // Lets go of everything this replica holds (after StopClaiming; see the header comment).
  // Waits up to `submitGrace` for tasks already submitting their job set.
  Released ReleaseAll(Duration submitGrace);

  const std::string& replicaID() const { return replicaID_; }
  int workers() const { return workers_; }
  int leaseSeconds() const { return lease_; }

 private:
  struct Running {
    std::string token;
    std::function<void()> cancel;
    bool submitting = false;  // past the point of no return: the job set may be sent
    bool lost = false;        // the claim was taken over
    bool released = false;    // given back by ReleaseAll
    bool secret = false;      // runs on credentials only this replica knows
    bool cancelled = false;   // its cancellation was asked: it ends CANCELLED
  };

  // Marks a task this replica runs as cancelled; cancels its context unless it is already
  // submitting its job set (the submission is let return, so that its job set is known).
  void CancelRunning(const std::string& taskID);
  // Ends a cancelled task CANCELLED once its run returned, stopping a job set it made.
  void FinishCancelled(const std::string& taskID, const std::string& token,
                       const Result<InferenceSubmitTaskResponse>& resp);
  // Records a task as inserted: the wake-up of an idle worker; `secret` keeps its request.
  Result<std::string> Insert(const ContextPtr& ctx, const InferenceSubmitTaskRequest& request,
                             const std::string& clusterID, const SubmissionKey* key,
                             bool* replayed);

  enum class GiveBackResult { kNone, kRequeued, kFailed };
  // Puts a claimed task that will not run here back to PENDING, or ends it FAILED when it
  // runs on credentials only this replica knows.
  GiveBackResult GiveBack(const std::string& taskID, const std::string& token, bool secret);
  void Worker();
  void Heartbeat();
  void RunClaimed(const AsyncTaskClaim& claim, const std::string& token);
  AsyncTaskClaimDecision Decide(const AsyncTaskClaimCandidate& c);
  // Stores a write of the task under its claim, trying again while the database refuses
  // it; false when the claim is gone (taken over) or the task was given back.
  bool StoreClaimed(const std::string& taskID, const std::string& token, const char* what,
                    const std::function<Result<bool>()>& write,
                    const std::function<void(const Error&)>& printFailure);
  bool Wait(Duration d, const std::function<bool()>& wake);  // mu_ not held

  std::shared_ptr<AsyncTaskStore> store_;
  RunFunc run_;
  Options options_;
  Clock& clock_;
  std::shared_ptr<Reporter> reporter_;
  std::string replicaID_;
  int workers_ = 1;
  int lease_ = kDefaultAsyncLeaseSeconds;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopClaiming_ = false;
  bool stopped_ = false;
  int wakeups_ = 0;  // submissions not yet looked at by an idle worker
  std::map<std::string, Running> running_;
  std::map<std::string, InferenceSubmitTaskRequest> clear_;  // requests with credentials
  std::vector<std::thread> threads_;
};

}  // namespace orvalo
