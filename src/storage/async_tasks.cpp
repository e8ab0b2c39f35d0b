/*
 * Runs inference submissions in the background: the caller gets a task id at once, and the outcome
 * is read later from the task's row. A submission first inserts the row, then queues the job in
 * memory and starts a worker thread if fewer than the maximum are counted. Workers take jobs in
 * queue order, write RUNNING, call the submit function, write COMPLETED or FAILED, and exit when
 * the queue is empty. The queue, the worker count and the count of unfinished jobs sit in one
 * shared block under one mutex; workers hold that block by shared_ptr, so it outlives the object
 * that started them.
 */
#include "storage/async_tasks.h"

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <chrono>
#include <exception>
#include <thread>

#include "base/output.h"

namespace orvalo {
namespace {

// Shared by every instance in the process and atomic, so concurrent submissions draw different
// numbers.
std::atomic<uint64_t> asyncTaskSeq{0};

int64_t SystemNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void StartDetachedThread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

// An exception_ptr can't be inspected directly, so it is rethrown here to reach its message.
std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

// Runs one background status update until the database takes it, waiting retryDelay(n)
// after the n-th failed try. The first failure goes to `printFailure`; a success after
// failures is printed.
void StoreUntilTaken(const std::function<std::chrono::milliseconds(int)>& retryDelay,
                     const std::string& taskID, const std::string& status,
                     const std::function<Status()>& update,
                     const std::function<void(const Error&)>& printFailure) {
  // There is no limit on the tries: the calling worker stays on this task until the update
  // succeeds. The count is raised before the wait, so the first wait is retryDelay(1).
  for (int failures = 0;;) {
    Status st = update();
    if (st) {
      if (failures > 0) {
        Printf("异步推理任务[{}] 第 {} 次重试后已更新状态为 {}\n", taskID, failures, status);
      }
      return;
    }
    if (failures == 0) printFailure(st.error());
    failures++;
    std::this_thread::sleep_for(retryDelay(failures));
  }
}

}  // namespace

// The wait doubles from one second up to a ceiling of ten: failures 1, 2, 3, 4 give 1, 2, 4, 8 s,
// and from the fifth on 16 s is cut to 10 s. The loop stops once the delay reaches the ceiling, so
// a large count can't overflow it.
std::chrono::milliseconds asyncUpdateRetryDelay(int failures) {
  std::chrono::milliseconds delay(1000);
  for (int i = 1; i < failures && delay < std::chrono::seconds(10); i++) delay *= 2;
  return std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(10));
}

int asyncWorkersFromEnv() {
  const char* v = std::getenv("ORVALO_ASYNC_WORKERS");
  if (v == nullptr || *v == '\0') return kDefaultAsyncWorkers;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(v, &end, 10);
  // The whole text must be a number from 1 to 4096: "8" gives 8, while "8x", "0" and "5000" fall
  // back to the default.
  if (errno != 0 || *end != '\0' || n < 1 || n > 4096) return kDefaultAsyncWorkers;
  return static_cast<int>(n);
}

Error dbMustEnabled() { return Error("mysql 未初始化：请配置 mysqlDsn"); }

std::string newAsyncTaskID(int64_t unixMillis) {
  // fetch_add returns the value before the addition, so numbering starts at 1, as in
  // inf_1700000000000_1. The number keeps ids apart when two submissions fall in the same
  // millisecond.
  uint64_t n = asyncTaskSeq.fetch_add(1) + 1;
  return fmt::format("inf_{}_{}", unixMillis, n);
}

AsyncInferenceTasks::AsyncInferenceTasks(std::shared_ptr<AsyncTaskStore> store, SubmitFunc submit,
                                         Options options)
    : shared_(std::make_shared<Shared>()), options_(std::move(options)) {
  shared_->store = std::move(store);
  shared_->submit = std::move(submit);
  shared_->retryDelay =
      options_.retryDelay ? options_.retryDelay : std::function(asyncUpdateRetryDelay);
  // An explicit option wins over the environment. It is raised to at least 1, because with 0 no
  // worker would ever start and queued jobs would stay there.
  shared_->maxWorkers =
      options_.maxWorkers ? std::max(1, *options_.maxWorkers) : asyncWorkersFromEnv();
  if (!options_.nowMillis) options_.nowMillis = SystemNowMillis;
  if (!options_.start) options_.start = StartDetachedThread;
}

Result<std::string> AsyncInferenceTasks::SubmitInferenceTaskAsync(
    const ContextPtr& ctx, const AuthData& authData, InferenceSubmitTaskRequest request,
    const std::string& clusterID) {
  if (!shared_->store) return Fail(dbMustEnabled());
  std::string taskID = newAsyncTaskID(options_.nowMillis());
  // The row must exist before the job is queued: a worker's Update on an unknown id changes
  // nothing and reports no error, so its state would be lost. The request is moved into the job
  // only after this call has read it.
  if (Status st = shared_->store->Insert(ctx, taskID, request, clusterID); !st) {
    return Fail(st.error());
  }

  bool newWorker = false;
  {
    std::lock_guard lk(shared_->mu);
    shared_->running++;
    shared_->queue.push_back(Job{taskID, authData, std::move(request), clusterID});
    // The worker is counted before its thread exists, under the lock that queues the job, so
    // concurrent submissions can't start more than maxWorkers.
    if (shared_->workers < shared_->maxWorkers) {
      shared_->workers++;
      newWorker = true;
    }
  }
  if (!newWorker) return taskID;  // a busy worker takes it next
  auto shared = shared_;
  try {
    options_.start([shared] { Work(shared); });
  } catch (...) {
    // No thread for a worker. When other workers are still running they take the task;
    // otherwise the row must not stay PENDING for ever, and the caller still gets the id
    // under which the failure can be read.
    std::optional<Job> orphan;
    {
      std::lock_guard lk(shared_->mu);
      shared_->workers--;
      if (shared_->workers == 0) {
        auto it = std::find_if(shared_->queue.begin(), shared_->queue.end(),
                               [&](const Job& j) { return j.taskID == taskID; });
        // The job may be gone already: a worker that was still running can have taken it before
        // exiting.
        if (it != shared_->queue.end()) {
          orphan = std::move(*it);
          shared_->queue.erase(it);
          shared_->running--;
          shared_->cv.notify_all();
        }
      }
    }
    if (orphan) {
      std::string reason = fmt::format("异步推理任务[{}] 启动失败: {}", taskID,
                                       FaultText(std::current_exception()));
      PrintLine(reason);
      // Uses a background context rather than the caller's, so the write doesn't depend on the
      // request still being live. It is tried once, as the caller is waiting for the id.
      if (Status st = shared_->store->Update(Context::Background(), taskID, "FAILED", "执行异常",
                                             "", reason, std::nullopt);
          !st) {
        Printf("异步推理任务[{}] 更新状态为 FAILED 失败: {}\n", taskID, st.error().text());
      }
    }
  }
  return taskID;
}

