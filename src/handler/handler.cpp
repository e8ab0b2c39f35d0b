#include "handler/handler.h"

#include <fmt/format.h>

#include <expected>
#include <functional>

#include "base/fs_util.h"
#include "base/output.h"
#include "handler/idempotency_key.h"
#include "models/json_read.h"
#include "service/inference/async_task_scheduler.h"
#include "service/inference/caller_input.h"

namespace orvalo {
namespace {

constexpr const char* kDefaultCluster = "default";

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// The body is read under the request limits (models/json_read.h) and ends with the
// request's context: a client that goes away stops the reading of its body.
template <class T>
Result<T> BindRequest(const ContextPtr& ctx, std::string_view body, bool checkRequired) {
  if (body.size() > kMaxRequestBody) {
    return Fail(fmt::format("http: request body too large ({} bytes, limit {} bytes)", body.size(),
                            kMaxRequestBody));
  }
  if (IsBlank(body)) return Fail("EOF");
  auto rec = DecodeJsonWith<T>(body, RequestJsonLimits(ctx.get()));
  if (!rec) return Fail(rec.error());
  if (checkRequired) {
    if (Status st = CheckRequiredMembers(*rec); !st) return Fail(st.error());
  }
  return rec;
}

HTTPReply BadRequest(const Error& e) {
  return JSONReply(ErrorResponse(400, "请求参数错误: " + e.text()));
}

// Step 6 of every handler: the envelope with the failure prefix, printed and sent.
HTTPReply ServiceFailure(const char* name, const char* prefix, const Error& e) {
  Response resp = InternalServerErrorResponse(prefix + e.text());
  Printf("[{}] 返回错误: {}\n", name, TextWithNames(resp));
  return JSONReply(resp);
}

template <class T>
HTTPReply Success(const char* name, const T& reply) {
  Printf("[{}] 返回结果: {}\n", name, TextWithNames(reply));
  return JSONReply(reply);
}

}  // namespace

Handler::Handler(std::shared_ptr<AuthService> authService,
                 std::shared_ptr<PreparationService> preparationService,
                 std::shared_ptr<InferenceService> inferenceService, CallerRules rules,
                 CodeDirMaker makeCodeDir, std::shared_ptr<SubmissionKeys> keys)
    : authService(std::move(authService)),
      preparationService(std::move(preparationService)),
      inferenceService(std::move(inferenceService)),
      rules_(std::move(rules)),
      makeCodeDir_(makeCodeDir ? std::move(makeCodeDir) : fsutil::MakeCodeTempDir),
      keys_(keys ? std::move(keys) : NewMemorySubmissionKeys(kDefaultIdempotencyTTLSeconds)) {}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<AuthService> authService,
                                    std::shared_ptr<PreparationService> preparationService,
                                    std::shared_ptr<InferenceService> inferenceService,
                                    CallerRules rules, CodeDirMaker makeCodeDir,
                                    std::shared_ptr<SubmissionKeys> keys) {
  return std::make_shared<Handler>(std::move(authService), std::move(preparationService),
                                   std::move(inferenceService), std::move(rules),
                                   std::move(makeCodeDir), std::move(keys));
}

