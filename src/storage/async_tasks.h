// Asynchronous inference tasks: a submission stores a "PENDING" row, answers at once with
// the task id and queues the synchronous submission for a background worker, which moves
// the row to "RUNNING" and then to "COMPLETED" or "FAILED". The status query reads the row.
//
// Workers: at most maxWorkers tasks run at once (default 8, or ORVALO_ASYNC_WORKERS); the
// others wait in submission order, PENDING. A worker thread starts when a task is queued
// and fewer workers run, and ends when the queue is empty. Workers run at a lower
// priority (nice 10) than the request threads, and so do the processes they start, so a
// burst of submissions never slows the answers to the next ones. A burst of a thousand
// tasks would otherwise clone, upload and poll a thousand times at once.
//
// Row life cycle and printed lines:
//   PENDING  "已接收"    inserted by the submission (on the request's context)
//   RUNNING  "开始处理"  a worker took the task; the submission runs once this is
//                        stored
//   COMPLETED "完成"     the submission succeeded; job_set_id and result_json are set
//   FAILED   "执行失败"  the submission returned an error
//   FAILED   "执行异常"  the background task faulted (threw), or could not be started
// Every background update runs on a background context (the task outlives the request).
//
// Database outages: a background update that fails is printed and tried again, after
// 1 s, then doubling up to 10 s between tries, until the database takes it. A database
// that is away for a while (killed, restarted) only delays a task's next state: the row
// is never left PENDING or RUNNING for ever by a task that went on or ended meanwhile.
// (The database may also have stored an update whose reply was lost with the connection;
// storing it again is harmless.)
//
// Fault guard: a background task catches every exception; the process and the other tasks
// go on. When no worker thread can be started (the system refuses a new thread) and no
// other worker runs, the row is marked FAILED with the reason, and the submission still
// answers with its id.
//
// Thread-safety: all member functions may be called from any thread at once. Background
// tasks share the store and the submit function; both must stay usable until WaitIdle()
// returns (in the server they live until the process ends).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "models/api.h"
#include "models/workflow.h"
#include "storage/async_task_store.h"

namespace orvalo {

// The error of both operations when no store is configured.
Error dbMustEnabled();

class AsyncInferenceTasks {
 public:
  // The synchronous submission run by each background task; it may change the request
  // (it fills in the code directory).
  using SubmitFunc = std::function<Result<InferenceSubmitTaskResponse>(
      const ContextPtr& ctx, const AuthData& authData, InferenceSubmitTaskRequest& request,
      const std::string& clusterID)>;
  // Runs `work` (a worker) on a new thread; throws (std::system_error) when no thread can
  // be made.
  using StartFunc = std::function<void(std::function<void()> work)>;

  struct Options {
    std::function<int64_t()> nowMillis;  // Unix time in ms; default: the system clock
    StartFunc start;                     // default: a detached std::thread
    // The wait before the next try of a failed background update, after `failures` failed
    // tries; default: asyncUpdateRetryDelay.
    std::function<std::chrono::milliseconds(int failures)> retryDelay;
    // Tasks run at once at most (at least 1); unset: asyncWorkersFromEnv().
    std::optional<int> maxWorkers;
  };

  // `store` may be null: both operations then fail with dbMustEnabled().
  AsyncInferenceTasks(std::shared_ptr<AsyncTaskStore> store, SubmitFunc submit,
                      Options options = {});
  AsyncInferenceTasks(const AsyncInferenceTasks&) = delete;
  AsyncInferenceTasks& operator=(const AsyncInferenceTasks&) = delete;

  // Inserts the row and starts the background task; the task id. Errors: dbMustEnabled(),
  // or the insert's database error unchanged (no task runs then).
  [[nodiscard]] Result<std::string> SubmitInferenceTaskAsync(const ContextPtr& ctx,
                                                             const AuthData& authData,
                                                             InferenceSubmitTaskRequest request,
                                                             const std::string& clusterID);

  // The task's state: code 200 with the row, or code 404 "task_id not found" for an
  // unknown id (no error). Errors: dbMustEnabled(), or the query's database error.
  [[nodiscard]] Result<InferenceAsyncTaskStatusResponse> GetInferenceTaskAsync(
      const ContextPtr& ctx, const std::string& taskID);

  // Blocks until no background task of this object runs.
  void WaitIdle();

 private:
  struct Job {
    std::string taskID;
    AuthData authData;
    InferenceSubmitTaskRequest request;
    std::string clusterID;
  };
  struct Shared {
    std::shared_ptr<AsyncTaskStore> store;
    SubmitFunc submit;
    std::function<std::chrono::milliseconds(int failures)> retryDelay;
    int maxWorkers = 1;
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;  // tasks queued or running
    int workers = 0;  // worker threads started and not ended
    std::deque<Job> queue;
  };
  static void Work(const std::shared_ptr<Shared>& shared);
  static void Run(const std::shared_ptr<Shared>& shared, const std::string& taskID,
                  const AuthData& authData, InferenceSubmitTaskRequest& request,
                  const std::string& clusterID);

  std::shared_ptr<Shared> shared_;
  Options options_;
};

// Worker threads when neither the options nor ORVALO_ASYNC_WORKERS say otherwise, and the
// niceness the workers run at.
inline constexpr int kDefaultAsyncWorkers = 8;
inline constexpr int kWorkerNice = 10;

// ORVALO_ASYNC_WORKERS when it is a whole number from 1 to 4096, else kDefaultAsyncWorkers.
int asyncWorkersFromEnv();

// The default wait before the next try of a failed background update: 1 s after the first
// failure, doubling with each further one, at most 10 s.
std::chrono::milliseconds asyncUpdateRetryDelay(int failures);

// "inf_<Unix ms>_<n>": n counts the ids made by this process, from 1.
std::string newAsyncTaskID(int64_t unixMillis);

}  // namespace orvalo
