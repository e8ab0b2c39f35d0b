#include "service/updown/updown.h"

#include <fmt/format.h>

#include "base/output.h"
#include "client/http_client.h"
#include "client/transfer_progress.h"

namespace orvalo {
namespace {

// The presign path is relative: it is appended to the base address as it stands.
constexpr const char* kPresignPath = "wuq/v2/storage/presign";
// The storage place that receives a copy of every dataset and model package.
constexpr int64_t kCopyToStorage = 23;

class updownService : public UpDownService {
 public:
  updownService(const std::string& baseURL, Duration timeout)
      : httpClient_(NewHTTPClient(baseURL, timeout)) {}

  Result<std::string> DownLoad(const ContextPtr& ctx, const AuthData& authData,
                               const std::string& path, int64_t packageID) override {
    auto url = getDownLoadSignUrl(ctx, authData, packageID);
    if (!url) return Fail(Wrap("获取下载预签名URL失败", url.error()));
    httpClient_->SetHeader("Authorization", "Bearer " + authData.Token);
    auto file = httpClient_->DownloadFile(*url, path);
    if (!file) {
      Printf("Download task result failed:  {}", file.error().text());
      return Fail(file.error());
    }
    return file;
  }

  Result<PackageCreateResponse> Upload(const ContextPtr& ctx, const AuthData& authData,
                                       const UploadFileConfig& filesConfig,
                                       PackageCreateLoadInfo info,
                                       const std::string& uploadType) override {
    auto url = getUpoadPreSignUrl(ctx, authData, info, uploadType);
    if (!url) return Fail(url.error());
    // The record always has a JSON form (texts with invalid UTF-8 are replaced, not refused).
    std::string infoJSON = ToJsonText(info);
    httpClient_->SetHeader("Authorization", "Bearer " + authData.Token);
    // The progress line (on a terminal) says what is being uploaded.
    ScopedTransferLabel label(uploadType);
    auto reply = httpClient_->UploadFiles(
        *url, filesConfig.FilePrefix, {{"files", filesConfig.Files}}, {{"info", infoJSON}}, ctx);
    if (!reply) return Fail(Wrap("上传文件失败", reply.error()));
    auto decoded = DecodeJson<PackageCreateResponse>(*reply);
    if (!decoded) return Fail(Wrap("解析上传结果失败", decoded.error()));
    if (decoded->Code != "OK") {
      return Fail(fmt::format("上传失败：{}-{}", decoded->Code, decoded->Message));
    }
    return std::move(*decoded);
  }

 private:
  Result<std::string> getUpoadPreSignUrl(const ContextPtr& ctx, const AuthData& authData,
                                         const PackageCreateLoadInfo& info,
                                         const std::string& uploadType) {
    PresignedPackageCreateUpload req;
    req.UserID = authData.WuqUserInfo.Data.UserID;
    req.Info.Type = "createUpload";
    req.Info.Param.BucketID = info.BucketID;
    req.Info.Param.Name = info.Name;
    if (uploadType != "code") {  // code packages are not copied
      req.Info.Param.CopyTo = {kCopyToStorage};
      req.Info.Param.CopyPath = {uploadType + "/" + info.Name};
    }
    return getPreSignURL(ctx, authData, req);
  }

  Result<std::string> getDownLoadSignUrl(const ContextPtr& ctx, const AuthData& authData,
                                         int64_t packageID) {
    PresignedPackageCreateUpload req;
    req.UserID = authData.WuqUserInfo.Data.UserID;
    req.Info.Type = "batchDownload";
    req.Info.Param.PackageID = packageID;
    req.Info.Param.Zip = true;
    return getPreSignURL(ctx, authData, req);
  }

  Result<std::string> getPreSignURL(const ContextPtr&, const AuthData& authData,
                                    const PresignedPackageCreateUpload& req) {
    httpClient_->SetHeader("Authorization", "Bearer " + authData.Token);
    auto body = httpClient_->PostJSON(kPresignPath, ToJson(req));
    if (!body) return Fail(body.error());
    auto reply = DecodeJson<PresignedPackageCreateUploadResp>(*body);
    if (!reply) return Fail(reply.error());
    if (reply->Code != "OK") {
      return Fail(fmt::format("获取presign url失败:{}-{}", reply->Code, reply->Message));
    }
    if (reply->Data.PresignUrl.empty()) return Fail("获取presign url为空");
    return reply->Data.PresignUrl;
  }

  std::shared_ptr<HTTPClient> httpClient_;
};

}  // namespace

std::shared_ptr<UpDownService> NewUpDownService(const std::string& baseURL, Duration timeout) {
  return std::make_shared<updownService>(baseURL, timeout);
}

}  // namespace orvalo
