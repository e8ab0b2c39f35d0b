// The HTTP service's request handlers: each reads one JSON request record from the body,
// gets the platform token and, where needed, a cluster id, calls one service operation and
// answers with one JSON reply (HTTP status 200; the outcome is in the body's "code").
//
// Request reading is lenient (record.h) and refuses, with the code-400 envelope
// "请求参数错误: <reason>": a body larger than kMaxRequestBody, an empty body ("EOF"),
// JSON nested too deep or whose decoded form would be too large for its size
// (RequestJsonLimits, models/json_read.h: the reason names the depth or the member), a body
// whose client has gone ("context canceled": its reading stops), JSON that does not fit the
// record, and an empty member that the record marks required
// (only the request's own members; nested records are not checked). Under enforced caller
// rules it also refuses, with the member and the reason, a model directory outside the
// model root, a repository address that is not on a network transport and an ssh address
// without the caller's key. A model path or mount_path holding a control character is
// refused whatever the rules. The code of /uploadCode is cloned into a fresh temporary
// directory, removed afterwards; a mount_path given for it is ignored.
//
// Thread-safety: one Handler serves all requests at once; it keeps no per-request state.
// It holds the services (shared) for its whole life. Handlers never throw on their own; an
// exception from a service reaches the server's fault recovery (http/recovery.h).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "http/reply.h"
#include "service/inference/caller_input.h"
#include "service/interfaces.h"
#include "storage/submission_keys.h"

namespace orvalo {

inline constexpr size_t kMaxRequestBody = 8u << 20;  // 8 MiB

class Handler {
 public:
  // `rules` say what callers may ask of this machine (caller_input.h); the server enforces
  // them, refusing with code 400 before anything is cloned or uploaded. `makeCodeDir` makes
  // the directory /uploadCode clones into (default: fsutil::MakeCodeTempDir).
  // `keys` keeps the Idempotency-Keys of /submitTask (default: in this process's memory,
  // for 24 h).
  Handler(std::shared_ptr<AuthService> authService,
          std::shared_ptr<PreparationService> preparationService,
          std::shared_ptr<InferenceService> inferenceService, CallerRules rules = {},
          CodeDirMaker makeCodeDir = nullptr, std::shared_ptr<SubmissionKeys> keys = nullptr);

  // POST /api/v1/uploadModel: DataResourceConfig -> {"modelID": id}.
  HTTPReply UploadModel(const ContextPtr& ctx, std::string_view body);
  // POST /api/v1/uploadCode: UploadCodeRequest -> {"codeID": id}.
  HTTPReply UploadCode(const ContextPtr& ctx, std::string_view body);
  // POST /api/v1/submitTask: InferenceSubmitTaskRequest -> InferenceSubmitTaskResponse.
  // With an Idempotency-Key (`key`, the header as sent): a key whose submission still runs
  // answers 409, one whose submission ended answers that submission's reply again (header
  // Idempotent-Replayed: true), one sent with another body answers 422; an invalid key 400.
  // A key whose replica died while running it is answered once its lease lapsed
  // (storage/submission_keys.h). A keyed submission runs to its end when its caller goes.
  HTTPReply SubmitInferenceTask(const ContextPtr& ctx, std::string_view body);
  HTTPReply SubmitInferenceTask(const ContextPtr& ctx, std::string_view body,
                                const std::optional<std::string>& key);
  // POST /api/v1/getTaskStatus: InferenceTaskStatusRequest -> InferenceTaskStatusResponse.
  HTTPReply QueryStatus(const ContextPtr& ctx, std::string_view body);
  // POST /api/v1/stopInferenceTask: StopInferenceTaskRequest -> StopInferenceTaskResponse.
  HTTPReply StopInferenceTask(const ContextPtr& ctx, std::string_view body);
  // POST /api/v1/submitInferenceTaskAsync: InferenceSubmitTaskRequest ->
  // InferenceAsyncSubmitResponse.
  // With an Idempotency-Key: the same key and body answer the first task's id again
  // (header Idempotent-Replayed: true), the same key with another body 422, an invalid key
  // 400. These refusals carry their code as the HTTP status too.
  HTTPReply SubmitInferenceTaskAsync(const ContextPtr& ctx, std::string_view body);
  HTTPReply SubmitInferenceTaskAsync(const ContextPtr& ctx, std::string_view body,
                                     const std::optional<std::string>& key);
  // POST /api/v1/cancelInferenceTaskAsync: InferenceAsyncTaskStatusRequest ->
  // InferenceAsyncTaskStatusResponse (code 200 CANCELLED or RUNNING "正在取消", 404 for an
  // unknown id, 409 with the status of a finished task; no login needed).
  HTTPReply CancelInferenceTaskAsync(const ContextPtr& ctx, std::string_view body);
  // POST /api/v1/getInferenceTaskAsync: InferenceAsyncTaskStatusRequest ->
  // InferenceAsyncTaskStatusResponse (no login needed).
  HTTPReply GetInferenceTaskAsync(const ContextPtr& ctx, std::string_view body);
  // GET /health: {"code":200,"message":"success","data":{"status":"UP"}}; reads nothing.
  HTTPReply HealthCheck();

 private:
  template <class Request, class Act>
  HTTPReply OnJob(const ContextPtr& ctx, std::string_view body, const char* name,
                  const char* failure, Act&& act);

  std::shared_ptr<AuthService> authService;
  std::shared_ptr<PreparationService> preparationService;
  std::shared_ptr<InferenceService> inferenceService;
  CallerRules rules_;
  CodeDirMaker makeCodeDir_;
  std::shared_ptr<SubmissionKeys> keys_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<AuthService> authService,
                                    std::shared_ptr<PreparationService> preparationService,
                                    std::shared_ptr<InferenceService> inferenceService,
                                    CallerRules rules = {}, CodeDirMaker makeCodeDir = nullptr,
                                    std::shared_ptr<SubmissionKeys> keys = nullptr);

}  // namespace orvalo