void AsyncInferenceTasks::Work(const std::shared_ptr<Shared>& shared) {
  // Background work yields the processor to the requests being answered (and so do the
  // processes it starts, such as git, which inherit the thread's priority).
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
  for (;;) {
    std::optional<Job> job;
    {
      std::lock_guard lk(shared->mu);
      // Finding the queue empty and giving up the worker's place happen under one lock. A
      // submission therefore either queues before this check and is seen, or sees the lowered
      // count and can start a new worker; splitting the two could strand a job.
      if (shared->queue.empty()) {
        shared->workers--;
        return;
      }
      job = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    Run(shared, job->taskID, job->authData, job->request, job->clusterID);
    // Frees the request and its credentials before the job stops counting as running, so they are
    // gone by the time WaitIdle returns.
    job.reset();
    std::lock_guard lk(shared->mu);
    shared->running--;
    shared->cv.notify_all();
  }
}

void AsyncInferenceTasks::Run(const std::shared_ptr<Shared>& shared, const std::string& taskID,
                              const AuthData& authData, InferenceSubmitTaskRequest& request,
                              const std::string& clusterID) {
  ContextPtr bg = Context::Background();
  AsyncTaskStore& store = *shared->store;
  // Stores the task's next state, trying again while the database refuses it.
  auto storeState = [&](const std::string& status, const std::string& progress,
                        const std::string& jobSetID, const std::string& errMsg,
                        const std::optional<std::string>& resultJSON,
                        const std::function<void(const Error&)>& printFailure) {
    StoreUntilTaken(
        shared->retryDelay, taskID, status,
        [&] { return store.Update(bg, taskID, status, progress, jobSetID, errMsg, resultJSON); },
        printFailure);
  };
  // An exception leaving a thread's function would terminate the process, so everything the task
  // throws ends here.
  try {
    // Returns only once RUNNING is stored, so the submission doesn't begin while the database
    // refuses updates.
    storeState("RUNNING", "开始处理", "", "", std::nullopt, [&](const Error& e) {
      Printf("异步推理任务[{}] 更新状态为 RUNNING 失败: {}\n", taskID, e.text());
    });

    auto resp = shared->submit(bg, authData, request, clusterID);
    if (!resp) {
      const std::string& cause = resp.error().text();
      storeState("FAILED", "执行失败", "", cause, std::nullopt, [&](const Error& e) {
        Printf("异步推理任务[{}] 更新状态为 FAILED 失败: {}, 原始错误: {}\n", taskID, e.text(),
               cause);
      });
      Printf("异步推理任务[{}] 执行失败: {}\n", taskID, cause);
      return;
    }

    std::string resultJSON = ToJsonText(*resp);
    const std::string& jobSetID = resp->Data.ResultInfo.JobSetID;
    storeState("COMPLETED", "完成", jobSetID, "", resultJSON, [&](const Error& e) {
      Printf("异步推理任务[{}] 更新状态为 COMPLETED 失败: {}\n", taskID, e.text());
    });
    Printf("异步推理任务[{}] 已完成，JobSetID={}\n", taskID, jobSetID);
  } catch (...) {
    std::string text =
        fmt::format("异步推理任务[{}] 发生 panic: {}", taskID, FaultText(std::current_exception()));
    try {
      PrintLine(text);
      storeState("FAILED", "执行异常", "", text, std::nullopt, [&](const Error& e) {
        Printf("异步推理任务[{}] panic 后更新状态为 FAILED 失败: {}\n", taskID, e.text());
      });
    } catch (...) {
      // Nothing more can be done for this task; the process goes on.
    }
  }
}

Result<InferenceAsyncTaskStatusResponse> AsyncInferenceTasks::GetInferenceTaskAsync(
    const ContextPtr& ctx, const std::string& taskID) {
  if (!shared_->store) return Fail(dbMustEnabled());
  auto row = shared_->store->Get(ctx, taskID);
  if (!row) return Fail(row.error());
  InferenceAsyncTaskStatusResponse out;
  out.Data.TaskID = taskID;
  // A missing task is a successful Result carrying code 404 in the body; only a store failure
  // becomes an error.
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

void AsyncInferenceTasks::WaitIdle() {
  std::unique_lock lk(shared_->mu);
  // The count covers queued jobs as well as those being run, and drops only after a job's final
  // state was handled. There is no timeout, and submissions made meanwhile prolong the wait.
  shared_->cv.wait(lk, [&] { return shared_->running == 0; });
}

}  // namespace orvalo
