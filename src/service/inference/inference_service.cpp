/*
 * Turns inference requests into exchanges with the platform: it prepares code and models, submits
 * a job set, and reads or stops its job. Synchronous and guarded submissions both run through one
 * shared submission core. Asynchronous ones are handed to a scheduler, whose callback logs in
 * afresh and then calls that same core, so the two routes differ only in whose login they use and
 * in the guard run before sending. The core works in a fixed order: code, model, optional
 * incremental model, cancellation check, guard, submission, with the first failure ending the run.
 * Factory functions at the end wire the platform channel, the submitter and the service together.
 */
#include "service/inference/inference_service.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/clock.h"
#include "base/fs_util.h"
#include "models/api_inference.h"
#include "platform/platform_session.h"
#include "service/inference/caller_input.h"

namespace orvalo {
namespace {

// One line resource per entry of the offer, then the offer's own line; each line's
// number is the entry's available value and its own available value is 0.
ResourceConfig convertResourceFormat(const RemoteSourceConfig& offer) {
  // For example, specs with available values 8 and 64 in an offer whose count is 2 give three
  // items with Number 8, 64 and 2, in that order.
  ResourceConfig out;
  out.ClusterID = offer.ClusterID;
  // The list has to exist before the pushes below reach through it. An offer without specs still
  // yields one item, its own line.
  out.Resources.emplace();
  for (const BaseResourceSpec& spec : offer.BaseResourceSpecs) {
    out.Resources->push_back(ResourcesItem{
        .Type = spec.Type, .Name = spec.Name, .AvailableValue = 0, .Number = spec.AvailableValue});
  }
  // Added after the loop so that the offer's own line comes last; its Number is AvailableCount,
  // not an AvailableValue as for the specs.
  out.Resources->push_back(ResourcesItem{
      .Type = offer.Type, .Name = offer.Name, .AvailableValue = 0, .Number = offer.AvailableCount});
  return out;
}

// The synchronous submission and what it needs; shared with the background tasks of
// asynchronous submissions, which may outlive a request.
struct SubmitCore {
  std::shared_ptr<PreparationService> preparationService;
  std::shared_ptr<TaskSubmitter> taskSubmitter;
  APIConfig apiCfg;
  // Submit calls both directory functions without testing them, so neither may be empty. The
  // service's constructor puts defaults in place of those left out.
  std::function<Result<std::string>()> makeTempDir;
  std::function<void(const std::string&)> removeTempDir;
  std::shared_ptr<Reporter> reporter;

  // The model arrives by value, so filling in a missing mount path leaves the caller's request as
  // it was. Submit uses this for the main model and the incremental one alike.
  Result<int64_t> PrepareModel(const ContextPtr& ctx, const AuthData& authData,
                               DataResourceConfig model, const std::string& clusterID) {
    if (model.MountPath.empty()) model.MountPath = getLocalPath(apiCfg, model.Path);
    return preparationService->PrepareModel(ctx, authData, model, clusterID);
  }

