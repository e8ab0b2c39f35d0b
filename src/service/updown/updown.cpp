/*
 * Moves packages to and from storage in two steps: the platform is asked for a presigned URL, then
 * the file transfer runs against that URL over the same channel. Both directions fill the same
 * request record and differ in its type and parameters, so one helper sends it and checks the
 * answer. An upload has a third step, in which the reply body is decoded into the created
 * package's record.
 */
#include "service/updown/updown.h"

#include <fmt/format.h>

#include "client/transfer_progress.h"
#include "platform/platform_api.h"

namespace orvalo {
namespace {

// The storage place that receives a copy of every dataset and model package.
constexpr int64_t kCopyToStorage = 23;

class updownService : public UpDownService {
 public:
  // platform_ is declared before reporter_ and so is initialised first. Swapping the two members
  // would hand NewPlatformAPI an already moved-from reporter.
  updownService(const std::string& baseURL, Duration timeout,
                std::shared_ptr<PlatformSession> session, std::shared_ptr<Reporter> reporter)
      : platform_{NewPlatformAPI(baseURL, timeout, reporter), std::move(session)},
        reporter_(std::move(reporter)) {}

  // Only a failed transfer is reported here; a failure to get the URL is just returned with its
  // context added. On success the caller receives the path given by Download, which the task
  // service unpacks and deletes.
  Result<std::string> DownLoad(const ContextPtr& ctx, const AuthData& authData,
                               const std::string& path, int64_t packageID) override {
    auto url = getDownLoadSignUrl(ctx, authData, packageID);
    if (!url) return Fail(Wrap("获取下载预签名URL失败", url.error()));
    auto file = orvalo::Download(platform_, ctx, *url, path);
    if (!file) {
      reporter_->Linef(ReportLevel::kError, "Download task result failed:  {}",
                       file.error().text());
      return Fail(file.error());
    }
    return file;
  }

  // `info` is used twice, for the bucket and name in the URL request and as the "info" form field
  // sent with the files, so both describe the same package.
  Result<PackageCreateResponse> Upload(const ContextPtr& ctx, const AuthData& authData,
                                       const UploadFileConfig& filesConfig,
                                       PackageCreateLoadInfo info,
                                       const std::string& uploadType) override {
    auto url = getUpoadPreSignUrl(ctx, authData, info, uploadType);
    if (!url) return Fail(url.error());
    // The record always has a JSON form (texts with invalid UTF-8 are replaced, not refused).
    std::string infoJSON = ToJsonText(info);
    // The progress line (on a terminal) says what is being uploaded.
    ScopedTransferLabel label(uploadType);
    auto reply = orvalo::Upload(platform_, ctx, *url, filesConfig.FilePrefix, filesConfig.Files,
                                {{"info", infoJSON}});
    if (!reply) return Fail(Wrap("上传文件失败", reply.error()));
    // A completed transfer is not yet a created package: the body can still hold a refusal. That
    // case is told apart from an undecodable body so that its code and message reach the user.
    auto decoded = ReadReply<PackageCreateResponse>(*reply, Family::kUpload);
    if (!decoded) {
      if (const auto* refusal = decoded.error().find<PlatformRefusal>()) {
        return Fail(Error::Wrapped(fmt::format("上传失败：{}-{}", refusal->Code, refusal->Message),
                                   decoded.error()));
      }
      return Fail(Wrap("解析上传结果失败", decoded.error()));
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
    // For uploadType "model" and name "m1" the request carries CopyTo {23} and CopyPath
    // {"model/m1"}, one path for the one storage place. For "code" both keep their defaults.
    if (uploadType != "code") {  // code packages are not copied
      req.Info.Param.CopyTo = {kCopyToStorage};
      req.Info.Param.CopyPath = {uploadType + "/" + info.Name};
    }
    return getPreSignURL(ctx, authData, req);
  }

  // Identifies the package by ID alone, without bucket or name, and asks for it zipped, so that
  // one file arrives however many the package holds.
  Result<std::string> getDownLoadSignUrl(const ContextPtr& ctx, const AuthData& authData,
                                         int64_t packageID) {
    PresignedPackageCreateUpload req;
    req.UserID = authData.WuqUserInfo.Data.UserID;
    req.Info.Type = "batchDownload";
    req.Info.Param.PackageID = packageID;
    req.Info.Param.Zip = true;
    return getPreSignURL(ctx, authData, req);
  }

  // The user ID must already be in `req`, as the AuthData parameter is unused.
  Result<std::string> getPreSignURL(const ContextPtr& ctx, const AuthData&,
                                    const PresignedPackageCreateUpload& req) {
    auto replied = Call(platform_, ctx, exchange::kPresign, req);
    if (!replied) {
      if (const auto* refusal = replied.error().find<PlatformRefusal>()) {
        // The refusal stays the cause: a taken name is told apart by its meaning.
        return Fail(Error::Wrapped(
            fmt::format("获取presign url失败:{}-{}", refusal->Code, refusal->Message),
            replied.error()));
      }
      return Fail(replied.error());
    }
    const std::string& address = replied->reply.Data.PresignUrl;
    // An accepted request may still lack a URL. Failing here keeps both callers from starting a
    // transfer to an empty address.
    if (address.empty()) return Fail("获取presign url为空");
    return address;
  }

  PlatformChannel platform_;
  std::shared_ptr<Reporter> reporter_;
};

}  // namespace

// `timeout` applies to the URL request and the transfer alike, as both use the one channel, so it
// must be long enough for the largest file.
std::shared_ptr<UpDownService> NewUpDownService(const std::string& baseURL, Duration timeout,
                                                std::shared_ptr<PlatformSession> session,
                                                std::shared_ptr<Reporter> reporter) {
  return std::make_shared<updownService>(baseURL, timeout, std::move(session), std::move(reporter));
}

}  // namespace orvalo
