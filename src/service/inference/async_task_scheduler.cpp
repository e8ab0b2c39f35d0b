/*
 * Runs submitted inference tasks in the background over a store shared by several replicas. Insert
 * writes a row and signals the workers; a worker claims one row at a time under a fresh token,
 * Decide settles whether it may run, and RunClaimed runs it and writes the outcome with that
 * token. Heartbeat renews leases and brings in cancellations asked elsewhere. The lock mu_ guards
 * running_, clear_, wakeups_ and the stop flags, and is not held across calls to the store. For an
 * orderly stop ReleaseAll comes before the destructor, which only cancels what still runs and
 * joins the threads.
 */
#include "service/inference/async_task_scheduler.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <random>

#include "base/fault.h"
#include "base/log_line.h"

namespace orvalo {
namespace {

int64_t SystemNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `bytes` random bytes from the system's random source, as lower-case hex.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on from `got` until the string is full.
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      // No system random source: fall back to the library's (seeded from it when it can).
      std::random_device rd;
      for (; got < bytes; got++) raw[got] = static_cast<char>(rd());
    }
  }
  std::string out;
  // The unsigned type keeps bytes above 127 from formatting as negative numbers. Each byte gives
  // exactly two digits, so 8 bytes become 16 characters.
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// Compares the JSON text of the request with that of its masked form: a difference means masking
// replaced something, so the request carries a credential. Insert then keeps a clear copy in
// memory, which ties the task to this replica.
bool HasSecrets(const InferenceSubmitTaskRequest& request) {
  return ToJsonText(Masked(request)) != ToJsonText(request);
}

}  // namespace

// Submit, SubmitKeyed, Cancel and Get return this when the scheduler was built without a store.
Error dbMustEnabled() { return Error("mysql 未初始化：请配置 mysqlDsn"); }

// Doubles from one second and is capped at ten: failures 1, 2, 3 and 4 give 1, 2, 4 and 8 seconds,
// and 5 reaches 16, which is cut to 10. The loop stops as soon as the cap is passed, so a very
// large count cannot overflow the delay.
std::chrono::milliseconds asyncUpdateRetryDelay(int failures) {
  std::chrono::milliseconds delay(1000);
  for (int i = 1; i < failures && delay < std::chrono::seconds(10); i++) delay *= 2;
  return std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(10));
}

// RunClaimed stores this text as the detail of the submitting stage. It names the cluster and
// bindings by which a job set left behind by an interrupted submission can be looked for.
std::string BoundResourcesText(const std::string& clusterID, const BindResultSet& bound) {
  return fmt::format("cluster {}, code binding {}, model binding {}, incremental model binding {}",
                     clusterID, bound.BindCodeID, bound.BindModelID, bound.BindSubModelID);
}

// The random part separates tasks created in the same millisecond; the id has the form
// "inf_<millis>_<16 hex digits>".
std::string newAsyncTaskID(int64_t unixMillis) {
  return fmt::format("inf_{}_{}", unixMillis, RandomHex(8));
}

// The random suffix gives a restarted process a new id even when host and process number repeat,
// so it is not taken for the holder of its predecessor's tasks.
std::string newAsyncReplicaID() {
  char host[256] = {};
  // The array starts zeroed and its last byte is withheld from the call, so a host name that gets
  // cut short still ends in a zero. A failed call or an empty name falls back to "host".
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
    std::snprintf(host, sizeof host, "host");
  std::string h(host);
  if (h.size() > 40) h.resize(40);
  return fmt::format("{}-{}-{}", h, ::getpid(), RandomHex(4));
}

// Fills in the missing options, then starts the threads as the last step, since they use those
// options at once. Without a store, or with startWorkers off, no thread is started. The
// initializers read the member options_ and not the parameter, which has already been moved from.
AsyncTaskScheduler::AsyncTaskScheduler(std::shared_ptr<AsyncTaskStore> store, RunFunc run,
                                       Options options)
    : store_(std::move(store)),
      run_(std::move(run)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : RealClock()),
      reporter_(options_.reporter ? options_.reporter : FullTerminalReporter()) {
  replicaID_ = options_.replicaID.empty() ? newAsyncReplicaID() : options_.replicaID;
  // Zero or negative settings are raised to 1: there is at least one worker, and a lease lasts at
  // least one second.
  workers_ = std::max(1, options_.workers.value_or(kDefaultAsyncWorkers));
  lease_ = std::max(1, options_.leaseSeconds.value_or(kDefaultAsyncLeaseSeconds));
  if (!options_.nowMillis) options_.nowMillis = SystemNowMillis;
  if (!options_.retryDelay) options_.retryDelay = asyncUpdateRetryDelay;
  if (!store_ || !options_.startWorkers) return;
  // One pass more than there are workers, the last one for the heartbeat: with 4 workers, passes 0
  // to 3 start workers and pass 4 starts Heartbeat.
  for (int i = 0; i <= workers_; i++) {
    try {
      if (i == workers_) {
        threads_.emplace_back([this] { Heartbeat(); });
      } else {
        threads_.emplace_back([this] { Worker(); });
      }
    } catch (const std::exception& e) {
      // Fewer workers than asked: the queue is shared, other replicas take up the slack.
      reporter_->LoggerLinef(ReportLevel::kWarning,
                             "asynchronous tasks: cannot start a worker thread: {}", e.what());
    }
  }
}