  // `beforeSubmit`, when given, runs right before the job-set submission (an asynchronous
  // task records that it reached it); its failure ends the submission unsent.
  Result<InferenceSubmitTaskResponse> Submit(
      const ContextPtr& ctx, const AuthData& authData, InferenceSubmitTaskRequest& request,
      const std::string& clusterID,
      const std::function<Status(const BindResultSet&)>& beforeSubmit = {}) {
    // The code always goes into a fresh private directory of ours, removed once the code is
    // uploaded: a directory named by the caller could be anywhere on this machine.
    PrintIgnoredCodeDir("code_config.mount_path", request.CodeConfig_.MountPath, *reporter);
    auto dir = makeTempDir();
    if (!dir) {
      reporter->Linef(ReportLevel::kError, "mkdir temp dir err: {}", dir.error().text());
      return Fail(dir.error());
    }
    reporter->Linef(ReportLevel::kDetail, "mkdir temp dir: {}", *dir);
    // The request is changed in place and still names this directory when Submit returns, although
    // removeTempDir has been called on it by then. The path must not be used after the call.
    request.CodeConfig_.MountPath = *dir;

    reporter->Line(ReportLevel::kProgress, "开始准备代码");
    // One config serves both PrepareCode and SubmitTask. The models are not copied into it; they
    // reach the submission only as ids in the BindResultSet.
    RunConfig config;
    config.CodeConfig_.GitUrl = request.CodeConfig_.GitUrl;
    config.CodeConfig_.GitBranch = request.CodeConfig_.GitBranch;
    config.CodeConfig_.SshKey = request.CodeConfig_.SshKey;
    config.CodeConfig_.MountPath = request.CodeConfig_.MountPath;
    config.Resource = convertResourceFormat(request.Resource);
    config.Image = request.Image.ImageID;
    config.Command = request.Command;

    auto codeID = preparationService->PrepareCode(ctx, authData, config, clusterID);
    // Cleaning up before codeID is looked at covers the failure return below as well. Moved after
    // that check, it would leave the directory behind whenever the preparation fails.
    removeTempDir(*dir);
    if (!codeID) return Fail(Wrap("准备代码失败", codeID.error()));
    reporter->Linef(ReportLevel::kProgress, "代码准备成功，ID: {}", *codeID);

    reporter->Line(ReportLevel::kProgress, "开始准备模型");
    auto modelID = PrepareModel(ctx, authData, request.Model, clusterID);
    if (!modelID) return Fail(Wrap("准备模型失败", modelID.error()));
    reporter->Linef(ReportLevel::kProgress, "模型准备成功，ID: {}", *modelID);

    // Stays 0 when the request has no incremental model, and that 0 goes into the bound set as it
    // is.
    int64_t subModelID = 0;
    if (request.SubModel) {
      reporter->Line(ReportLevel::kProgress, "开始准备增量模型");
      auto id = PrepareModel(ctx, authData, *request.SubModel, clusterID);
      if (!id) return Fail(Wrap("准备增量模型失败", id.error()));
      reporter->Linef(ReportLevel::kProgress, "增量模型准备成功，ID: {}", *id);
      subModelID = *id;
    }

    // An inference submission prepares no dataset, hence the constant 0. With code id 11, model id
    // 22 and no incremental model, the set is 11, 0, 22, 0.
    BindResultSet bound{.BindCodeID = *codeID,
                        .BindDatasetID = 0,
                        .BindModelID = *modelID,
                        .BindSubModelID = subModelID};
    // A caller that has gone away gets no job set started on its behalf.
    if (ctx && ctx->Done()) return Fail(Wrap("提交任务失败", ctx->Err()));
    // The guard comes after the cancellation check, so a submission already cancelled at that
    // point never reports that it got this far. It sees the final ids, and only the sending is
    // left once it succeeds.
    if (beforeSubmit) {
      if (Status st = beforeSubmit(bound); !st) return Fail(Wrap("提交任务失败", st.error()));
    }
    auto submitted = taskSubmitter->SubmitTask(ctx, authData, config, clusterID, bound);
    if (!submitted) return Fail(Wrap("提交任务失败", submitted.error()));

    InferenceSubmitTaskResponse resp;
    resp.Code = 200;
    resp.Data.TaskInfo = std::move(submitted->Request);
    // The stop hook built in TasksReportingTo passes the same fixed "1" to StopJob, so the two
    // values have to change together.
    resp.Data.ResultInfo = InferenceResultInfo{.LocalJobID = "1", .JobSetID = submitted->JobSetID};
    return resp;
  }
};

// Asks the platform to stop one job of a job set.
Result<StopInferenceTaskResponse> StopJob(const PlatformChannel& platform, Reporter& reporter,
                                          const ContextPtr& ctx, const AuthData& authData,
                                          const std::string& localJobID,
                                          const std::string& jobSetID) {
  // The user id in the request body comes from the login passed in, so the caller must supply a
  // filled record when the platform is to see one.
  StopInferenceSubmitRequest req;
  req.UserID = authData.WuqUserInfo.Data.UserID;
  Job job;
  job.LocalJobID = localJobID;
  job.Type = "StopInference";
  job.JobSetID = jobSetID;
  req.JobSetInfo_.Jobs.push_back(std::move(job));
  auto replied = Call(platform, ctx, exchange::kStopJob, req);
  // A refusal becomes a new error holding just the platform's code and message, while the other
  // two cases wrap the original error and keep its cause. Callers can therefore not look for a
  // PlatformRefusal in what this returns.
  if (!replied) {
    const Error& e = replied.error();
    if (const auto* refusal = e.find<PlatformRefusal>()) {
      return Fail(fmt::format("停止任务失败: {} - {}", refusal->Code, refusal->Message));
    }
    if (e.find<UnreadableReply>()) return Fail(Wrap("解析停止任务响应失败", e));
    return Fail(Wrap("调用停止任务接口失败", e));
  }
  reporter.Linef(ReportLevel::kResult, "停止推理任务成功，JobSetID: {}, 返回JobSetID: {}\n",
                 jobSetID, replied->reply.Data.JobSetID);
  StopInferenceTaskResponse resp;
  resp.Code = 200;
  return resp;
}

// The callbacks built here capture shared pointers and copies, never the service itself. The
// scheduler is also handed out through tasks() and may outlive the service, so a callback that
// used `this` could reach a destroyed object.
class inferenceService : public InferenceService {
 public:
  // By the time core_ and async_ are built, deps.authService and deps.platform have been moved
  // from. The later initialisers therefore read the members authService, platform_ and reporter_
  // instead of deps.
  explicit inferenceService(InferenceDeps deps)
      : authService(std::move(deps.authService)),
        platform_(std::move(deps.platform)),
        reporter_(deps.reporter ? deps.reporter : FullTerminalReporter()),
        core_(std::make_shared<SubmitCore>(SubmitCore{
            .preparationService = std::move(deps.preparationService),
            .taskSubmitter = std::move(deps.taskSubmitter),
            .apiCfg = std::move(deps.apiCfg),
            .makeTempDir = deps.makeTempDir ? std::move(deps.makeTempDir) : fsutil::MakeCodeTempDir,
            .removeTempDir =
                deps.removeTempDir
                    ? std::move(deps.removeTempDir)
                    : [reporter = reporter_](
                          const std::string& dir) { RemoveCodeTempDir(dir, *reporter); },
            .reporter = reporter_})),
        async_(std::make_shared<AsyncTaskScheduler>(
            std::move(deps.db),
            [core = core_, auth = authService](
                const ContextPtr& ctx, InferenceSubmitTaskRequest& request,
                const std::string& clusterID,
                const std::function<Status(const BindResultSet&)>& beforeSubmit)
                -> Result<InferenceSubmitTaskResponse> {
              // A task may run on any replica, long after its request: it takes this
              // replica's login here. A token that expires meanwhile is renewed by the
              // exchange that sees it refused; nothing is cloned or uploaded twice.
              if (!auth) return core->Submit(ctx, AuthData{}, request, clusterID, beforeSubmit);
              // A failed login ends the task here, before a code directory is made or anything is
              // prepared.
              auto authData = auth->GetToken(ctx);
              if (!authData) return Fail(Wrap("获取认证信息失败", authData.error()));
              return core->Submit(ctx, *authData, request, clusterID, beforeSubmit);
            },
            TasksReportingTo(std::move(deps.asyncOptions), reporter_, authService, platform_))) {}