namespace {

// A step of a handler: its value, or the reply that ends the request early.
template <class T>
using Step = std::expected<T, HTTPReply>;

// Step 1 and 2: the request record, checked against what a caller may ask (`check`, a
// refusal is a bad request too, and nothing is printed), then printed with its secrets
// masked.
template <class T>
Step<T> ReadRequest(const ContextPtr& ctx, const char* name, std::string_view body,
                    bool checkRequired, const std::function<Status(T&)>& check = nullptr) {
  auto rec = BindRequest<T>(ctx, body, checkRequired);
  if (!rec) return std::unexpected(BadRequest(rec.error()));
  T shown = *rec;
  if (check) {
    if (Status st = check(*rec); !st) return std::unexpected(BadRequest(st.error()));
  }
  Printf("[{}] 请求参数: {}\n", name, TextWithNames(shown));
  return std::move(*rec);
}

// The model record's directory, confined by the rules; written back into the record so that
// the directory checked is the directory uploaded.
Status ConfineModel(const CallerRules& rules, DataResourceConfig& model,
                    const std::string& prefix) {
  if (Status st = CheckModelPathText(model, prefix); !st) return st;
  if (!rules.enforced) return Ok();
  auto dir = ResolveModelDir(rules, model, prefix);
  if (!dir) return Fail(dir.error());
  model.MountPath = *dir;
  return Ok();
}

// The repository address, the key it needs and the branch name (which reaches git's
// command line) of a code record at `prefix` ("code_config." ...): refused before git runs.
Status CheckCode(const CallerRules& rules, const CodeConfig& code, const std::string& prefix) {
  if (!rules.enforced) return Ok();
  if (std::string why = CheckServiceRepositoryAddress(code.GitUrl); !why.empty()) {
    return Fail(fmt::format("{}git_url: {}", prefix, why));
  }
  if (std::string why = CheckServiceSshKey(code.GitUrl, code.SshKey); !why.empty()) {
    return Fail(fmt::format("{}ssh_key: {}", prefix, why));
  }
  if (std::string why = CheckServiceBranchName(code.GitBranch); !why.empty()) {
    return Fail(fmt::format("{}git_branch: {}", prefix, why));
  }
  return Ok();
}

// The checks of an inference submission (routes 3 and 6).
std::function<Status(InferenceSubmitTaskRequest&)> SubmissionChecks(const CallerRules& rules) {
  return [&rules](InferenceSubmitTaskRequest& r) -> Status {
    if (Status st = CheckCode(rules, r.CodeConfig_, "code_config."); !st) return st;
    if (Status st = ConfineModel(rules, r.Model, "model."); !st) return st;
    if (r.SubModel) return ConfineModel(rules, *r.SubModel, "sub_model.");
    return Ok();
  };
}

// Step 3: the platform token.
Step<AuthData> Token(AuthService& auth, const ContextPtr& ctx) {
  auto r = auth.GetToken(ctx);
  if (!r) {
    return std::unexpected(
        JSONReply(InternalServerErrorResponse("获取认证信息失败: " + r.error().text())));
  }
  return std::move(*r);
}

// Step 4: the cluster given in the request, else the one named "default".
Step<std::string> ClusterID(AuthService& auth, const ContextPtr& ctx, const std::string& given) {
  if (!given.empty()) return given;
  auto r = auth.GetClusterID(ctx, kDefaultCluster);
  if (!r) {
    return std::unexpected(
        JSONReply(InternalServerErrorResponse("获取集群ID失败: " + r.error().text())));
  }
  return std::move(*r);
}

// A submission: the request read and checked, the login and the cluster it goes to.
struct Submission {
  InferenceSubmitTaskRequest request;
  AuthData login;
  std::string clusterID;
};

Step<InferenceSubmitTaskRequest> ReadSubmissionRequest(const ContextPtr& ctx, const char* name,
                                                       std::string_view body,
                                                       const CallerRules& rules) {
  return ReadRequest<InferenceSubmitTaskRequest>(ctx, name, body, false, SubmissionChecks(rules));
}

// The login and the cluster of a submission read already.
Step<Submission> LogInFor(const ContextPtr& ctx, InferenceSubmitTaskRequest request,
                          AuthService& auth) {
  auto login = Token(auth, ctx);
  if (!login) return std::unexpected(login.error());
  auto clusterID = ClusterID(auth, ctx, request.Resource.ClusterID);
  if (!clusterID) return std::unexpected(clusterID.error());
  return Submission{std::move(request), std::move(*login), std::move(*clusterID)};
}

Step<Submission> ReadSubmission(const ContextPtr& ctx, const char* name, std::string_view body,
                                const CallerRules& rules, AuthService& auth) {
  auto req = ReadSubmissionRequest(ctx, name, body, rules);
  if (!req) return std::unexpected(req.error());
  return LogInFor(ctx, std::move(*req), auth);
}

// A key sent in the header: refused with 400 when it is not a valid key.
std::optional<HTTPReply> RefuseBadKey(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  std::string why = IdempotencyKeyProblem(*key);
  if (why.empty()) return std::nullopt;
  return KeyRefusal(400, "请求参数错误: " + why);
}

// A reply recorded under a key, as sent again.
HTTPReply RecordedReply(const std::string& body) {
  HTTPReply reply{200, kJSONContentType, body};
  reply.envelopeCode = EnvelopeCode(ParseJsonText(body).value_or(Json()));
  return reply;
}

// Why a keyed submission whose replica stopped renewing its lease has no reply.
std::string LapsedSubmissionText(const LapsedSubmission& l) {
  const std::string owner = l.owner.empty() ? std::string("an unknown replica") : l.owner;
  if (l.stage == kStageSubmitting) {
    return fmt::format(
        "interrupted during submission (stage submitting): replica {} stopped after it began "
        "sending the job set and before it recorded the reply ({}); the job set may exist on "
        "the platform, so it is not submitted again",
        owner, l.detail.empty() ? "nothing more is known" : l.detail);
  }
  return fmt::format(
      "interrupted while preparing (stage {}): replica {} stopped before sending the job set; "
      "nothing was submitted, and the Idempotency-Key is free again: send the request again "
      "to run it",
      l.stage.empty() ? "unknown" : l.stage, owner);
}

HTTPReply KeyReusedRefusal(const char* name, const std::string& key) {
  Printf("[{}] Idempotency-Key {} 已用于另一请求体\n", name, KeyInLines(key));
  return KeyRefusal(422, "Idempotency-Key is already used for a different request body");
}

// The reply of an upload route: {"<key>": id} on success, else the failure under `failure`.
HTTPReply PreparedReply(const char* name, const char* failure, const char* key,
                        const Result<int64_t>& id) {
  if (!id) return ServiceFailure(name, failure, id.error());
  Json data = Json::object();
  data[key] = *id;
  return Success(name, SuccessResponse(std::move(data)));
}

}  // namespace

