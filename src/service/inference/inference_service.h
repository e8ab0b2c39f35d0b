// The inference service: carries the HTTP service's inference routes to the platform.
//
// A synchronous submission prepares the code, the model and an optional incremental model
// as bound resources (PreparationService) and submits a one-job "QTX_Inference" job set
// through its own submitter; the status query reads the inference instance's state and
// address; the stop asks the platform to stop it. Asynchronous submissions are recorded in
// the database and run by the replicas' workers: AsyncTaskScheduler
// (service/inference/async_task_scheduler.h), over the synchronous submission.
//
// Every exchange goes with the token of the server's session (a refused token renews the
// login for that one exchange, platform_session.h).
//
// Thread-safety: one service serves all requests at once; its own state is read-only after
// construction. SubmitInferenceTask changes the
// caller's request record (the code directory), which the caller does not share.
//
// The code is always cloned into a fresh private temporary directory, removed once it is
// uploaded; a code_config.mount_path given by the caller is ignored (one printed line).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/reporter.h"
#include "config/config.h"
#include "platform/platform_session.h"
#include "service/common/task_submitter.h"
#include "service/inference/async_task_scheduler.h"
#include "service/interfaces.h"
#include "storage/async_task_store.h"

namespace orvalo {

// Builds the service: its own platform connection on `baseURL` with a 10-second time-out,
// shared by the status query, the stop and its "QTX_Inference" submitter. `db` may be null: the
// asynchronous operations then fail with dbMustEnabled(). Its lines and those of its tasks go
// to `reporter`.
std::shared_ptr<InferenceService> NewInferenceService(
    std::shared_ptr<AuthService> authService,
    std::shared_ptr<PreparationService> preparationService, const std::string& baseURL,
    std::shared_ptr<AsyncTaskStore> db, const APIConfig& apiCfg,
    std::shared_ptr<PlatformSession> session,
    std::shared_ptr<Reporter> reporter = FullTerminalReporter());

// What the service works through (tests give local servers and fakes).
struct InferenceDeps {
  std::shared_ptr<AuthService> authService;
  std::shared_ptr<PreparationService> preparationService;
  std::shared_ptr<TaskSubmitter> taskSubmitter;
  PlatformChannel platform;
  std::shared_ptr<AsyncTaskStore> db;  // may be null
  APIConfig apiCfg;
  AsyncTaskScheduler::Options asyncOptions;  // workers, lease, clock
  // Makes a fresh code directory under the system's temporary directory; default: a
  // "code-<random number>" directory (caller_input.h).
  std::function<Result<std::string>()> makeTempDir;
  // Removes it once the code is uploaded, whatever the outcome; default: RemoveCodeTempDir.
  std::function<void(const std::string&)> removeTempDir;
  // Where the service's lines go; also its tasks' unless asyncOptions names another.
  std::shared_ptr<Reporter> reporter = FullTerminalReporter();
};

std::shared_ptr<InferenceService> NewInferenceServiceWith(InferenceDeps deps);

// The service and its scheduler of asynchronous tasks (the server stops the scheduler
// gracefully). The scheduler's workers run as long as it lives.
struct InferenceServiceAndTasks {
  std::shared_ptr<InferenceService> service;
  std::shared_ptr<AsyncTaskScheduler> tasks;
};
InferenceServiceAndTasks NewInferenceServiceAndTasks(InferenceDeps deps);

// What NewInferenceService builds the service from.
InferenceDeps InferenceDepsFor(std::shared_ptr<AuthService> authService,
                               std::shared_ptr<PreparationService> preparationService,
                               const std::string& baseURL, std::shared_ptr<AsyncTaskStore> db,
                               const APIConfig& apiCfg, std::shared_ptr<PlatformSession> session,
                               std::shared_ptr<Reporter> reporter = FullTerminalReporter());

// The settings' hostPath, subPath and `path` joined and cleaned ("." and ".." resolved,
// doubled and trailing separators dropped).
std::string getLocalPath(const APIConfig& apiCfg, const std::string& path);

}  // namespace orvalo