// Both flags are set and every running task is cancelled before the join, since a worker returns
// only after its task does. Tasks are not given back here: a run that ends with an error because
// of this cancel is recorded as FAILED, which is why ReleaseAll should come first. StoreClaimed
// tries a write once before it looks at stopped_, so an outcome still gets one attempt.
AsyncTaskScheduler::~AsyncTaskScheduler() {
  {
    std::lock_guard lk(mu_);
    stopClaiming_ = true;
    stopped_ = true;
    for (auto& [id, r] : running_) r.cancel();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

// Takes mu_ itself, so the caller must not hold it. The conditions passed in read guarded fields
// without locking and rely on the wait evaluating them under this lock. Callers read the result as
// whether the condition held, as opposed to the time running out.
bool AsyncTaskScheduler::Wait(Duration d, const std::function<bool()>& wake) {
  std::unique_lock lk(mu_);
  return clock_.WaitCondition(lk, cv_, d, wake);
}

// Shared path of Submit and SubmitKeyed; a null key means a plain insert, and `replayed` is
// written only when a key is given. The task id is made before the row, because the clear copy
// must be filed under it first.
Result<std::string> AsyncTaskScheduler::Insert(const ContextPtr& ctx,
                                               const InferenceSubmitTaskRequest& request,
                                               const std::string& clusterID,
                                               const SubmissionKey* key, bool* replayed) {
  std::string taskID = newAsyncTaskID(options_.nowMillis());
  const bool secret = HasSecrets(request);
  std::optional<AsyncTaskHolder> holder;
  if (secret) {
    // Kept before the row exists, so that a worker of this replica claiming it at once
    // finds the clear copy.
    std::lock_guard lk(mu_);
    clear_[taskID] = request;
    holder = AsyncTaskHolder{replicaID_, lease_};
  }
  // Undoes the clear copy when no row was created under this id; otherwise the credentials would
  // stay in memory for a task that does not exist.
  auto forget = [&] {
    std::lock_guard lk(mu_);
    clear_.erase(taskID);
  };
  if (key == nullptr) {
    if (Status st = store_->Insert(ctx, taskID, request, clusterID, holder); !st) {
      forget();
      return Fail(st.error());
    }
  } else {
    auto r = store_->InsertKeyed(
        ctx, taskID, request, clusterID, holder,
        IdempotencyClaim{key->key, key->digest, options_.idempotencyTTLSeconds});
    if (!r) {
      forget();
      return Fail(r.error());
    }
    // The key already belongs to an earlier row, so the new id is dropped. The same request gets
    // the earlier task's id back and counts as a replay; a different request under the same key is
    // an error.
    if (!r->created) {
      forget();
      if (!r->sameRequest) {
        return Fail(Error::WithPayload(
            "Idempotency-Key is already used by a submission with another request",
            IdempotencyKeyReused{}));
      }
      *replayed = true;
      return r->taskID;
    }
  }
  {
    std::lock_guard lk(mu_);
    // A count, not a bare signal: a worker that is busy now still finds it above zero when it next
    // comes to wait, and claims again without sitting out the poll interval.
    wakeups_++;
  }
  cv_.notify_one();
  return taskID;
}

Result<std::string> AsyncTaskScheduler::Submit(const ContextPtr& ctx,
                                               const InferenceSubmitTaskRequest& request,
                                               const std::string& clusterID) {
  if (!store_) return Fail(dbMustEnabled());
  bool replayed = false;
  return Insert(ctx, request, clusterID, nullptr, &replayed);
}

Result<AsyncSubmission> AsyncTaskScheduler::SubmitKeyed(const ContextPtr& ctx,
                                                        const InferenceSubmitTaskRequest& request,
                                                        const std::string& clusterID,
                                                        const SubmissionKey& key) {
  if (!store_) return Fail(dbMustEnabled());
  AsyncSubmission out;
  auto id = Insert(ctx, request, clusterID, &key, &out.replayed);
  if (!id) return Fail(id.error());
  out.taskID = std::move(*id);
  return out;
}

// Turns the store's verdict into an answer; an unknown or finished task is a reply with code 404
// or 409, while only a missing or failing store is an error. A queued task ends here at once. For
// a running one the request is recorded, and the run itself ends later.
Result<InferenceAsyncTaskStatusResponse> AsyncTaskScheduler::Cancel(const ContextPtr& ctx,
                                                                    const std::string& taskID) {
  if (!store_) return Fail(dbMustEnabled());
  auto found = store_->Cancel(ctx, taskID);
  if (!found) return Fail(found.error());
  InferenceAsyncTaskStatusResponse out;
  out.Code = 200;
  out.Data.TaskID = taskID;
  out.Data.Status = found->status;
  switch (found->kind) {
    case AsyncTaskCancelOutcome::kUnknown:
      out.Code = 404;
      out.Msg = "task_id not found";
      break;
    case AsyncTaskCancelOutcome::kCancelled:
      reporter_->Linef(ReportLevel::kResult, "异步推理任务[{}] 已取消（排队中）", taskID);
      {
        // No run will need the credentials of a task cancelled in the queue, so the clear copy
        // goes now.
        std::lock_guard lk(mu_);
        clear_.erase(taskID);
      }
      [[fallthrough]];
    case AsyncTaskCancelOutcome::kAlready:
      out.Data.Status = kStatusCancelled;
      out.Data.Progress = kProgressCancelled;
      break;
    case AsyncTaskCancelOutcome::kRequested:
      reporter_->Linef(ReportLevel::kProgress, "异步推理任务[{}] 请求取消（{}，副本 {}）", taskID,
                       found->stage.empty() ? "unknown stage" : found->stage,
                       found->owner.empty() ? "none" : found->owner);
      // Held here: cancelled at once; held elsewhere: its holder's next heartbeat sees it.
      if (found->owner == replicaID_) CancelRunning(taskID);
      out.Data.Progress = kProgressCancelling;
      break;
    case AsyncTaskCancelOutcome::kFinished:
      out.Code = 409;
      out.Msg = fmt::format("task already finished: {}", found->status);
      break;
  }
  return out;
}

// Marks a task run by this replica as cancelled and cancels its context, unless its job set may
// already be on the way. In that case the run is left to return, so that the job set's id is known
// and FinishCancelled can stop it. Repeated calls do nothing: the heartbeat may name the same task
// at each beat, yet it is reported once. Takes mu_, so call it without the lock.
void AsyncTaskScheduler::CancelRunning(const std::string& taskID) {
  bool submitting = false;
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(taskID);
    if (it == running_.end() || it->second.cancelled || it->second.lost || it->second.released) {
      return;
    }
    it->second.cancelled = true;
    submitting = it->second.submitting;
    if (!submitting) it->second.cancel();
  }
  reporter_->Linef(ReportLevel::kProgress, "异步推理任务[{}] 收到取消请求{}", taskID,
                   submitting ? "，待任务集提交返回后取消" : "");
}

// A missing row is a normal answer with code 404; an error is returned only when the store is
// absent or cannot be read.
Result<InferenceAsyncTaskStatusResponse> AsyncTaskScheduler::Get(const ContextPtr& ctx,
                                                                 const std::string& taskID) {
  if (!store_) return Fail(dbMustEnabled());
  auto row = store_->Get(ctx, taskID);
  if (!row) return Fail(row.error());
  InferenceAsyncTaskStatusResponse out;
  out.Data.TaskID = taskID;
  if (!row->has_value()) {
    out.Code = 404;
    out.Msg = "task_id not found";
    return out;
  }
  const AsyncTaskRow& r = **row;
  out.Code = 200;
  out.Data.Status = r.status;
  out.Data.Progress = r.progress;
  out.Data.JobSetID = r.jobSetID;
  out.Data.Error = r.error;
  if (r.resultJSON && !r.resultJSON->empty()) {
    // A stored result that no longer decodes is simply left out.
    if (auto decoded = DecodeJson<InferenceSubmitTaskResponse>(*r.resultJSON)) {
      out.Data.Result = std::move(*decoded);
    }
  }
  return out;
}

// Called by the store, through Worker, for each candidate row. The order of the tests matters: a
// cancellation asked for wins over everything, then a possibly sent job set forbids a second run,
// then missing credentials, then the number of attempts. It locks mu_ for the credentials test, so
// Claim must be called without that lock.
AsyncTaskClaimDecision AsyncTaskScheduler::Decide(const AsyncTaskClaimCandidate& c) {
  auto fail = [](std::string text) {
    return AsyncTaskClaimDecision{.run = false, .progress = "执行异常", .error = std::move(text)};
  };
  const std::string last = c.owner.empty() ? std::string("an unknown replica") : c.owner;
  if (c.cancelRequested) {
    // Cancelled while its holder ran it, and the holder is gone: ended as asked.
    std::string why;
    if (c.stage == kStageSubmitting) {
      why = fmt::format(
          "异步推理任务[{}] cancelled while replica {} was submitting its job set ({}); the job "
          "set may exist on the platform",
          c.taskID, last, c.detail.empty() ? "nothing more is known" : c.detail);
    }
    return AsyncTaskClaimDecision{.run = false,
                                  .status = kStatusCancelled,
                                  .progress = kProgressCancelled,
                                  .error = std::move(why)};
  }
  if (c.stage == kStageSubmitting || (c.status == "RUNNING" && c.stage.empty())) {
    // (A RUNNING row without a stage was left by a process from before the claims: how far
    // it got is unknown.)
    return fail(fmt::format(
        "异步推理任务[{}] interrupted during submission: replica {} stopped after it began "
        "submitting the job set and before it recorded the job set's id ({}); the job set may "
        "exist on the platform, so it is not submitted again",
        c.taskID, last, c.detail.empty() ? "nothing more is known" : c.detail));
  }
  if (!c.secretHolder.empty()) {
    bool mine = false;
    // The matching id is not enough. With a configured replicaID a restarted process bears the
    // same name but starts with no clear copies, so the copy itself must be present.
    if (c.secretHolder == replicaID_) {
      std::lock_guard lk(mu_);
      mine = clear_.contains(c.taskID);
    }
    if (!mine) {
      return fail(fmt::format(
          "异步推理任务[{}] interrupted: replica {} received it with credentials that are kept "
          "only in that replica's memory, and stopped before finishing it; resubmit the task",
          c.taskID, c.secretHolder));
    }
  }
  // With maxAttempts at 3, a candidate with 2 attempts behind it still runs and one with 3 is
  // failed, so a task that keeps bringing its replica down does not circulate forever.
  if (c.attempts >= options_.maxAttempts) {
    return fail(
        fmt::format("异步推理任务[{}] interrupted {} times (last on replica {}); not tried again",
                    c.taskID, c.attempts, last));
  }
  return AsyncTaskClaimDecision{};
}

// Claims and runs tasks one after another until stopClaiming_ is set. After a task it claims again
// at once, so a backlog is worked off without pauses; it waits only when the queue is empty or the
// claim failed.
void AsyncTaskScheduler::Worker() {
  if (options_.lowerPriority) {
    // Background work yields the processor to the requests being answered (and so do the
    // processes it starts, such as git, which inherit the thread's priority).
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
  }
  const ContextPtr bg = Context::Background();
  int failures = 0;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopClaiming_) return;
    }
    // A new token for each claim lets the store tell this claim from an earlier or later one on
    // the same task, even by the same replica. All later writes for the task carry it.
    const std::string token = RandomHex(8);
    auto claim = store_->Claim(bg, replicaID_, token, lease_,
                               [this](const AsyncTaskClaimCandidate& c) { return Decide(c); });
    if (!claim) {
      // Only the first failure of a row is reported, and the count restarts after a success. The
      // increment comes before the delay is asked for, so the first wait uses failures = 1.
      if (failures++ == 0) {
        reporter_->Linef(ReportLevel::kWarning, "异步任务认领失败: {}", claim.error().text());
      }
      // New submissions do not cut this wait short, unlike the poll below: while claims fail,
      // waking early would only repeat the failure.
      Wait(options_.retryDelay(failures), [this] { return stopClaiming_; });
      continue;
    }
    if (failures > 0) {
      reporter_->Linef(ReportLevel::kProgress, "异步任务认领在 {} 次失败后恢复", failures);
      failures = 0;
    }
    if (!claim->has_value()) {
      // The interval also bounds how late a task queued by another replica is noticed, because
      // Insert raises wakeups_ only in its own process. One signal is used up per wake, leaving
      // the rest for other workers.
      Wait(options_.pollInterval, [this] { return stopClaiming_ || wakeups_ > 0; });
      std::lock_guard lk(mu_);
      if (wakeups_ > 0) wakeups_--;
      continue;
    }
    const AsyncTaskClaim& c = **claim;
    if (!c.decision.run) {
      if (c.decision.status == kStatusCancelled) {
        reporter_->Linef(ReportLevel::kResult, "异步推理任务[{}] 已取消{}", c.task.taskID,
                         c.decision.error.empty() ? "" : ": " + c.decision.error);
      } else {
        reporter_->Line(ReportLevel::kError, c.decision.error);
      }
      // Nothing is run or written by the worker for a task decided against; a clear copy kept for
      // it has no further use.
      std::lock_guard lk(mu_);
      clear_.erase(c.task.taskID);
      continue;
    }
    bool stopping = false;
    {
      std::lock_guard lk(mu_);
      stopping = stopClaiming_;
    }
    if (stopping) {
      // Claimed just as the replica began to stop: given back at once, not started.
      (void)GiveBack(c.task.taskID, token, !c.task.secretHolder.empty());
      continue;
    }
    RunClaimed(c, token);
  }
}

