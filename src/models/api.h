// Records of the HTTP service's own API: the request bodies, the reply records and the
// reply envelope. Keys are written in declared order. Two spellings of the text member on
// purpose: the envelope Response and StopInferenceTaskResponse use "message", the other
// reply records "msg".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/job.h"
#include "models/record.h"
#include "models/reply.h"
#include "models/run_config.h"

namespace orvalo {

// ---- envelope ----

// The reply of the handlers without a record of their own, and of every failure.
struct Response {
  // The zero initialisers here and in the records below matter: without one, an int64_t member of
  // a default-initialised record would hold an indeterminate value.
  int64_t Code = 0;
  std::string Message;
  Json Data;  // null when there is none

  static constexpr const char* kName = "Response";
  // The field table of the record: each entry ties a member to its name and its key. A member
  // added to the struct but not here stays unknown to code that goes through fields(), and moving
  // an entry changes the order of the keys.
  static constexpr auto fields() {
    using C = Response;
    return std::make_tuple(Field(&C::Code, "Code", "code"),
                           Field(&C::Message, "Message", "message"),
                           Field(&C::Data, "Data", "data"));
  }
};

// ---- request records ----

// The body of the code upload.
struct UploadCodeRequest {
  // The underscore keeps the member's name apart from its type's, since C++ does not let a class
  // use RunConfig as a type and then redeclare it as a member. The field table leaves the
  // underscore out.
  RunConfig RunConfig_;

  static constexpr const char* kName = "UploadCodeRequest";
  static constexpr auto fields() {
    return std::make_tuple(Field(&UploadCodeRequest::RunConfig_, "RunConfig", "run_config"));
  }
};

// Innermost level of the image description: an ImageInfo holds ClusterImage entries, and each of
// those holds Card entries. They are declared from the inside out because each is a member of the
// next.
struct Card {
  std::string OriginImageID;
  std::string Card_;

  static constexpr const char* kName = "Card";
  static constexpr auto fields() {
    using C = Card;
    // Renaming Card_ in C++ does not touch the wire format; the strings here do.
    return std::make_tuple(Field(&C::OriginImageID, "OriginImageID", "originImageID"),
                           Field(&C::Card_, "Card", "card"));
  }
};

// Middle level of the image description. It has an originImageID of its own beside the one in each
// Card, and an imageID beside the one in ImageInfo, so code that reads these keys must know which
// level it is on.
struct ClusterImage {
  int64_t ImageID = 0;
  std::string ClusterID;
  std::string OriginImageType;
  std::string OriginImageID;
  std::string OriginImageName;
  std::vector<Card> Cards;

  static constexpr const char* kName = "ClusterImage";
  static constexpr auto fields() {
    using C = ClusterImage;
    // This record spells its key "clusterID", while RemoteSourceConfig uses "clusterId" for a
    // member of the same name. The two must not be aligned, or existing JSON no longer matches.
    return std::make_tuple(Field(&C::ImageID, "ImageID", "imageID"),
                           Field(&C::ClusterID, "ClusterID", "clusterID"),
                           Field(&C::OriginImageType, "OriginImageType", "originImageType"),
                           Field(&C::OriginImageID, "OriginImageID", "originImageID"),
                           Field(&C::OriginImageName, "OriginImageName", "originImageName"),
                           Field(&C::Cards, "Cards", "cards", kNullIfEmpty));
  }
};

// Outermost level of the image description and the type of the submission's "image" member. In
// JSON it nests as {"imageID": 7, "clusterImages": [{"imageID": 7, "cards": [{"card": "x"}]}]},
// with the other keys left out here.
struct ImageInfo {
  int64_t ImageID = 0;
  std::string Name;
  std::string CreateTime;
  std::vector<ClusterImage> ClusterImages;