HTTPReply Handler::UploadModel(const ContextPtr& ctx, std::string_view body) {
  constexpr const char* kName = "UploadModel";
  auto req = ReadRequest<DataResourceConfig>(
      ctx, kName, body, false,
      [this](DataResourceConfig& m) { return ConfineModel(rules_, m, ""); });
  if (!req) return req.error();
  auto authData = Token(*authService, ctx);
  if (!authData) return authData.error();
  auto clusterID = ClusterID(*authService, ctx, "");
  if (!clusterID) return clusterID.error();
  auto id = preparationService->PrepareModel(ctx, *authData, *req, *clusterID);
  return PreparedReply(kName, "准备模型失败: ", "modelID", id);
}

HTTPReply Handler::UploadCode(const ContextPtr& ctx, std::string_view body) {
  constexpr const char* kName = "UploadCode";
  auto req = ReadRequest<UploadCodeRequest>(ctx, kName, body, false, [this](UploadCodeRequest& r) {
    return CheckCode(rules_, r.RunConfig_.CodeConfig_, "run_config.code_config.");
  });
  if (!req) return req.error();
  auto authData = Token(*authService, ctx);
  if (!authData) return authData.error();
  auto clusterID = ClusterID(*authService, ctx, "");
  if (!clusterID) return clusterID.error();
  // The code goes into a fresh private directory of ours, removed once the code is uploaded.
  PrintIgnoredCodeDir("run_config.code_config.mount_path", req->RunConfig_.CodeConfig_.MountPath);
  auto id = [&]() -> Result<int64_t> {
    auto dir = makeCodeDir_();
    if (!dir) {
      Printf("mkdir temp dir err: {}", dir.error().text());
      return Fail(dir.error());
    }
    Printf("mkdir temp dir: {}", *dir);
    RunConfig config = req->RunConfig_;
    config.CodeConfig_.MountPath = *dir;
    auto prepared = preparationService->PrepareCode(ctx, *authData, config, *clusterID);
    RemoveCodeTempDir(*dir);
    return prepared;
  }();
  return PreparedReply(kName, "准备代码失败: ", "codeID", id);
}

HTTPReply Handler::SubmitInferenceTask(const ContextPtr& ctx, std::string_view body) {
  return SubmitInferenceTask(ctx, body, std::nullopt);
}

