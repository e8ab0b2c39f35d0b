// Records of the platform's inference exchanges: the job-details reply of an inference
// instance and the stop request and its reply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/job.h"
#include "models/record.h"
#include "models/reply.h"

namespace orvalo {

// An inference instance; the platform writes its keys with a capital first letter.
struct InferenceInstance {
  std::string InstanceName;
  std::string InstanceId;
  std::string ModelName;
  std::string ModelType;
  std::string InferCard;
  std::string InferUrl;
  std::string ClusterName;
  std::string ClusterType;
  std::string Status;
  std::string CreatedTime;

  static constexpr const char* kName = "InferenceInstance";
  static constexpr auto fields() {
    using C = InferenceInstance;
    return std::make_tuple(
        Field(&C::InstanceName, "InstanceName", "InstanceName"),
        Field(&C::InstanceId, "InstanceId", "InstanceId"),
        Field(&C::ModelName, "ModelName", "ModelName"),
        Field(&C::ModelType, "ModelType", "ModelType"),
        Field(&C::InferCard, "InferCard", "InferCard"), Field(&C::InferUrl, "InferUrl", "InferUrl"),
        Field(&C::ClusterName, "ClusterName", "ClusterName"),
        Field(&C::ClusterType, "ClusterType", "ClusterType"), Field(&C::Status, "Status", "Status"),
        Field(&C::CreatedTime, "CreatedTime", "CreatedTime"));
  }
};

struct InferenceTaskDetailData {
  std::string Type;
  InferenceInstance Instance;

  static constexpr const char* kName = "InferenceTaskDetailData";
  static constexpr auto fields() {
    using C = InferenceTaskDetailData;
    return std::make_tuple(Field(&C::Type, "Type", "type"),
                           Field(&C::Instance, "Instance", "instance"));
  }
};

// The reply of GET /wuq/v2/jobs/details for an inference job; Code "OK" on success.
using InferenceTaskDetailResponse = PlatformReply<InferenceTaskDetailData, "InferenceTaskDetailResponse">;

// The stop request: one job {"localJobID", "type": "StopInference", "jobSetID"}.
struct StopInferenceSubmitRequest {
  int64_t UserID = 0;
  JobSetInfo JobSetInfo_;

  static constexpr const char* kName = "StopInferenceSubmitRequest";
  static constexpr auto fields() {
    using C = StopInferenceSubmitRequest;
    return std::make_tuple(Field(&C::UserID, "UserID", "userID"),
                           Field(&C::JobSetInfo_, "JobSetInfo", "jobSetInfo"));
  }
};

struct FilesUploadScheme {
  std::vector<Json> LocalFileUploadSchemes;

  static constexpr const char* kName = "FilesUploadScheme";
  static constexpr auto fields() {
    return std::make_tuple(Field(&FilesUploadScheme::LocalFileUploadSchemes,
                                 "LocalFileUploadSchemes", "localFileUploadSchemes", kNullIfEmpty));
  }
};

struct StopInferenceSubmitData {
  std::string JobSetID;
  FilesUploadScheme FilesUploadScheme_;
  std::string Message;

  static constexpr const char* kName = "StopInferenceSubmitData";
  static constexpr auto fields() {
    using C = StopInferenceSubmitData;
    return std::make_tuple(Field(&C::JobSetID, "JobSetID", "jobSetID"),
                           Field(&C::FilesUploadScheme_, "FilesUploadScheme", "filesUploadScheme"),
                           Field(&C::Message, "Message", "message"));
  }
};

// The reply of the stop (POST /wuq/v2/jobs/submit); Code "OK" on success.
using StopInferenceSubmitResponse = PlatformReply<StopInferenceSubmitData, "StopInferenceSubmitResponse">;

}  // namespace orvalo
