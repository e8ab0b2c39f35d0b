// The catalogue of the platform's exchanges: for each, the method, the path under the
// platform's base address, and the records of its request and its reply. Every service
// reaches the platform through these (see platform_api.h); no path is written elsewhere.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "models/api_inference.h"
#include "models/auth.h"
#include "models/binding.h"
#include "models/job.h"
#include "models/record.h"
#include "models/storage.h"
#include "models/workflow.h"

namespace orvalo {

enum class Method { kGet, kPost };

// The request of a GET exchange: its query parameters.
using Query = std::map<std::string, std::string>;

// One exchange. A GET sends a Query; a POST sends the request record as JSON.
template <class Request, class Reply>
struct Exchange {
  Method method;
  std::string_view path;
};

namespace exchange {

inline constexpr std::string_view kJobsSubmitPath = "/wuq/v2/jobs/submit";
inline constexpr std::string_view kJobsDetailsPath = "/wuq/v2/jobs/details";

// The login: its path comes from the settings, see Login().
inline Exchange<Json, AuthResponse> Login(std::string_view path) { return {Method::kPost, path}; }

// The first page(s) of the cluster list ("pageNum", "pageSize").
inline constexpr Exchange<Query, ClusterInfoResponse> kClusterList{
    Method::kGet, "/qtx/v1/adapter/cluster/getClusterBaseInfo"};

// A presigned storage address for an upload or a download. The path is relative: it is
// appended to the base address as it stands.
inline constexpr Exchange<PresignedPackageCreateUpload, PresignedPackageCreateUploadResp>
    kPresign{Method::kPost, "wuq/v2/storage/presign"};

// The binding of an uploaded package as an application (code, dataset or model); the
// request is one of the binding request records, already in its JSON form.
inline constexpr Exchange<Json, BindingResponse> kBinding{Method::kPost,
                                                          "/apis/wuq/v2/app/submit"};

// A job set's submission, and the stop of an inference job (a submission of its own kind).
inline constexpr Exchange<SubtaskRequest, SubmitTaskResponse> kSubmitJobSet{Method::kPost,
                                                                           kJobsSubmitPath};
inline constexpr Exchange<StopInferenceSubmitRequest, StopInferenceSubmitResponse> kStopJob{
    Method::kPost, kJobsSubmitPath};

// A job set's details ("jobSetID", "localJobID"), read as a training or an inference job.
inline constexpr Exchange<Query, TaskDetailResponse> kJobSetDetails{Method::kGet,
                                                                    kJobsDetailsPath};
inline constexpr Exchange<Query, InferenceTaskDetailResponse> kInferenceDetails{
    Method::kGet, kJobsDetailsPath};

// The result package of a job set.
inline constexpr Exchange<TaskQueryRequest, TaskResultDetailResponse> kJobSetResults{
    Method::kPost, "/wuq/v2/jobs/results"};

// The whole training log of a job ("jobSetID", "localJobID").
inline constexpr Exchange<Query, TaskLogResponse> kJobLogs{Method::kGet, "/wuq/v2/jobs/logs"};

}  // namespace exchange
}  // namespace orvalo