HTTPReply Handler::SubmitInferenceTask(const ContextPtr& ctx, std::string_view body,
                                       const std::optional<std::string>& key) {
  constexpr const char* kName = "SubmitInferenceTask";
  constexpr const char* kFailure = "提交推理任务失败: ";
  constexpr const char* kRoute = "submitTask";
  if (auto refused = RefuseBadKey(key)) return *refused;
  auto req = ReadSubmissionRequest(ctx, kName, body, rules_);
  if (!req) return req.error();
  std::string token;  // this run of the key
  if (key) {
    auto started =
        keys_->Start(ctx, kRoute, *key, RequestDigest(*req), [&](const LapsedSubmission& l) {
          return JSONReply(InternalServerErrorResponse(kFailure + LapsedSubmissionText(l))).body;
        });
    if (!started) return ServiceFailure(kName, kFailure, started.error());
    switch (started->kind) {
      case SubmissionKeyStart::kStarted:
        token = started->token;
        break;
      case SubmissionKeyStart::kOtherBody:
        return KeyReusedRefusal(kName, *key);
      case SubmissionKeyStart::kRunning:
        Printf("[{}] Idempotency-Key {} 的提交仍在进行\n", kName, KeyInLines(*key));
        return KeyRefusal(409, "a submission with this Idempotency-Key is still in progress");
      case SubmissionKeyStart::kLapsed:
        Printf("[{}] Idempotency-Key {} 的提交副本 {} 已失去租约（阶段 {}），{}\n", kName,
               KeyInLines(*key), started->lapsed.owner, started->lapsed.stage,
               started->kept ? "保留该键" : "释放该键");
        return RecordedReply(started->reply);
      case SubmissionKeyStart::kFinished:
        Printf("[{}] Idempotency-Key {} 重放已结束提交的结果\n", kName, KeyInLines(*key));
        return Replayed(RecordedReply(started->reply));
    }
  }
  // The outcome is kept under the key even when the caller has gone away meanwhile.
  const ContextPtr bg = Context::Background();
  auto sub = LogInFor(ctx, std::move(*req), *authService);
  if (!sub) {
    // Nothing was attempted: the key is let go, so that sending it again tries again.
    if (key) (void)keys_->Forget(bg, kRoute, *key, token);
    return sub.error();
  }
  Result<InferenceSubmitTaskResponse> resp =
      key ? inferenceService->SubmitInferenceTaskGuarded(
                // A keyed submission runs to its end whatever becomes of its caller: its
                // outcome is what the key answers from now on.
                bg, sub->login, sub->request, sub->clusterID,
                [&](const BindResultSet& bound) -> Status {
                  // The job set is sent only while the key is still this run's, and the key
                  // says from now on that it may exist.
                  auto mine = keys_->Submitting(bg, kRoute, *key, token,
                                                BoundResourcesText(sub->clusterID, bound));
                  if (!mine) return Fail(Wrap("记录提交阶段失败", mine.error()));
                  if (!*mine) {
                    return Fail(
                        "the Idempotency-Key was settled as interrupted (this replica's lease "
                        "on it lapsed); the job set is not sent");
                  }
                  return Ok();
                })
          : inferenceService->SubmitInferenceTask(ctx, sub->login, sub->request, sub->clusterID);
  HTTPReply reply = resp ? Success(kName, *resp) : ServiceFailure(kName, kFailure, resp.error());
  if (key) {
    if (Status st = keys_->Finish(bg, kRoute, *key, token, reply.body); !st) {
      Printf("[{}] Idempotency-Key {} 记录结果失败: {}\n", kName, KeyInLines(*key),
             st.error().text());
    }
  }
  return reply;
}

// The routes that act on one job of a job set (status, stop): read the request, log in and
// run `act` with the login.
template <class Request, class Act>
HTTPReply Handler::OnJob(const ContextPtr& ctx, std::string_view body, const char* name,
                         const char* failure, Act&& act) {
  auto req = ReadRequest<Request>(ctx, name, body, true);
  if (!req) return req.error();
  auto authData = Token(*authService, ctx);
  if (!authData) return authData.error();
  auto resp = act(*authData, req->LocalJobID, req->JobSetID);
  if (!resp) return ServiceFailure(name, failure, resp.error());
  return Success(name, *resp);
}