// Repeats a write until it succeeds, the claim is gone or the scheduler stops. An error from
// `write` means try again, whereas false means the row now belongs to another claim; the task is
// then marked lost and later writes are skipped. True is returned only when the row was really
// written, so callers report an outcome only then. `write` runs without mu_.
bool AsyncTaskScheduler::StoreClaimed(const std::string& taskID, const std::string& token,
                                      const char* what, const std::function<Result<bool>()>& write,
                                      const std::function<void(const Error&)>& printFailure) {
  (void)token;
  for (int failures = 0;;) {
    {
      std::lock_guard lk(mu_);
      auto it = running_.find(taskID);
      if (it != running_.end() && (it->second.lost || it->second.released)) return false;
    }
    Result<bool> r = write();
    if (r) {
      if (!*r) {
        reporter_->Linef(ReportLevel::kWarning, "异步推理任务[{}] 已被其他副本接管，不再写入 {}",
                         taskID, what);
        std::lock_guard lk(mu_);
        auto it = running_.find(taskID);
        if (it != running_.end()) it->second.lost = true;
        return false;
      }
      if (failures > 0) {
        reporter_->Linef(ReportLevel::kProgress, "异步推理任务[{}] 第 {} 次重试后已更新状态为 {}\n",
                         taskID, failures, what);
      }
      return true;
    }
    // A long outage prints one line here, not one for each try; the success line above gives the
    // number of failures.
    if (failures == 0) printFailure(r.error());
    failures++;
    Wait(options_.retryDelay(failures), [this] { return stopped_; });
    std::lock_guard lk(mu_);
    if (stopped_) return false;
  }
}