  std::shared_ptr<AsyncTaskScheduler> tasks() const { return async_; }

  Result<InferenceAsyncTaskStatusResponse> GetInferenceTaskAsync(
      const ContextPtr& ctx, const std::string& taskID) override {
    return async_->Get(ctx, taskID);
  }

  Result<InferenceTaskStatusResponse> GetTaskStatus(const ContextPtr& ctx, const AuthData&,
                                                    const std::string& localJobID,
                                                    const std::string& jobSetID) override {
    // The login parameter is left unnamed because the query goes through platform_ and needs only
    // the two ids.
    auto replied = Call(platform_, ctx, exchange::kInferenceDetails,
                        Query{{"localJobID", localJobID}, {"jobSetID", jobSetID}});
    if (!replied) {
      const Error& e = replied.error();
      if (const auto* refusal = e.find<PlatformRefusal>()) {
        return Fail(fmt::format("查询任务状态失败: {} - {}", refusal->Code, refusal->Message));
      }
      if (e.find<UnreadableReply>()) return Fail(Wrap("解析任务状态响应失败", e));
      // Only a time-out counts as "still starting": the caller gets a normal 200 answer with
      // status "Init" and no URL set, and can ask again. Other failures remain errors.
      if (FailureOf(e) == ExchangeFailure::kTimedOut) {
        reporter_->Linef(ReportLevel::kWarning, "查询任务状态超时，返回启动中状态: {}\n", e.text());
        InferenceTaskStatusResponse init;
        init.Code = 200;
        init.Data.Status = "Init";
        return init;
      }
      return Fail(Wrap("查询任务状态失败", e));
    }
    const InferenceInstance& inst = replied->reply.Data.Instance;
    // With this check, a successful answer carries a non-empty status: either the platform's own
    // or the "Init" above.
    if (inst.Status.empty()) return Fail("任务状态数据无效");
    InferenceTaskStatusResponse resp;
    resp.Code = 200;
    resp.Data.Status = inst.Status;
    resp.Data.URL = inst.InferUrl;
    return resp;
  }

