#include "service/preparation/binding.h"

#include "base/output.h"
#include "service/preparation/unique_id.h"

namespace orvalo {
namespace {

constexpr int64_t kAppInstanceID = 2;
// The storage place every model package is copied to.
constexpr int64_t kModelCopyPlace = 23;

std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string generateAppInstanceName(const std::string& name) {
  return name + "-" + GenerateUniqueID();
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
    if (o.Path == wanted) return o.ObjectID;
  }
  return Fail("未找到启动命令文件: " + config.Command);
}

Result<int64_t> getBindingID(const std::string& response) {
  auto reply = DecodeJson<BindingResponse>(response);
  if (!reply) return Fail(Wrap("解析绑定结果失败", reply.error()));
  auto result = DecodeJson<BindingResult>(reply->Message);
  if (!result) return Fail(Wrap("解析绑定结果失败", result.error()));
  if (result->BindingID > 0) return result->BindingID;
  return Fail("绑定资源失败: " + reply->Message);
}

CodeBindRequest BuildCodeBindRequest(const AuthData& authData, const RunConfig& config,
                                     const PackageCreateResponse& uploadResult,
                                     const std::string& appName, int64_t bootstrapObjectID,
                                     const std::string& clusterID) {
  CodeAppInfo app;
  app.Type = "sceneAPI";
  app.Name = appName;
  app.Description = "代码绑定";
  app.Info.Type = "binding";
  app.Info.LocalPath = "/";
  app.Info.ObjectIDs = getObjectIDS(uploadResult);
  CodeBindingInfo& b = app.Info.BindingInfo;
  b.Type = "code";
  b.Name = appName;
  b.Description = "代码绑定";
  b.ImageID = config.Image;
  b.BootstrapObjectID = bootstrapObjectID;
  b.PackageID = uploadResult.Data.Package_.PackageID;
  b.ClusterID = clusterID;

  CodeBindRequest req;
  req.UserID = authData.WuqUserInfo.Data.UserID;
  req.AppInstanceID = kAppInstanceID;
  req.AppSetInfo.Apps.push_back(std::move(app));
  return req;
}

DatasetBindRequest BuildDatasetBindRequest(const AuthData& authData,
                                           const PackageCreateResponse& uploadResult,
                                           const std::string& appName) {
  DatasetAppInfo app;
  app.Type = "sceneAPI";
  app.Name = appName;
  app.Description = "数据集绑定";
  app.Info.Type = "binding";
  app.Info.LocalPath = "/";
  app.Info.ObjectIDs = getObjectIDS(uploadResult);
  DatasetBindingInfo& b = app.Info.BindingInfo;
  b.Type = "dataset";
  b.Name = appName;
  b.Description = "数据集绑定";
  b.Category = "image";
  b.PackageID = uploadResult.Data.Package_.PackageID;
  // The cluster is not named for datasets: the list goes out empty.

  DatasetBindRequest req;
  req.UserID = authData.WuqUserInfo.Data.UserID;
  req.AppInstanceID = kAppInstanceID;
  req.AppSetInfo.Apps.push_back(std::move(app));
  return req;
}

ModelBindRequest BuildModelBindRequest(const AuthData& authData,
                                       const PackageCreateResponse& uploadResult,
                                       const std::string& appName, const std::string& clusterID) {
  ModelAppInfo app;
  app.Type = "sceneAPI";
  app.Name = appName;
  app.Description = "模型绑定";
  app.Info.Type = "binding";
  app.Info.LocalPath = "/";
  app.Info.ObjectIDs = getObjectIDS(uploadResult);
  app.Info.CopiedTo = {kModelCopyPlace};
  app.Info.CopiedToFullRoots = uploadResult.Data.CopyToFullPaths;
  ModelBindingInfo& b = app.Info.BindingInfo;
  b.Type = "model";
  b.Name = appName;
  b.Description = "模型绑定";
  b.Category = "";
  b.ModelType = "image_classification";
  b.Env = "pytorch";
  b.PackageID = uploadResult.Data.Package_.PackageID;
  b.ClusterIDs = {clusterID};

  ModelBindRequest req;
  req.UserID = authData.WuqUserInfo.Data.UserID;
  req.AppInstanceID = kAppInstanceID;
  req.AppSetInfo.Apps.push_back(std::move(app));
  return req;
}

Result<std::string> SubmitBinding(PlatformAPI& platform, const AuthData& authData,
                                  const Json& request, std::string_view label) {
  const auto& ex = exchange::kBinding;
  auto body = platform.Send(authData.Token, ex.method, ex.path, Query{}, &request);
  Printf("{} {}", label, body ? *body : std::string());
  return body;
}

}  // namespace orvalo