// Runs one claimed task from registration in running_ to its final row. The entry in running_ is
// what Heartbeat, CancelRunning and ReleaseAll act on, so it is made before the work starts and
// removed after the last write. No exception leaves this method, since one escaping a thread would
// end the process.
void AsyncTaskScheduler::RunClaimed(const AsyncTaskClaim& claim, const std::string& token) {
  const std::string& taskID = claim.task.taskID;
  // Every line printed while the task runs, by this thread and the ones its work starts,
  // carries the task's id.
  LogFieldsScope fields({.taskID = taskID});
  // Store writes use this background context and not the task's own, so a cancelled run can still
  // record how it ended.
  const ContextPtr bg = Context::Background();
  auto [ctx, cancel] = Context::WithCancel(bg);
  std::optional<InferenceSubmitTaskRequest> request;
  {
    // The clear copy is taken under the same lock that registers the task, so Heartbeat never sees
    // the task as merely waiting in between. If there is none, the request is decoded from the row
    // below.
    std::lock_guard lk(mu_);
    auto it = clear_.find(taskID);
    if (it != clear_.end()) request = it->second;
    running_[taskID] =
        Running{.token = token, .cancel = cancel, .secret = !claim.task.secretHolder.empty()};
  }
  auto finish = [&](const std::string& status, const std::string& progress,
                    const std::string& jobSetID, const std::string& errMsg,
                    const std::optional<std::string>& resultJSON,
                    const std::function<void(const Error&)>& printFailure) {
    return StoreClaimed(
        taskID, token, status.c_str(),
        [&] {
          return store_->UpdateClaimed(bg, taskID, token, status, progress, jobSetID, errMsg,
                                       resultJSON);
        },
        printFailure);
  };

  try {
    if (!request) {
      auto decoded = DecodeJson<InferenceSubmitTaskRequest>(claim.task.requestJSON);
      if (!decoded) {
        throw std::runtime_error("stored request cannot be read: " + decoded.error().text());
      }
      request = std::move(*decoded);
    }
    // The run function calls this just before it sends the job set, and must not send if it fails.
    // The stage is stored first, so that if the process dies afterwards Decide finds the mark and
    // does not submit a second time.
    auto beforeSubmit = [&](const BindResultSet& bound) -> Status {
      {
        // From here on the task is not given back to the queue: the job set may be sent.
        std::lock_guard lk(mu_);
        Running& r = running_[taskID];
        // Checked and set under one lock with ReleaseAll, which skips submitting tasks. Either the
        // release comes first and the submission is refused here, or the flag comes first and the
        // task is left to finish; it cannot be both requeued and sent.
        if (r.lost || r.released || r.cancelled) return Fail(ContextCanceled());
        r.submitting = true;
      }
      std::string detail =
          fmt::format("{}, attempt {}", BoundResourcesText(claim.task.clusterID, bound),
                      claim.task.attempts + 1);
      bool stored = StoreClaimed(
          taskID, token, kStageSubmitting,
          [&] { return store_->SetStage(bg, taskID, token, kStageSubmitting, detail, lease_); },
          [&](const Error& e) {
            reporter_->Linef(ReportLevel::kWarning, "异步推理任务[{}] 记录提交阶段失败: {}\n",
                             taskID, e.text());
          });
      // Without a stored stage a later claimant could submit the job set again, so the submission
      // is called off.
      if (!stored) return Fail(ContextCanceled());
      return Ok();
    };

    auto resp = run_(ctx, *request, claim.task.clusterID, beforeSubmit);
    // A cancellation asked on another replica since the last heartbeat still counts.
    if (auto asked = store_->CancelsAsked(bg, replicaID_);
        asked && std::find(asked->begin(), asked->end(), taskID) != asked->end()) {
      CancelRunning(taskID);
    }
    bool gone = false;
    bool cancelled = false;
    {
      std::lock_guard lk(mu_);
      const Running& r = running_[taskID];
      gone = r.lost || r.released;
      cancelled = r.cancelled;
    }
    if (gone) {
      // Given back or taken over: the row is no longer this worker's to write.
    } else if (cancelled) {
      FinishCancelled(taskID, token, resp);
    } else if (!resp) {
      const std::string& cause = resp.error().text();
      if (finish("FAILED", "执行失败", "", cause, std::nullopt, [&](const Error& e) {
            reporter_->Linef(ReportLevel::kWarning,
                             "异步推理任务[{}] 更新状态为 FAILED 失败: {}, 原始错误: {}\n", taskID,
                             e.text(), cause);
          })) {
        reporter_->Linef(ReportLevel::kError, "异步推理任务[{}] 执行失败: {}\n", taskID, cause);
      }
    } else {
      std::string resultJSON = ToJsonText(*resp);
      const std::string& jobSetID = resp->Data.ResultInfo.JobSetID;
      if (finish("COMPLETED", "完成", jobSetID, "", resultJSON, [&](const Error& e) {
            reporter_->Linef(ReportLevel::kWarning,
                             "异步推理任务[{}] 更新状态为 COMPLETED 失败: {}\n", taskID, e.text());
          })) {
        reporter_->Linef(ReportLevel::kResult, "异步推理任务[{}] 已完成，JobSetID={}\n", taskID,
                         jobSetID);
      }
    }
  } catch (...) {
    std::string text =
        fmt::format("异步推理任务[{}] 发生 panic: {}", taskID, FaultText(std::current_exception()));
    try {
      reporter_->Line(ReportLevel::kError, text);
      (void)finish("FAILED", "执行异常", "", text, std::nullopt, [&](const Error& e) {
        reporter_->Linef(ReportLevel::kWarning,
                         "异步推理任务[{}] panic 后更新状态为 FAILED 失败: {}\n", taskID, e.text());
      });
    } catch (...) {
      // Nothing more can be done for this task; the process goes on.
    }
  }
  {
    std::lock_guard lk(mu_);
    running_.erase(taskID);
    clear_.erase(taskID);
  }
  // Several waits with different conditions share cv_, among them WaitIdle and the grace period of
  // ReleaseAll, so all of them are woken to look again.
  cv_.notify_all();
}

