// The abstract services through which the workflow runner, the request handlers and the
// inference service reach the platform. Each implementation lives in its own folder under
// service/ and is built by its New... function; the layer above holds it only through the
// interface declared here.
//
// Every operation takes the cancellation context first and returns its result (or the
// error) last. Operations are declared in their fixed slot order. Records returned belong to
// the caller. Implementations must be safe to call from several threads at once (the HTTP
// service shares one instance of each among its request tasks).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/completion.h"
#include "base/context.h"
#include "base/error.h"
#include "models/run_config.h"
#include "models/workflow.h"

namespace orvalo {

// Login and cluster lookup.
class AuthService {
 public:
  virtual ~AuthService() = default;

  // The process's login record (the session's token cache, platform_session.h): the held
  // one, or a new login when none is held. Errors keep the failed exchange as their cause.
  [[nodiscard]] virtual Result<AuthData> GetToken(const ContextPtr& ctx) = 0;

  // Drops the held login record, so the next GetToken logs in again.
  virtual void InvalidateToken() = 0;

  // The "id" of the first cluster of the platform's list whose "name" equals `clusterName`
  // exactly; an error when the list cannot be read or no cluster matches.
  [[nodiscard]] virtual Result<std::string> GetClusterID(const ContextPtr& ctx,
                                                         const std::string& clusterName) = 0;
};

// Turns the run's repository, dataset and model into bound platform resources.
class PreparationService {
 public:
  virtual ~PreparationService() = default;

  // Prepares code, dataset and (when the model's path is set) model concurrently; fills
  // BindCodeID, BindDatasetID and BindModelID (0 without a model), BindSubModelID stays 0.
  // Any failure is an error.
  [[nodiscard]] virtual Result<BindResultSet> PrepareAll(const ContextPtr& ctx,
                                                         const AuthData& authData,
                                                         const RunConfig& config,
                                                         const std::string& clusterID) = 0;

  // Clones, uploads and binds the code; returns the code binding id.
  [[nodiscard]] virtual Result<int64_t> PrepareCode(const ContextPtr& ctx, const AuthData& authData,
                                                    const RunConfig& config,
                                                    const std::string& clusterID) = 0;

  // Uploads and binds the dataset; returns its binding id.
  [[nodiscard]] virtual Result<int64_t> PrepareDataset(const ContextPtr& ctx,
                                                       const AuthData& authData,
                                                       const DataResourceConfig& dataset,
                                                       const std::string& clusterID) = 0;

  // Uploads and binds the model; returns its binding id.
  [[nodiscard]] virtual Result<int64_t> PrepareModel(const ContextPtr& ctx,
                                                     const AuthData& authData,
                                                     const DataResourceConfig& model,
                                                     const std::string& clusterID) = 0;
};

// Job-set submission, status and results.
class TaskService {
 public:
  virtual ~TaskService() = default;

  // Downloads the job set's result package into the directory `path` and unpacks it
  // there; any failure is an error.
  [[nodiscard]] virtual Status GetTaskResult(const ContextPtr& ctx, const AuthData& authData,
                                             const std::string& path,
                                             const std::string& jobSetID) = 0;

  // The job set's details with code "OK" and at least one sub-task. A failed exchange, an
  // unreadable reply or another code is an error.
  [[nodiscard]] virtual Result<TaskDetailResponse> GetTaskStatus(const ContextPtr& ctx,
                                                                 const AuthData& authData,
                                                                 const std::string& jobSetID) = 0;

  // Builds and submits the job set; returns the platform's id for it.
  [[nodiscard]] virtual Result<std::string> SubmitTask(const ContextPtr& ctx,
                                                       const AuthData& authData,
                                                       const RunConfig& config,
                                                       const std::string& clusterID,
                                                       const BindResultSet& bindResultSet) = 0;
};

// Copies a job set's training log into a local file while the run goes on.
class LogService {
 public:
  virtual ~LogService() = default;

  // Runs in cycles at a fixed period, each copying the current log into local files.
  // Between cycles it checks `done` and returns success once the signal is given; the
  // first failed cycle ends it with that cycle's error. It never gives the signal itself.
  // Blocks until the capture ends; meant to run on a background thread.
  [[nodiscard]] virtual Status RecordLogToFile(const ContextPtr& ctx, const AuthData& authData,
                                               const std::string& jobSetID,
                                               CompletionSignal& done) = 0;
};

}  // namespace orvalo

