/*
 * Turns the reply of a finished package upload into a binding on the platform and reads back the
 * binding's id. The three Build functions share one path: SceneApp fills the parts common to all
 * kinds from the upload reply, the builder adds its kind's own fields, and OneAppRequest wraps the
 * application with the user's id. SubmitBinding then sends a request, given as JSON, and passes a
 * successful body to getBindingID. The functions hold no shared state. For code, the start
 * command's object id is an input of the builder, so it has to be known first.
 */
#include "service/preparation/binding.h"

#include "service/preparation/unique_id.h"

namespace orvalo {
namespace {

constexpr int64_t kAppInstanceID = 2;
// The storage place every model package is copied to.
constexpr int64_t kModelCopyPlace = 23;

std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  // Text that is empty or all blanks ends here; going on would call substr with npos, which
  // throws.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  // For "  a b " b is 2 and e is 4, so three characters are kept: "a b". Inner blanks stay, and so
  // do tabs and line ends.
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string generateAppInstanceName(const std::string& name, Reporter& reporter) {
  return name + "-" + GenerateUniqueID(reporter);
}

std::vector<int64_t> getObjectIDS(const PackageCreateResponse& uploadResult) {
  std::vector<int64_t> ids;
  ids.reserve(uploadResult.Data.Objects.size());
  for (const FileObject& o : uploadResult.Data.Objects) ids.push_back(o.ObjectID);
  return ids;
}

Result<int64_t> getStartCommandObjectID(const RunConfig& config,
                                        const PackageCreateResponse& uploadResult) {
  const std::string wanted = TrimBlanks(config.Command);
  for (const FileObject& o : uploadResult.Data.Objects) {
    // The whole command is compared, arguments included: " run.sh " finds "run.sh", but "./run.sh"
    // or "run.sh -v" does not.
    if (o.Path == wanted) return o.ObjectID;
  }
  return Fail("未找到启动命令文件: " + config.Command);
}

Result<int64_t> getBindingID(const std::string& response) {
  auto reply = DecodeJson<BindingResponse>(response);
  if (!reply) return Fail(Wrap("解析绑定结果失败", reply.error()));
  // The message is a string that itself contains JSON, hence the second decoding:
  // {"message":"{\"bindingID\":17}"} yields 17.
  auto result = DecodeJson<BindingResult>(reply->Message);
  if (!result) return Fail(Wrap("解析绑定结果失败", result.error()));
  if (result->BindingID > 0) return result->BindingID;
  return Fail("绑定资源失败: " + reply->Message);
}

namespace {

// One application of kind `kind` ("code", "dataset", "model") over the uploaded package:
// the parts every binding shares.
template <class App>
App SceneApp(const PackageCreateResponse& uploadResult, const std::string& appName,
             const char* kind, const char* description) {
  App app;
  app.Type = "sceneAPI";
  app.Name = appName;
  app.Description = description;
  app.Info.Type = "binding";
  app.Info.LocalPath = "/";
  app.Info.ObjectIDs = getObjectIDS(uploadResult);
  // Each App has its own binding type, so this must be a reference: a copy would lose the fields
  // set below.
  auto& b = app.Info.BindingInfo;
  b.Type = kind;
  b.Name = appName;
  b.Description = description;
  b.PackageID = uploadResult.Data.Package_.PackageID;
  return app;
}

// The request binding the one application `app` for the logged-in user.
template <class Request, class App>
Request OneAppRequest(const AuthData& authData, App app) {
  Request req;
  req.UserID = authData.WuqUserInfo.Data.UserID;
  req.AppInstanceID = kAppInstanceID;
  req.AppSetInfo.Apps.push_back(std::move(app));
  return req;
}

}  // namespace

CodeBindRequest BuildCodeBindRequest(const AuthData& authData, const RunConfig& config,
                                     const PackageCreateResponse& uploadResult,
                                     const std::string& appName, int64_t bootstrapObjectID,
                                     const std::string& clusterID) {
  auto app = SceneApp<CodeAppInfo>(uploadResult, appName, "code", "代码绑定");
  CodeBindingInfo& b = app.Info.BindingInfo;
  b.ImageID = config.Image;
  b.BootstrapObjectID = bootstrapObjectID;
  b.ClusterID = clusterID;
  return OneAppRequest<CodeBindRequest>(authData, std::move(app));
}

DatasetBindRequest BuildDatasetBindRequest(const AuthData& authData,
                                           const PackageCreateResponse& uploadResult,
                                           const std::string& appName) {
  auto app = SceneApp<DatasetAppInfo>(uploadResult, appName, "dataset", "数据集绑定");
  app.Info.BindingInfo.Category = "image";
  // The cluster is not named for datasets: the list goes out empty.
  return OneAppRequest<DatasetBindRequest>(authData, std::move(app));
}

ModelBindRequest BuildModelBindRequest(const AuthData& authData,
                                       const PackageCreateResponse& uploadResult,
                                       const std::string& appName, const std::string& clusterID) {
  auto app = SceneApp<ModelAppInfo>(uploadResult, appName, "model", "模型绑定");
  app.Info.CopiedTo = {kModelCopyPlace};
  app.Info.CopiedToFullRoots = uploadResult.Data.CopyToFullPaths;
  ModelBindingInfo& b = app.Info.BindingInfo;
  b.Category = "";
  b.ModelType = "image_classification";
  b.Env = "pytorch";
  // Always a list of one element, even when clusterID is empty.
  b.ClusterIDs = {clusterID};
  return OneAppRequest<ModelBindRequest>(authData, std::move(app));
}

Result<int64_t> SubmitBinding(const PlatformChannel& platform, const ContextPtr& ctx,
                              const Json& request, std::string_view label,
                              const std::string& failure, Reporter& reporter) {
  auto replied = Call(platform, ctx, exchange::kBinding, request);
  reporter.Linef(ReportLevel::kDetail, "{} {}", label,
                 replied ? replied->body : ReplyBodyOf(replied.error()));
  if (replied) return getBindingID(replied->body);
  const Error& e = replied.error();
  // A taken name skips both special cases, so its error keeps the caller's `failure` text in
  // front.
  if (FailureOf(e) != ExchangeFailure::kNameTaken) {
    if (e.find<UnreadableReply>()) return Fail(Wrap("解析绑定结果失败", e));
    if (const auto* refusal = e.find<PlatformRefusal>()) {
      // Same prefix as getBindingID uses for an id of 0 or below, so a refusal by the platform
      // reads alike in both cases.
      return Fail(Error::Wrapped("绑定资源失败: " + refusal->Message, e));
    }
  }
  return Fail(Wrap(failure, e));
}

}  // namespace orvalo