  static constexpr const char* kName = "ImageInfo";
  static constexpr auto fields() {
    using C = ImageInfo;
    // ClusterImages carries kNullIfEmpty, as the other vector members in this header do; a new
    // list member should follow suit to be treated alike.
    return std::make_tuple(
        Field(&C::ImageID, "ImageID", "imageID"), Field(&C::Name, "Name", "name"),
        Field(&C::CreateTime, "CreateTime", "createTime"),
        Field(&C::ClusterImages, "ClusterImages", "clusterImages", kNullIfEmpty));
  }
};

// One resource line of a platform resource offer.
struct BaseResourceSpec {
  // Id and ResourceSpecId are separate numbers under separate keys, "id" and "resourceSpecId";
  // nothing in the record ties one to the other.
  int64_t Id = 0;
  int64_t ResourceSpecId = 0;
  std::string Type;
  std::string Name;
  // Each amount has its own unit text, so the bare numbers can't be compared: a total of 2 "TB" is
  // more than 512 "GB" available. Compare the units first.
  int64_t TotalValue = 0;
  std::string TotalUnit;
  int64_t AvailableValue = 0;
  std::string AvailableUnit;
  std::string UserId;
  DateTime CreateTime;
  DateTime UpdateTime;

  static constexpr const char* kName = "BaseResourceSpec";
  static constexpr auto fields() {
    using C = BaseResourceSpec;
    return std::make_tuple(
        Field(&C::Id, "Id", "id"), Field(&C::ResourceSpecId, "ResourceSpecId", "resourceSpecId"),
        Field(&C::Type, "Type", "type"), Field(&C::Name, "Name", "name"),
        Field(&C::TotalValue, "TotalValue", "totalValue"),
        Field(&C::TotalUnit, "TotalUnit", "totalUnit"),
        Field(&C::AvailableValue, "AvailableValue", "availableValue"),
        Field(&C::AvailableUnit, "AvailableUnit", "availableUnit"),
        Field(&C::UserId, "UserId", "userId"), Field(&C::CreateTime, "CreateTime", "createTime"),
        Field(&C::UpdateTime, "UpdateTime", "updateTime"));
  }
};

// A platform resource offer as the caller received it.
struct RemoteSourceConfig {
  int64_t Id = 0;
  std::string SourceKey;
  std::string Type;
  std::string Name;
  // The record does not check that AvailableCount stays within TotalCount; code that relies on it
  // has to test it.
  int64_t TotalCount = 0;
  int64_t AvailableCount = 0;
  // ChangeType and Status are plain integers without an enum, so the type accepts values that the
  // using code may not know.
  int64_t ChangeType = 0;
  int64_t Status = 0;
  std::string Region;
  std::string ClusterID;
  // An integer, so a fractional price can't be held here.
  int64_t CostPerUnit = 0;
  std::string CostType;
  std::string Tag;
  std::string UserId;
  DateTime CreateTime;
  DateTime UpdateTime;
  std::vector<BaseResourceSpec> BaseResourceSpecs;

  static constexpr const char* kName = "RemoteSourceConfig";
  static constexpr auto fields() {
    using C = RemoteSourceConfig;
    // Two spellings need care: ClusterID goes under "clusterId", and BaseResourceSpecs keeps its
    // capital B although the other keys of this record start in lower case.
    return std::make_tuple(
        Field(&C::Id, "Id", "id"), Field(&C::SourceKey, "SourceKey", "sourceKey"),
        Field(&C::Type, "Type", "type"), Field(&C::Name, "Name", "name"),
        Field(&C::TotalCount, "TotalCount", "totalCount"),
        Field(&C::AvailableCount, "AvailableCount", "availableCount"),
        Field(&C::ChangeType, "ChangeType", "changeType"), Field(&C::Status, "Status", "status"),
        Field(&C::Region, "Region", "region"), Field(&C::ClusterID, "ClusterID", "clusterId"),
        Field(&C::CostPerUnit, "CostPerUnit", "costPerUnit"),
        Field(&C::CostType, "CostType", "costType"), Field(&C::Tag, "Tag", "tag"),
        Field(&C::UserId, "UserId", "userId"), Field(&C::CreateTime, "CreateTime", "createTime"),
        Field(&C::UpdateTime, "UpdateTime", "updateTime"),
        Field(&C::BaseResourceSpecs, "BaseResourceSpecs", "BaseResourceSpecs", kNullIfEmpty));
  }
};

// The body of the synchronous and the asynchronous inference submission.
struct InferenceSubmitTaskRequest {
  std::string Version;
  std::string Description;
  // Model is present in every object, filled or not, while SubModel, of the same type, can be
  // missing as a whole. Test SubModel before dereferencing it.
  DataResourceConfig Model;
  std::optional<DataResourceConfig> SubModel;  // absent or null: no incremental model
  ImageInfo Image;
  CodeConfig CodeConfig_;
  // Not the same as Resource.Type: this one is "resource_type" at the top level, the other is
  // "type" inside "resource".
  std::string ResourceType;
  RemoteSourceConfig Resource;
  std::string Command;

