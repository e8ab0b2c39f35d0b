// The pieces of a binding shared by code, dataset and model preparation: names, the object
// ids of an upload, the start-command lookup, the request builders, the binding exchange
// and the reading of its reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/reporter.h"
#include "models/binding.h"
#include "models/run_config.h"
#include "models/storage.h"
#include "models/workflow.h"
#include "platform/platform_session.h"

namespace orvalo {

// `name` + "-" + a fresh unique id (GenerateUniqueID, which reports to `reporter`).
[[nodiscard]] std::string generateAppInstanceName(const std::string& name,
                                                  Reporter& reporter = *FullTerminalReporter());

// The objectID of every object of the upload reply, in the reply's order.
[[nodiscard]] std::vector<int64_t> getObjectIDS(const PackageCreateResponse& uploadResult);

// The objectID of the first uploaded object whose path equals the run's command with blanks
// (" " only) trimmed from both ends. Failure: "未找到启动命令文件: %s" with the untrimmed
// command.
[[nodiscard]] Result<int64_t> getStartCommandObjectID(const RunConfig& config,
                                                      const PackageCreateResponse& uploadResult);

// Reads a binding reply: the body's "message" holds JSON whose "bindingID" must be above 0.
// Failures: "解析绑定结果失败: %w" (body or message not the expected JSON, the message
// empty) and "绑定资源失败: %s" with the message text (id 0 or below).
[[nodiscard]] Result<int64_t> getBindingID(const std::string& response);

// Binding requests as the platform expects them (one application each).
[[nodiscard]] CodeBindRequest BuildCodeBindRequest(
    const AuthData& authData, const RunConfig& config, const PackageCreateResponse& uploadResult,
    const std::string& appName, int64_t bootstrapObjectID, const std::string& clusterID);
[[nodiscard]] DatasetBindRequest BuildDatasetBindRequest(const AuthData& authData,
                                                         const PackageCreateResponse& uploadResult,
                                                         const std::string& appName);
[[nodiscard]] ModelBindRequest BuildModelBindRequest(const AuthData& authData,
                                                     const PackageCreateResponse& uploadResult,
                                                     const std::string& appName,
                                                     const std::string& clusterID);

// The binding exchange: posts `request` and reports "<label> <reply body>" (with an empty
// body when the exchange failed) as a detail line. Returns the binding id. Failures: the exchange's
// error (and a taken name) as "<failure>: <error>"; a reply that cannot be read as
// "解析绑定结果失败: %w"; a binding id of 0 or below as "绑定资源失败: %s" with the reply's
// message (see getBindingID).
[[nodiscard]] Result<int64_t> SubmitBinding(const PlatformChannel& platform, const ContextPtr& ctx,
                                            const Json& request, std::string_view label,
                                            const std::string& failure, Reporter& reporter);

}  // namespace orvalo