// Records a cancelled run. If the submission returned an error, the row gets no job set id and no
// result. If it succeeded, the job set is stopped first; a failed stop does not keep the task from
// ending as CANCELLED, but its text is stored in the row so that the job set can be dealt with by
// hand.
void AsyncTaskScheduler::FinishCancelled(const std::string& taskID, const std::string& token,
                                         const Result<InferenceSubmitTaskResponse>& resp) {
  const ContextPtr bg = Context::Background();
  std::string jobSetID;
  std::string errMsg;
  std::optional<std::string> resultJSON;
  if (resp) {
    // The submission went through before the cancellation could stop it: its job set is
    // stopped, and the row keeps its id and the reply.
    jobSetID = resp->Data.ResultInfo.JobSetID;
    resultJSON = ToJsonText(*resp);
    Status stopped = options_.stopJobSet ? options_.stopJobSet(bg, jobSetID)
                                         : Status(Fail("no stop of job sets is configured"));
    if (!stopped) {
      errMsg = fmt::format("取消后停止任务集 {} 失败: {}", jobSetID, stopped.error().text());
      reporter_->Linef(ReportLevel::kWarning, "异步推理任务[{}] {}", taskID, errMsg);
    }
  }
  bool stored = StoreClaimed(
      taskID, token, kStatusCancelled,
      [&] {
        return store_->UpdateClaimed(bg, taskID, token, kStatusCancelled, kProgressCancelled,
                                     jobSetID, errMsg, resultJSON);
      },
      [&](const Error& e) {
        reporter_->Linef(ReportLevel::kWarning, "异步推理任务[{}] 更新状态为 CANCELLED 失败: {}\n",
                         taskID, e.text());
      });
  if (stored) {
    reporter_->Linef(ReportLevel::kResult, "异步推理任务[{}] 已取消{}", taskID,
                     jobSetID.empty() ? "" : "，JobSetID=" + jobSetID);
  }
}