  static constexpr const char* kName = "InferenceSubmitTaskRequest";
  static constexpr auto fields() {
    using C = InferenceSubmitTaskRequest;
    // Keys of several words use underscores at this level, but the image and resource records
    // nested inside use camel case. No entry is marked kRequired, so the table itself does not
    // demand any member.
    return std::make_tuple(
        Field(&C::Version, "Version", "version"),
        Field(&C::Description, "Description", "description"), Field(&C::Model, "Model", "model"),
        Field(&C::SubModel, "SubModel", "sub_model"), Field(&C::Image, "Image", "image"),
        Field(&C::CodeConfig_, "CodeConfig", "code_config"),
        Field(&C::ResourceType, "ResourceType", "resource_type"),
        Field(&C::Resource, "Resource", "resource"), Field(&C::Command, "Command", "command"));
  }
};

// The body of the status query of an inference task.
struct InferenceTaskStatusRequest {
  std::string LocalJobID;
  std::string JobSetID;

  static constexpr const char* kName = "InferenceTaskStatusRequest";
  static constexpr auto fields() {
    using C = InferenceTaskStatusRequest;
    // Both identifiers are marked kRequired, unlike the members of the submission body.
    return std::make_tuple(Field(&C::LocalJobID, "LocalJobID", "localJobID", kRequired),
                           Field(&C::JobSetID, "JobSetID", "jobSetID", kRequired));
  }
};

// The body of the stop of an inference task.
struct StopInferenceTaskRequest {
  // The same two keys as in InferenceTaskStatusRequest and InferenceResultInfo, so the
  // "resultInfo" object of a submission, such as {"localJobID": "a", "jobSetID": "b"}, has the
  // shape of this body.
  std::string LocalJobID;
  std::string JobSetID;

  static constexpr const char* kName = "StopInferenceTaskRequest";
  static constexpr auto fields() {
    using C = StopInferenceTaskRequest;
    return std::make_tuple(Field(&C::LocalJobID, "LocalJobID", "localJobID", kRequired),
                           Field(&C::JobSetID, "JobSetID", "jobSetID", kRequired));
  }
};

// The body of the status query of an asynchronous task.
struct InferenceAsyncTaskStatusRequest {
  // Shares the key "task_id" with InferenceAsyncSubmitRespData, so the identifier from the
  // asynchronous submit reply can be sent back under the same key.
  std::string TaskID;

  static constexpr const char* kName = "InferenceAsyncTaskStatusRequest";
  static constexpr auto fields() {
    return std::make_tuple(
        Field(&InferenceAsyncTaskStatusRequest::TaskID, "TaskID", "task_id", kRequired));
  }
};

// ---- reply records ----

struct InferenceResultInfo {
  // Both identifiers are kept because the status and stop requests each need the pair.
  std::string LocalJobID;
  std::string JobSetID;

