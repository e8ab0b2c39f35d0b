// Storage transfer: uploads a set of local files as a new package and downloads a package
// as one archive, each through a presigned address obtained from the storage service.
//
// Every exchange goes with the token of the command's session (platform_session.h); a
// refused token renews the login and repeats that one exchange. Failures keep their
// meaning (FailureOf): a taken package name is ExchangeFailure::kNameTaken, whether the
// presign or the upload said so.
//
// Thread-safety: one service may be used by several tasks at once; it holds no changing
// state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/reporter.h"
#include "models/storage.h"
#include "models/workflow.h"
#include "platform/platform_session.h"

namespace orvalo {

class UpDownService {
 public:
  virtual ~UpDownService() = default;

  // Fetches package `packageID` as one archive into the directory `path`; returns the
  // written file's path. The user id of `authData` is read.
  [[nodiscard]] virtual Result<std::string> DownLoad(const ContextPtr& ctx,
                                                     const AuthData& authData,
                                                     const std::string& path,
                                                     int64_t packageID) = 0;

  // Uploads `filesConfig.Files` as a new package described by `info`; `uploadType` is
  // "code", "dataset" or "model" (non-code packages are also copied to the shared store).
  // Returns the storage service's reply (owned by the caller).
  [[nodiscard]] virtual Result<PackageCreateResponse> Upload(const ContextPtr& ctx,
                                                             const AuthData& authData,
                                                             const UploadFileConfig& filesConfig,
                                                             PackageCreateLoadInfo info,
                                                             const std::string& uploadType) = 0;
};

// A service with its own HTTP client on `baseURL` with the given time-out, on `session`,
// reporting to `reporter`.
std::shared_ptr<UpDownService> NewUpDownService(
    const std::string& baseURL, Duration timeout, std::shared_ptr<PlatformSession> session,
    std::shared_ptr<Reporter> reporter = FullTerminalReporter());

}  // namespace orvalo