// Keeps this replica's claims and credential holds alive. It goes on after StopClaiming, since
// tasks still running need their leases, and ends only when stopped_ is set.
void AsyncTaskScheduler::Heartbeat() {
  const ContextPtr bg = Context::Background();
  // Three beats fit in a lease: 30 seconds give a beat every 10000 ms, and the minimum of one
  // second gives 333 ms.
  const Duration period = std::chrono::milliseconds(std::max(1, lease_) * 1000 / 3);
  for (;;) {
    if (Wait(period, [this] { return stopped_; })) return;
    std::vector<std::pair<std::string, std::string>> held;
    std::vector<std::string> waiting;  // clear copies of tasks that no worker here runs
    bool anyClear = false;
    {
      // Ids and tokens are copied under the lock and the store is called after it is released, so
      // a slow database does not block workers. The lists can be out of date by then, which is why
      // entries are looked up again before they are changed.
      std::lock_guard lk(mu_);
      for (const auto& [id, r] : running_) {
        if (!r.lost && !r.released) held.emplace_back(id, r.token);
      }
      anyClear = !clear_.empty();
      for (const auto& [id, request] : clear_) {
        if (!running_.contains(id)) waiting.push_back(id);
      }
    }
    for (const auto& [id, token] : held) {
      auto r = store_->RenewLease(bg, id, token, lease_);
      // Only a clear "no" from the store counts as a takeover. The task is marked lost before its
      // context is cancelled, so the run that then returns writes nothing over the new holder's
      // row.
      if (r && !*r) {
        std::lock_guard lk(mu_);
        auto it = running_.find(id);
        if (it != running_.end() && !it->second.released) {
          it->second.lost = true;
          it->second.cancel();
          LogFieldsScope fields({.taskID = id});
          reporter_->Linef(ReportLevel::kWarning,
                           "异步推理任务[{}] 的租约已被其他副本接管，停止执行", id);
        }
      }
      // A failed renewal (database away) is tried again at the next beat; the lease has
      // two more beats to go.
    }
    if (anyClear) (void)store_->RenewHeld(bg, replicaID_, lease_);
    // A waiting task held here for its credentials can end elsewhere: cancelled on another
    // replica, or failed by one that found this replica's hold run out. Its credentials are
    // dropped then, not kept in memory until the process ends. (A failed read is tried at the
    // next beat.)
    if (!waiting.empty()) {
      if (auto ended = store_->Ended(bg, waiting); ended && !ended->empty()) {
        std::lock_guard lk(mu_);
        for (const std::string& id : *ended) {
          // A worker may have claimed the task since the list was made; then its copy is left for
          // RunClaimed to drop.
          if (!running_.contains(id)) clear_.erase(id);
        }
      }
    }
    if (!held.empty()) {
      // Cancellations asked on other replicas (a failed read is tried at the next beat).
      if (auto asked = store_->CancelsAsked(bg, replicaID_)) {
        for (const std::string& id : *asked) CancelRunning(id);
      }
    }
  }
}