  static constexpr const char* kName = "InferenceResultInfo";
  static constexpr auto fields() {
    using C = InferenceResultInfo;
    return std::make_tuple(Field(&C::LocalJobID, "LocalJobID", "localJobID"),
                           Field(&C::JobSetID, "JobSetID", "jobSetID"));
  }
};

// Puts what was sent beside what came back, so a caller can compare the request with the
// identifiers it led to.
struct InferenceSubmitTaskResponseData {
  SubtaskRequest TaskInfo;  // the job-set request exactly as it was sent
  InferenceResultInfo ResultInfo;

  static constexpr const char* kName = "InferenceSubmitTaskResponseData";
  static constexpr auto fields() {
    using C = InferenceSubmitTaskResponseData;
    return std::make_tuple(Field(&C::TaskInfo, "TaskInfo", "taskInfo"),
                           Field(&C::ResultInfo, "ResultInfo", "resultInfo"));
  }
};

// The reply of a synchronous submission; also the stored result of an asynchronous one.
using InferenceSubmitTaskResponse = NumberedReply<InferenceSubmitTaskResponseData, "InferenceSubmitTaskResponse">;

// Status is free text here, not an enum, so comparisons depend on exact spelling.
struct InferenceTaskStatusData {
  std::string Status;
  std::string URL;

  static constexpr const char* kName = "InferenceTaskStatusData";
  static constexpr auto fields() {
    using C = InferenceTaskStatusData;
    return std::make_tuple(Field(&C::Status, "Status", "status"), Field(&C::URL, "URL", "url"));
  }
};

using InferenceTaskStatusResponse = NumberedReply<InferenceTaskStatusData, "InferenceTaskStatusResponse">;

// Has no data member and so no "data" entry in its table, which is what sets it apart from
// Response.
struct StopInferenceTaskResponse {
  int64_t Code = 0;
  std::string Message;

  static constexpr const char* kName = "StopInferenceTaskResponse";
  static constexpr auto fields() {
    using C = StopInferenceTaskResponse;
    return std::make_tuple(Field(&C::Code, "Code", "code"),
                           Field(&C::Message, "Message", "message"));
  }
};

// Carries only the task's identifier; the job identifiers come later, through
// InferenceAsyncTaskStatusData.
struct InferenceAsyncSubmitRespData {
  std::string TaskID;

  static constexpr const char* kName = "InferenceAsyncSubmitRespData";
  static constexpr auto fields() {
    return std::make_tuple(Field(&InferenceAsyncSubmitRespData::TaskID, "TaskID", "task_id"));
  }
};

using InferenceAsyncSubmitResponse = NumberedReply<InferenceAsyncSubmitRespData, "InferenceAsyncSubmitResponse">;

// One record serves every stage of a task. TaskID and Status have no flag, while the four members
// that may have nothing to say yet are marked kOmitEmpty, so a client should not count on those
// keys.
struct InferenceAsyncTaskStatusData {
  std::string TaskID;
  std::string Status;
  std::string Progress;
  // The key is "job_set_id" here but "jobSetID" in InferenceResultInfo, so one reply can hold both
  // spellings.
  std::string JobSetID;
  std::string Error;
  // Holds the whole synchronous reply, with its own code and text, apart from the envelope around
  // this record. An unset optional means there is no result, which differs from a result whose
  // members are empty.
  std::optional<InferenceSubmitTaskResponse> Result;

  static constexpr const char* kName = "InferenceAsyncTaskStatusData";
  static constexpr auto fields() {
    using C = InferenceAsyncTaskStatusData;
    return std::make_tuple(Field(&C::TaskID, "TaskID", "task_id"),
                           Field(&C::Status, "Status", "status"),
                           Field(&C::Progress, "Progress", "progress", kOmitEmpty),
                           Field(&C::JobSetID, "JobSetID", "job_set_id", kOmitEmpty),
                           Field(&C::Error, "Error", "error", kOmitEmpty),
                           Field(&C::Result, "Result", "result", kOmitEmpty));
  }
};

using InferenceAsyncTaskStatusResponse = NumberedReply<InferenceAsyncTaskStatusData, "InferenceAsyncTaskStatusResponse">;

}  // namespace orvalo
