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

// Which of the platform's exchanges a call is: what a failure of it means depends on it
// (a "not found" from the details exchange is an unknown job set, from the results
// exchange a result that does not exist yet).
enum class Family {
  kLogin,
  kClusters,
  kPresign,
  kUpload,
  kDownload,
  kBinding,
  kSubmit,
  kStop,
  kDetails,
  kResults,
  kLogs,
};

// Whether an exchange of `family` is abandoned once its caller's context ends: those of the
// preparation (presign, binding; uploads take the context their own way), so that a
// cancelled preparation stops at once. Every other exchange, once sent, is awaited (its
// time-out bounds it): above all a job set's submission, whose abandonment could leave a
// job set that nobody knows of, and so nobody stops.
constexpr bool AbandonedWithCaller(Family family) {
  return family == Family::kPresign || family == Family::kBinding;
}

// The request of a GET exchange: its query parameters.
using Query = std::map<std::string, std::string>;

// One exchange. A GET sends a Query; a POST sends the request record as JSON.
template <class Request, class Reply>
struct Exchange {
  Family family;
  Method method;
  std::string_view path;
};

namespace exchange {

inline constexpr std::string_view kJobsSubmitPath = "/wuq/v2/jobs/submit";
inline constexpr std::string_view kJobsDetailsPath = "/wuq/v2/jobs/details";

// The login: its path comes from the settings, see Login().
inline Exchange<Json, AuthResponse> Login(std::string_view path) {
  return {Family::kLogin, Method::kPost, path};
}

// The first page(s) of the cluster list ("pageNum", "pageSize").
inline constexpr Exchange<Query, ClusterInfoResponse> kClusterList{
    Family::kClusters, Method::kGet, "/qtx/v1/adapter/cluster/getClusterBaseInfo"};

// A presigned storage address for an upload or a download. The path is relative: it is
// appended to the base address as it stands.
inline constexpr Exchange<PresignedPackageCreateUpload, PresignedPackageCreateUploadResp> kPresign{
    Family::kPresign, Method::kPost, "wuq/v2/storage/presign"};

// The binding of an uploaded package as an application (code, dataset or model); the
// request is one of the binding request records, already in its JSON form.
inline constexpr Exchange<Json, BindingResponse> kBinding{Family::kBinding, Method::kPost,
                                                          "/apis/wuq/v2/app/submit"};

// A job set's submission, and the stop of an inference job (a submission of its own kind).
inline constexpr Exchange<SubtaskRequest, SubmitTaskResponse> kSubmitJobSet{
    Family::kSubmit, Method::kPost, kJobsSubmitPath};
inline constexpr Exchange<StopInferenceSubmitRequest, StopInferenceSubmitResponse> kStopJob{
    Family::kStop, Method::kPost, kJobsSubmitPath};

// A job set's details ("jobSetID", "localJobID"), read as a training or an inference job.
inline constexpr Exchange<Query, TaskDetailResponse> kJobSetDetails{Family::kDetails, Method::kGet,
                                                                    kJobsDetailsPath};
inline constexpr Exchange<Query, InferenceTaskDetailResponse> kInferenceDetails{
    Family::kDetails, Method::kGet, kJobsDetailsPath};

// The result package of a job set.
inline constexpr Exchange<TaskQueryRequest, TaskResultDetailResponse> kJobSetResults{
    Family::kResults, Method::kPost, "/wuq/v2/jobs/results"};

// The whole training log of a job ("jobSetID", "localJobID").
inline constexpr Exchange<Query, TaskLogResponse> kJobLogs{Family::kLogs, Method::kGet,
                                                           "/wuq/v2/jobs/logs"};

}  // namespace exchange
}  // namespace orvalo