// Workers finish the task in hand and then return. The flag is set under mu_, so a worker between
// testing its condition and going to sleep cannot miss the wake-up.
void AsyncTaskScheduler::StopClaiming() {
  {
    std::lock_guard lk(mu_);
    stopClaiming_ = true;
  }
  cv_.notify_all();
}

// Waits until no task is registered as running. It does not stop new claims, so call StopClaiming
// first if the idle state has to last.
bool AsyncTaskScheduler::WaitIdle(Duration limit) {
  return Wait(limit, [this] { return running_.empty(); });
}

// Lost and released tasks count until their worker has left RunClaimed.
int AsyncTaskScheduler::RunningTasks() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(running_.size());
}

// Counts the clear copies of waiting and running tasks alike.
int AsyncTaskScheduler::CredentialsKept() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(clear_.size());
}

// Ends this replica's claim on a task that will not be finished here. A task with credentials is
// failed, any other is put back in the queue. The store is asked once, without the retries of
// StoreClaimed, so that a stop is not held up by an absent database. kNone means the row was not
// changed by this call.
AsyncTaskScheduler::GiveBackResult AsyncTaskScheduler::GiveBack(const std::string& taskID,
                                                                const std::string& token,
                                                                bool secret) {
  const ContextPtr bg = Context::Background();
  if (secret) {
    // Nobody else can run it: its credentials go with this process.
    auto r = store_->UpdateClaimed(
        bg, taskID, token, "FAILED", "执行异常", "",
        fmt::format("异步推理任务[{}] interrupted: replica {} stopped before finishing it, and "
                    "the task's credentials were kept only in that replica's memory; resubmit "
                    "the task",
                    taskID, replicaID_),
        std::nullopt);
    std::lock_guard lk(mu_);
    clear_.erase(taskID);
    return r && *r ? GiveBackResult::kFailed : GiveBackResult::kNone;
  }
  auto r = store_->Release(bg, taskID, token);
  if (r && *r) {
    reporter_->Linef(ReportLevel::kProgress, "异步推理任务[{}] 已交还队列", taskID);
    return GiveBackResult::kRequeued;
  }
  if (!r) {
    // The lease runs out and another replica runs it from the start.
    reporter_->Linef(ReportLevel::kWarning, "异步推理任务[{}] 交还队列失败: {}", taskID,
                     r.error().text());
  }
  return GiveBackResult::kNone;
}

