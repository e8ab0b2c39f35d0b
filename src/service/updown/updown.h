// Storage transfer: uploads a set of local files as a new package and downloads a package
// as one archive, each through a presigned address obtained from the storage service.
//
// Thread-safety: one service may be used by several tasks at once; it holds no changing
// state (the caller's token goes with each exchange).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "models/storage.h"
#include "models/workflow.h"

namespace orvalo {

class UpDownService {
 public:
  virtual ~UpDownService() = default;

  // Fetches package `packageID` as one archive into the directory `path`; returns the
  // written file's path. The token and the user id of `authData` are read.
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

// A service with its own HTTP client on `baseURL` with the given time-out.
std::shared_ptr<UpDownService> NewUpDownService(const std::string& baseURL, Duration timeout);

}  // namespace orvalo