HTTPReply Handler::QueryStatus(const ContextPtr& ctx, std::string_view body) {
  return OnJob<InferenceTaskStatusRequest>(
      ctx, body, "QueryStatus", "查询任务状态失败: ",
      [&](const AuthData& a, const std::string& localJobID, const std::string& jobSetID) {
        return inferenceService->GetTaskStatus(ctx, a, localJobID, jobSetID);
      });
}

HTTPReply Handler::StopInferenceTask(const ContextPtr& ctx, std::string_view body) {
  return OnJob<StopInferenceTaskRequest>(
      ctx, body, "StopInferenceTask", "停止任务失败: ",
      [&](const AuthData& a, const std::string& localJobID, const std::string& jobSetID) {
        return inferenceService->StopTask(ctx, a, localJobID, jobSetID);
      });
}

HTTPReply Handler::SubmitInferenceTaskAsync(const ContextPtr& ctx, std::string_view body) {
  return SubmitInferenceTaskAsync(ctx, body, std::nullopt);
}

HTTPReply Handler::SubmitInferenceTaskAsync(const ContextPtr& ctx, std::string_view body,
                                            const std::optional<std::string>& key) {
  constexpr const char* kName = "SubmitInferenceTaskAsync";
  constexpr const char* kFailure = "异步提交推理任务失败: ";
  if (auto refused = RefuseBadKey(key)) return *refused;
  auto sub = ReadSubmission(ctx, kName, body, rules_, *authService);
  if (!sub) return sub.error();
  InferenceAsyncSubmitResponse resp;
  resp.Code = 200;
  if (!key) {
    auto taskID =
        inferenceService->SubmitInferenceTaskAsync(ctx, sub->login, sub->request, sub->clusterID);
    if (!taskID) return ServiceFailure(kName, kFailure, taskID.error());
    resp.Data.TaskID = *taskID;
    return Success(kName, resp);
  }
  auto done = inferenceService->SubmitInferenceTaskAsyncKeyed(
      ctx, sub->login, sub->request, sub->clusterID,
      SubmissionKey{*key, RequestDigest(sub->request)});
  if (!done) {
    if (done.error().find<IdempotencyKeyReused>()) return KeyReusedRefusal(kName, *key);
    return ServiceFailure(kName, kFailure, done.error());
  }
  resp.Data.TaskID = done->taskID;
  if (!done->replayed) return Success(kName, resp);
  Printf("[{}] Idempotency-Key {} 重放任务 {}\n", kName, KeyInLines(*key), done->taskID);
  return Replayed(Success(kName, resp));
}

HTTPReply Handler::CancelInferenceTaskAsync(const ContextPtr& ctx, std::string_view body) {
  constexpr const char* kName = "CancelInferenceTaskAsync";
  auto req = ReadRequest<InferenceAsyncTaskStatusRequest>(ctx, kName, body, true);
  if (!req) return req.error();
  auto resp = inferenceService->CancelInferenceTaskAsync(ctx, req->TaskID);
  if (!resp) return ServiceFailure(kName, "取消异步任务失败: ", resp.error());
  return Success(kName, *resp);
}

HTTPReply Handler::GetInferenceTaskAsync(const ContextPtr& ctx, std::string_view body) {
  constexpr const char* kName = "GetInferenceTaskAsync";
  auto req = ReadRequest<InferenceAsyncTaskStatusRequest>(ctx, kName, body, true);
  if (!req) return req.error();
  auto resp = inferenceService->GetInferenceTaskAsync(ctx, req->TaskID);
  if (!resp) return ServiceFailure(kName, "查询异步任务失败: ", resp.error());
  return Success(kName, *resp);
}

HTTPReply Handler::HealthCheck() {
  Json data = Json::object();
  data["status"] = "UP";
  return JSONReply(SuccessResponse(std::move(data)));
}

}  // namespace orvalo