// Orderly stop: no new claims, unsent tasks given back, submissions under way awaited, then
// waiting tasks with credentials failed. With one plain task, one with credentials and one
// submitting, and a store that answers, those three give requeued 1, failed 1 and unfinished 0, or
// unfinished 1 if the grace runs out. The heartbeat still runs meanwhile and renews the leases of
// the submitting tasks.
AsyncTaskScheduler::Released AsyncTaskScheduler::ReleaseAll(Duration submitGrace) {
  Released out;
  if (!store_) return out;
  StopClaiming();
  const ContextPtr bg = Context::Background();
  struct Give {
    std::string id, token;
    bool secret;
  };
  std::vector<Give> give;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, r] : running_) {
      if (r.submitting || r.lost || r.released) continue;
      // Marked before the row is given back, so the worker, whose run is cancelled on the next
      // line, can no longer write to a row that another replica may already hold.
      r.released = true;
      r.cancel();
      give.push_back({id, r.token, r.secret});
    }
  }
  for (const Give& g : give) {
    switch (GiveBack(g.id, g.token, g.secret)) {
      case GiveBackResult::kRequeued:
        out.requeued++;
        break;
      case GiveBackResult::kFailed:
        out.failed++;
        break;
      case GiveBackResult::kNone:
        break;
    }
  }
  // Tasks past the point of no return finish their job-set submission (bounded by the
  // submission's own time-out) and record it.
  // (Given-back tasks are not waited for: their rows are no longer theirs to write.)
  auto submitting = [this] {
    return std::count_if(running_.begin(), running_.end(), [](const auto& kv) {
      return kv.second.submitting && !kv.second.lost && !kv.second.released;
    });
  };
  Wait(submitGrace, [&] { return submitting() == 0; });
  {
    std::lock_guard lk(mu_);
    out.unfinished = static_cast<int>(submitting());
  }

  // Covers tasks still queued whose credentials only this process has. It runs after claiming has
  // stopped, and no other replica could run them.
  auto held = store_->FailHeld(bg, replicaID_, "执行异常",
                               fmt::format("interrupted: replica {} stopped before running it, and "
                                           "the task's credentials were kept only in that "
                                           "replica's memory; resubmit the task",
                                           replicaID_));
  if (held) {
    out.failed += static_cast<int>(held->size());
    for (const auto& id : *held) {
      reporter_->Linef(
          ReportLevel::kError,
          "异步推理任务[{}] interrupted: credentials held only by this replica; resubmit the task",
          id);
    }
  }
  return out;
}

}  // namespace orvalo