  Result<StopInferenceTaskResponse> StopTask(const ContextPtr& ctx, const AuthData& authData,
                                             const std::string& localJobID,
                                             const std::string& jobSetID) override {
    return StopJob(platform_, *reporter_, ctx, authData, localJobID, jobSetID);
  }

  Result<InferenceSubmitTaskResponse> SubmitInferenceTask(const ContextPtr& ctx,
                                                          const AuthData& authData,
                                                          InferenceSubmitTaskRequest& request,
                                                          const std::string& clusterID) override {
    return core_->Submit(ctx, authData, request, clusterID);
  }

  // An empty `beforeSubmit` is accepted, since the core tests it before calling; the call then
  // behaves like SubmitInferenceTask.
  Result<InferenceSubmitTaskResponse> SubmitInferenceTaskGuarded(
      const ContextPtr& ctx, const AuthData& authData, InferenceSubmitTaskRequest& request,
      const std::string& clusterID,
      const std::function<Status(const BindResultSet&)>& beforeSubmit) override {
    return core_->Submit(ctx, authData, request, clusterID, beforeSubmit);
  }

  Result<std::string> SubmitInferenceTaskAsync(const ContextPtr& ctx, const AuthData& /*authData*/,
                                               const InferenceSubmitTaskRequest& request,
                                               const std::string& clusterID) override {
    // Only recorded: a worker of any replica runs it (with its own login).
    return async_->Submit(ctx, request, clusterID);
  }

  Result<AsyncSubmission> SubmitInferenceTaskAsyncKeyed(const ContextPtr& ctx,
                                                        const AuthData& /*authData*/,
                                                        const InferenceSubmitTaskRequest& request,
                                                        const std::string& clusterID,
                                                        const SubmissionKey& key) override {
    return async_->SubmitKeyed(ctx, request, clusterID, key);
  }

  Result<InferenceAsyncTaskStatusResponse> CancelInferenceTaskAsync(
      const ContextPtr& ctx, const std::string& taskID) override {
    return async_->Cancel(ctx, taskID);
  }

 private:
  // The scheduler's options with the service's reporter unless they name their own.
  // A cancelled task's job set is stopped as the stop route does, under this replica's
  // login.
  static AsyncTaskScheduler::Options TasksReportingTo(AsyncTaskScheduler::Options options,
                                                      const std::shared_ptr<Reporter>& reporter,
                                                      std::shared_ptr<AuthService> auth,
                                                      PlatformChannel platform) {
    // Options arrive by value, so filling the gaps changes only this copy. A reporter or stop hook
    // that is already set is kept.
    if (!options.reporter) options.reporter = reporter;
    if (!options.stopJobSet) {
      options.stopJobSet = [auth, platform, reporter](const ContextPtr& ctx,
                                                      const std::string& jobSetID) -> Status {
        // The login is fetched on each call rather than when the hook is built, because a
        // cancellation can come long after construction. Without an auth service the record stays
        // default-constructed.
        AuthData login;
        if (auth) {
          auto token = auth->GetToken(ctx);
          if (!token) return Fail(Wrap("获取认证信息失败", token.error()));
          login = std::move(*token);
        }
        auto stopped = StopJob(platform, *reporter, ctx, login, "1", jobSetID);
        if (!stopped) return Fail(stopped.error());
        return Ok();
      };
    }
    return options;
  }