// ---- inference ----

#include "models/api.h"

namespace orvalo {

// A submission's Idempotency-Key and the digest (SHA-256 of the canonical JSON) of the
// request it came with.
struct SubmissionKey {
  std::string key;
  std::string digest;
};

// An asynchronous submission's task id, and whether an earlier request with the same key
// recorded it (nothing new was recorded then).
struct AsyncSubmission {
  std::string taskID;
  bool replayed = false;
};

// Payload of the error of a submission whose key already names a task made from another
// request.
struct IdempotencyKeyReused {};

// The inference tasks behind the HTTP service's handlers: synchronous and asynchronous
// submission, status, stop, cancellation of asynchronous tasks.
class InferenceService {
 public:
  virtual ~InferenceService() = default;

  // The state of an asynchronous task: code 200 with its row, or code 404
  // "task_id not found" (no error). Errors: no database configured, or the query failed.
  [[nodiscard]] virtual Result<InferenceAsyncTaskStatusResponse> GetInferenceTaskAsync(
      const ContextPtr& ctx, const std::string& taskID) = 0;

  // The inference instance's status and address ("Init" while it cannot be read yet).
  [[nodiscard]] virtual Result<InferenceTaskStatusResponse> GetTaskStatus(
      const ContextPtr& ctx, const AuthData& authData, const std::string& localJobID,
      const std::string& jobSetID) = 0;

  // Asks the platform to stop the inference job.
  [[nodiscard]] virtual Result<StopInferenceTaskResponse> StopTask(const ContextPtr& ctx,
                                                                   const AuthData& authData,
                                                                   const std::string& localJobID,
                                                                   const std::string& jobSetID) = 0;

  // Prepares code and model(s) and submits the inference job set; fills in the request's
  // code directory when it has none.
  [[nodiscard]] virtual Result<InferenceSubmitTaskResponse> SubmitInferenceTask(
      const ContextPtr& ctx, const AuthData& authData, InferenceSubmitTaskRequest& request,
      const std::string& clusterID) = 0;

  // The same, calling `beforeSubmit` with the bound resources right before the job set is
  // sent; its failure ends the submission unsent. The job-set exchange, once sent, is
  // awaited whatever becomes of `ctx`. (The default ignores `beforeSubmit`: for fakes.)
  [[nodiscard]] virtual Result<InferenceSubmitTaskResponse> SubmitInferenceTaskGuarded(
      const ContextPtr& ctx, const AuthData& authData, InferenceSubmitTaskRequest& request,
      const std::string& clusterID,
      const std::function<Status(const BindResultSet&)>& beforeSubmit) {
    (void)beforeSubmit;
    return SubmitInferenceTask(ctx, authData, request, clusterID);
  }

  // Stores the task as "PENDING", starts the synchronous submission in the background and
  // returns the task id at once.
  [[nodiscard]] virtual Result<std::string> SubmitInferenceTaskAsync(
      const ContextPtr& ctx, const AuthData& authData, const InferenceSubmitTaskRequest& request,
      const std::string& clusterID) = 0;

  // The same under an Idempotency-Key: a key that already names a task (within its time)
  // gives that task's id again (replayed) when it came with the same request, and an error
  // with payload IdempotencyKeyReused when it came with another. One task per key, however
  // many replicas receive it at once.
  [[nodiscard]] virtual Result<AsyncSubmission> SubmitInferenceTaskAsyncKeyed(
      const ContextPtr& ctx, const AuthData& authData, const InferenceSubmitTaskRequest& request,
      const std::string& clusterID, const SubmissionKey& key) = 0;

  // Cancels an asynchronous task: code 200 with status CANCELLED (a PENDING task, at once)
  // or RUNNING with progress "正在取消" (a running task, ended CANCELLED by its holder),
  // code 409 with the status of a COMPLETED or FAILED task, code 404 "task_id not found".
  // Errors: no database configured, or the database's error.
  [[nodiscard]] virtual Result<InferenceAsyncTaskStatusResponse> CancelInferenceTaskAsync(
      const ContextPtr& ctx, const std::string& taskID) = 0;
};

}  // namespace orvalo
