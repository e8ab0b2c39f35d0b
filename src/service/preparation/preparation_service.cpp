/*
 * Turns a run's repository, dataset directory and model directory into bound platform resources.
 * Each preparation uploads its files as a package first and then submits a binding built from the
 * upload's result, so a failed upload ends it before any binding. PrepareAll hands the
 * preparations to RunPreparations through a wrapper that replaces the group's context with the
 * caller's. The factory builds the platform client, the transfer service and the cloner, and picks
 * the cloner by whether SSH settings for a caller were given. Apart from these collaborators and
 * one flag the service keeps no state between calls.
 */
#include "service/preparation/preparation_service.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/new_names.h"
#include "service/preparation/binding.h"
#include "service/preparation/file_list.h"
#include "service/preparation/prepare_all.h"
#include "service/preparation/unique_id.h"

namespace orvalo {
namespace {

constexpr Duration kUploadTimeout = std::chrono::hours(48);

// The canonical form of `path` with every link resolved, or empty text when it cannot be
// resolved (a dangling link).
std::string RealPath(const std::string& path) {
  // With a null second argument realpath allocates its result with malloc, hence std::free as the
  // deleter; a null result is never passed to it.
  std::unique_ptr<char, decltype(&std::free)> p(realpath(path.c_str(), nullptr), &std::free);
  return p ? std::string(p.get()) : std::string();
}

// Drops symbolic links whose target lies outside `root`. A repository comes from outside;
// uploading reads through links, so a link to /etc/... or a key file would otherwise send
// a file of this machine to the platform. Links within the repository stay.
void DropLinksLeavingTree(Reporter& reporter, const std::string& root,
                          std::vector<std::string>& files,
                          const char* skipped = "跳过指向仓库之外的符号链接: ") {
  // Both sides are compared in resolved form, since the root itself may be reached through a link:
  // with root /work/r linking to /data/r, the target /data/r/a would otherwise look foreign.
  const std::string real_root = RealPath(root);
  std::vector<std::string> kept;
  kept.reserve(files.size());
  for (std::string& f : files) {
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and S_ISLNK would never hold. An entry
    // that is no link, or that cannot be examined, is kept.
    if (lstat(f.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      const std::string target = RealPath(f);
      // The character after the common prefix must be a slash: with root /tmp/repo, the target
      // /tmp/repo2/key matches all nine characters but has '2' next, so it is outside. The root
      // "/" already ends in a slash and needs its own case. A link to the root itself counts as
      // outside, and when the root cannot be resolved no link counts as inside.
      const bool inside = !real_root.empty() && !target.empty() &&
                          target.size() > real_root.size() &&
                          target.compare(0, real_root.size(), real_root) == 0 &&
                          (real_root == "/" || target[real_root.size()] == '/');
      if (!target.empty() && !inside) {
        reporter.Line(ReportLevel::kWarning, skipped + f);
        continue;
      }
    }
    kept.push_back(std::move(f));
  }
  files = std::move(kept);
}

// The preparations of PrepareAll on the caller's own context. PrepareAll cancels the
// context it hands out as soon as one preparation fails, yet the others are meant to run to
// their end; the clone and the uploads stop only when the caller itself goes away.
class OnCallerContext final : public PreparationService {
 public:
  OnCallerContext(PreparationService& service, ContextPtr caller)
      : service_(service), caller_(std::move(caller)) {}
  Result<BindResultSet> PrepareAll(const ContextPtr&, const AuthData& authData,
                                   const RunConfig& config, const std::string& clusterID) override {
    return service_.PrepareAll(caller_, authData, config, clusterID);
  }
  Result<int64_t> PrepareCode(const ContextPtr&, const AuthData& authData, const RunConfig& config,
                              const std::string& clusterID) override {
    return service_.PrepareCode(caller_, authData, config, clusterID);
  }
  Result<int64_t> PrepareDataset(const ContextPtr&, const AuthData& authData,
                                 const DataResourceConfig& config,
                                 const std::string& clusterID) override {
    return service_.PrepareDataset(caller_, authData, config, clusterID);
  }
  Result<int64_t> PrepareModel(const ContextPtr&, const AuthData& authData,
                               const DataResourceConfig& config,
                               const std::string& clusterID) override {
    return service_.PrepareModel(caller_, authData, config, clusterID);
  }

 private:
  PreparationService& service_;
  ContextPtr caller_;
};

// The members are set in the constructor and not assigned again. PrepareAll relies on this: up to
// three preparations run on the same object at once, with no lock here.
class preparationService final : public PreparationService {
 public:
  explicit preparationService(PreparationDeps deps)
      : platform_(std::move(deps.platform)),
        updownService(std::move(deps.updown)),
        cloner_(std::move(deps.cloner)),
        modelLinksStayInside_(deps.modelLinksStayInside),
        reporter_(std::move(deps.reporter)) {}

  Result<BindResultSet> PrepareAll(const ContextPtr& ctx, const AuthData& authData,
                                   const RunConfig& config, const std::string& clusterID) override {
    // The wrapper can live on this stack because RunPreparations joins its threads before it
    // returns or throws. A null `ctx` becomes the background context, so the clone and the uploads
    // are still handed a real one.
    OnCallerContext onCaller(*this, ctx ? ctx : Context::Background());
    // The group still cancels its derived context on the first failure, but the wrapper ignores
    // that: if the dataset fails while a clone is under way, the code preparation runs to its end
    // before the dataset's error is returned.
    return RunPreparations(onCaller, ctx, authData, config, clusterID);
  }

  Result<int64_t> PrepareCode(const ContextPtr& ctx, const AuthData& authData,
                              const RunConfig& config, const std::string& clusterID) override {
    reporter_->Line(ReportLevel::kProgress, "开始准备代码");
    auto uploaded = uploadCode(ctx, authData, config.CodeConfig_);
    // The error passes on without a prefix: the real cloners' text already starts with "克隆失败", and
    // uploadCode wraps a listing failure itself. Dataset and model uploads get their prefix at
    // this level instead.
    if (!uploaded) return Fail(uploaded.error());
    reporter_->Line(ReportLevel::kProgress, "代码上传成功，开始代码定版");
    auto id = bindCode(ctx, authData, config, *uploaded, clusterID);
    if (!id) return Fail(id.error());
    reporter_->Line(ReportLevel::kProgress, "代码定版成功");
    return *id;
  }

  Result<int64_t> PrepareDataset(const ContextPtr& ctx, const AuthData& authData,
                                 const DataResourceConfig& config,
                                 const std::string& clusterID) override {
    reporter_->Line(ReportLevel::kProgress, "开始准备数据集");
    // The type text is more than a label: uploadFiles picks the bucket and the link rule by it,
    // and uploadPackage starts the package name with it.
    auto uploaded = uploadFiles(ctx, authData, config, "dataset");
    if (!uploaded) return Fail(Wrap("上传数据集失败", uploaded.error()));
    reporter_->Line(ReportLevel::kProgress, "数据集上传成功，开始数据集定版");
    auto id = bindDataset(ctx, authData, config, *uploaded, clusterID);
    if (!id) return Fail(id.error());
    reporter_->Line(ReportLevel::kProgress, "数据集定版成功");
    return *id;
  }

  Result<int64_t> PrepareModel(const ContextPtr& ctx, const AuthData& authData,
                               const DataResourceConfig& config,
                               const std::string& clusterID) override {
    reporter_->Line(ReportLevel::kProgress, "开始准备模型");
    auto uploaded = uploadFiles(ctx, authData, config, "model");
    if (!uploaded) return Fail(Wrap("上传模型失败", uploaded.error()));
    reporter_->Line(ReportLevel::kProgress, "模型上传成功，开始模型定版");
    auto id = bindModel(ctx, authData, config, *uploaded, clusterID);
    if (!id) return Fail(id.error());
    reporter_->Line(ReportLevel::kProgress, "模型定版成功");
    return *id;
  }

 private:
  // Clone, list, upload.
  Result<PackageCreateResponse> uploadCode(const ContextPtr& ctx, const AuthData& authData,
                                           const CodeConfig& config) {
    // The clone comes first because the listing reads the working copy from disk at MountPath. The
    // key is passed in either case; the cloner chosen in the factory decides whether it is used.
    Status cloned = cloner_(ctx, config.GitUrl, config.MountPath, config.GitBranch, config.SshKey);
    if (!cloned) return Fail(cloned.error());
    auto files = GetAllFiles(config.MountPath);
    if (!files) return Fail(Wrap("获取路径下的所有文件失败", files.error()));
    // The list is shortened in place, so uploadPackage, which receives the same `files`, sees only
    // what is left. Unlike for models, this does not depend on modelLinksStayInside_.
    DropLinksLeavingTree(*reporter_, config.MountPath, files->Files);

    return uploadPackage(ctx, authData, *files, authData.WuqUserInfo.Data.Buckets_.Code, "code");
  }

  // Uploads `files` as a new package named "<uploadType>-<id>" into `bucketID`; a name the
  // platform says is taken gets a new id (a new presign and a new upload).
  Result<PackageCreateResponse> uploadPackage(const ContextPtr& ctx, const AuthData& authData,
                                              const UploadFileConfig& files, int64_t bucketID,
                                              const std::string& uploadType) {
    return WithNewNames(
        *reporter_, [&] { return uploadType + "-" + GenerateUniqueID(*reporter_); },
        [&](const std::string& name) {
          PackageCreateLoadInfo info;
          info.UserID = authData.WuqUserInfo.Data.UserID;
          info.BucketID = bucketID;
          info.Name = name;
          return updownService->Upload(ctx, authData, files, info, uploadType);
        });
  }

  // Binds one application named "<kind>-<id>" built by `request(appName)`; a name the
  // platform says is taken gets a new id.
  template <class BuildRequest>
  Result<int64_t> bindApp(const ContextPtr& ctx, const std::string& kind, BuildRequest&& request,
                          std::string_view label, const std::string& failure) {
    // Only the binding is repeated when an application name is taken: the package is already
    // uploaded, and `request` puts the same upload result under the new name. One refused name and
    // one accepted name still mean a single upload.
    return WithNewNames(
        *reporter_, [&] { return generateAppInstanceName(kind, *reporter_); },
        [&](const std::string& appName) {
          return SubmitBinding(platform_, ctx, ToJson(request(appName)), label, failure,
                               *reporter_);
        });
  }

  Result<int64_t> bindCode(const ContextPtr& ctx, const AuthData& authData, const RunConfig& config,
                           const PackageCreateResponse& uploadResult,
                           const std::string& clusterID) {
    // Resolved once, outside the retries of bindApp, because it depends on the configuration and
    // the upload, not on the application name. A failure ends the preparation before any binding
    // is submitted.
    auto bootstrap = getStartCommandObjectID(config, uploadResult);
    if (!bootstrap) return Fail(Wrap("获取启动命令文件ID失败", bootstrap.error()));
    return bindApp(
        ctx, "code",
        [&](const std::string& appName) {
          return BuildCodeBindRequest(authData, config, uploadResult, appName, *bootstrap,
                                      clusterID);
        },
        "代码绑定结果：", "绑定代码失败");
  }

  // Lists the directory and uploads it as a new package of `uploadType` ("dataset" or
  // "model").
  Result<PackageCreateResponse> uploadFiles(const ContextPtr& ctx, const AuthData& authData,
                                            const DataResourceConfig& config,
                                            const std::string& uploadType) {
    // An empty directory means the working directory; the HTTP service never uploads its own.
    if (uploadType == "model" && modelLinksStayInside_ && config.MountPath.empty()) {
      return Fail(Wrap("获取路径下的所有文件失败",
                       Wrap("遍历目录失败", Error("no directory given (empty path)"))));
    }
    auto files = GetAllFiles(config.MountPath);
    if (!files) return Fail(Wrap("获取路径下的所有文件失败", files.error()));
    if (uploadType == "model" && modelLinksStayInside_) {
      DropLinksLeavingTree(*reporter_, config.MountPath, files->Files,
                           "跳过指向模型目录之外的符号链接: ");
    }
    const Buckets& buckets = authData.WuqUserInfo.Data.Buckets_;
    // Any type other than "model" lands in the dataset bucket, so a third type would need a branch
    // of its own here.
    return uploadPackage(ctx, authData, *files,
                         uploadType == "model" ? buckets.Model : buckets.Dataset, uploadType);
  }

  Result<int64_t> bindDataset(const ContextPtr& ctx, const AuthData& authData,
                              const DataResourceConfig&, const PackageCreateResponse& uploadResult,
                              const std::string&) {
    return bindApp(
        ctx, "dataset",
        [&](const std::string& appName) {
          return BuildDatasetBindRequest(authData, uploadResult, appName);
        },
        "数据集绑定结果：", "绑定数据集失败");
  }

  Result<int64_t> bindModel(const ContextPtr& ctx, const AuthData& authData,
                            const DataResourceConfig&, const PackageCreateResponse& uploadResult,
                            const std::string& clusterID) {
    return bindApp(
        ctx, "model",
        [&](const std::string& appName) {
          return BuildModelBindRequest(authData, uploadResult, appName, clusterID);
        },
        "模型绑定结果：", "绑定模型失败");
  }

  PlatformChannel platform_;
  std::shared_ptr<UpDownService> updownService;
  RepositoryCloner cloner_;
  bool modelLinksStayInside_;
  // Dereferenced without a check throughout the class, so PreparationDeps must not carry a null
  // reporter.
  std::shared_ptr<Reporter> reporter_;
};

}  // namespace

std::shared_ptr<PreparationService> NewPreparationService(const std::string& baseURL,
                                                          Duration timeout,
                                                          std::shared_ptr<PlatformSession> session,
                                                          bool modelLinksStayInside,
                                                          std::optional<CallerSsh> callerSsh,
                                                          std::shared_ptr<Reporter> reporter) {
  PreparationDeps deps;
  deps.modelLinksStayInside = modelLinksStayInside;
  deps.platform = PlatformChannel{NewPlatformAPI(baseURL, timeout, reporter), session};
  deps.updown = NewUpDownService(baseURL, kUploadTimeout, session, reporter);
  // Moved only after both clients above have taken their copies; moving it earlier would hand them
  // a null reporter.
  deps.reporter = std::move(reporter);
  if (callerSsh) {
    // The settings are moved into the closure and so live as long as the service; a reference to
    // the parameter would dangle once this function returns.
    deps.cloner = [ssh = std::move(*callerSsh)](const ContextPtr& ctx, const std::string& url,
                                                const std::string& dir, const std::string& branch,
                                                const std::string& sshKey) {
      return CloneForCaller(ctx, url, dir, branch, sshKey, ssh);
    };
  } else {
    // The key parameter stays unnamed: even a code record that carries a key is cloned with the
    // user's own set-up.
    deps.cloner = [](const ContextPtr& ctx, const std::string& url, const std::string& dir,
                     const std::string& branch,
                     const std::string&) { return CloneRepository(ctx, url, dir, branch); };
  }
  return NewPreparationServiceWith(std::move(deps));
}

std::shared_ptr<PreparationService> NewPreparationServiceWith(PreparationDeps deps) {
  return std::make_shared<preparationService>(std::move(deps));
}

}  // namespace orvalo