  // Members are initialised in the order declared here, whatever order the constructor lists.
  // core_ reads reporter_, and async_ reads all four before it, so moving a field up or down can
  // hand a callback an empty pointer.
  std::shared_ptr<AuthService> authService;  // the login a background task runs with
  PlatformChannel platform_;
  std::shared_ptr<Reporter> reporter_;
  std::shared_ptr<SubmitCore> core_;
  std::shared_ptr<AsyncTaskScheduler> async_;
};

}  // namespace

// With HostPath "/data" and SubPath "models", the path "../../x/m" is cleaned as "/../../x/m" to
// "/x/m", loses its leading slash and ends as "/data/models/x/m". A path of ".." cleans to "/" and
// so adds nothing. The slash put in front also guarantees that substr(1) has a character to skip.
std::string getLocalPath(const APIConfig& apiCfg, const std::string& path) {
  // The model path comes from the caller: resolve it as if rooted, so ".." can never climb
  // out of hostPath/subPath into the rest of the server's file system.
  std::string confined = path.empty() ? std::string() : fsutil::CleanPath("/" + path).substr(1);
  std::string joined;
  for (const std::string* part :
       std::initializer_list<const std::string*>{&apiCfg.HostPath, &apiCfg.SubPath, &confined}) {
    // Skipping empty parts keeps a relative result relative: with no HostPath or SubPath, "x/m"
    // stays "x/m" instead of becoming "/x/m".
    if (part->empty()) continue;
    if (!joined.empty()) joined += "/";
    joined += *part;
  }
  // With all three parts empty the result is empty, and PrepareModel then passes on an empty mount
  // path.
  if (joined.empty()) return "";
  return fsutil::CleanPath(joined);
}

InferenceServiceAndTasks NewInferenceServiceAndTasks(InferenceDeps deps) {
  // Held as the concrete type because tasks() is not part of the InferenceService interface.
  auto service = std::make_shared<inferenceService>(std::move(deps));
  return InferenceServiceAndTasks{service, service->tasks()};
}

std::shared_ptr<InferenceService> NewInferenceServiceWith(InferenceDeps deps) {
  // The separate scheduler pointer is dropped here, but the service holds its own, so the workers
  // live as long as the service. Callers that must stop the scheduler themselves need
  // NewInferenceServiceAndTasks.
  return NewInferenceServiceAndTasks(std::move(deps)).service;
}

InferenceDeps InferenceDepsFor(std::shared_ptr<AuthService> authService,
                               std::shared_ptr<PreparationService> preparationService,
                               const std::string& baseURL, std::shared_ptr<AsyncTaskStore> db,
                               const APIConfig& apiCfg, std::shared_ptr<PlatformSession> session,
                               std::shared_ptr<Reporter> reporter) {
  // The channel's time-out also bounds the status query, where running out of time is answered
  // with "Init".
  PlatformChannel platform{NewPlatformAPI(baseURL, std::chrono::seconds(10), reporter),
                           std::move(session)};
  InferenceDeps deps;
  deps.authService = std::move(authService);
  deps.preparationService = std::move(preparationService);
  // The submitter takes the channel and reporter before they are moved into deps below; swapping
  // these steps would hand it moved-from values.
  deps.taskSubmitter = NewTaskSubmitter(platform, "QTX_Inference", reporter);
  deps.reporter = std::move(reporter);
  deps.platform = std::move(platform);
  deps.db = std::move(db);
  deps.apiCfg = apiCfg;
  // The directory functions and asyncOptions are left at their defaults, so the service's
  // constructor fills in the functions, the task reporter and the stop hook.
  return deps;
}

std::shared_ptr<InferenceService> NewInferenceService(
    std::shared_ptr<AuthService> authService,
    std::shared_ptr<PreparationService> preparationService, const std::string& baseURL,
    std::shared_ptr<AsyncTaskStore> db, const APIConfig& apiCfg,
    std::shared_ptr<PlatformSession> session, std::shared_ptr<Reporter> reporter) {
  return NewInferenceServiceWith(
      InferenceDepsFor(std::move(authService), std::move(preparationService), baseURL,
                       std::move(db), apiCfg, std::move(session), std::move(reporter)));
}

}  // namespace orvalo
