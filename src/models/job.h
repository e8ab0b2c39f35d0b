// Records of the platform's job service: the job-set submission request and its reply, and
// the result-detail query and its reply.
//
// Optional members of a job (files, resources) are std::optional, so an absent member is
// left out of the JSON while a present one is always written, even with zero binding ids.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/record.h"
#include "models/reply.h"
#include "models/run_config.h"
#include "models/storage.h"

namespace orvalo {

// Serves the dataset, the model and the sub-model of a job alike; which one is meant follows from
// the member of JobFiles that holds it, not from this record.
struct FileBinding {
  std::string Type;
  int64_t BindingID = 0;

  static constexpr const char* kName = "FileBinding";
  static constexpr auto fields() {
    using C = FileBinding;
    return std::make_tuple(Field(&C::Type, "Type", "type"),
                           Field(&C::BindingID, "BindingID", "bindingID"));
  }
};

// Differs from FileBinding in its key: the id goes out as imageID, not bindingID, so the two types
// cannot replace each other although both hold a text and a number.
struct ImageBinding {
  std::string Type;
  int64_t ImageID = 0;

  static constexpr const char* kName = "ImageBinding";
  static constexpr auto fields() {
    using C = ImageBinding;
    return std::make_tuple(Field(&C::Type, "Type", "type"),
                           Field(&C::ImageID, "ImageID", "imageID"));
  }
};

// The bound files of a job; all four members are always written.
struct JobFiles {
  // The four members are plain values, not optionals. Once a job has files, one that was never
  // filled still goes out, for example model as {"type":"","bindingID":0}.
  FileBinding Dataset;
  FileBinding Model;
  ImageBinding Image;
  FileBinding SubModel;

  static constexpr const char* kName = "JobFiles";
  static constexpr auto fields() {
    using C = JobFiles;
    // The key sub_model is spelled with an underscore, unlike the camelCase keys around it.
    // Bringing it into line would change the JSON.
    return std::make_tuple(Field(&C::Dataset, "Dataset", "dataset"),
                           Field(&C::Model, "Model", "model"), Field(&C::Image, "Image", "image"),
                           Field(&C::SubModel, "SubModel", "sub_model"));
  }
};

// Environment and parameters of a job's run; an absent map is written as null, a given
// empty one as {}.
struct Runtime {
  // The optional keeps "not given" apart from "given but empty", which a bare map could not do.
  // std::map holds its entries sorted by unique key, so the order of insertion is lost and a
  // second value assigned to a key replaces the first.
  std::optional<std::map<std::string, std::string>> Envs;
  std::optional<std::map<std::string, std::string>> Params;

  static constexpr const char* kName = "Runtime";
  static constexpr auto fields() {
    using C = Runtime;
    // Neither field has a flag: that is what makes an absent map null. With kOmitEmpty the key
    // would be left out instead, as happens to the files of a Job.
    return std::make_tuple(Field(&C::Envs, "Envs", "envs"),
                           Field(&C::Params, "Params", "params"));
  }
};

// Has the same members and keys as FileBinding but is a type of its own, so the compiler rejects a
// file binding where a cluster's code is expected.
struct CodeInfo {
  std::string Type;
  int64_t BindingID = 0;

  static constexpr const char* kName = "CodeInfo";
  static constexpr auto fields() {
    using C = CodeInfo;
    return std::make_tuple(Field(&C::Type, "Type", "type"),
                           Field(&C::BindingID, "BindingID", "bindingID"));
  }
};

struct Cluster {
  std::string ClusterID;
  // The trailing underscore keeps the member from hiding the type of the same name, since C++ does
  // not allow a name to change its meaning within a class. The names given to Field drop the
  // underscore; other members below follow the same pattern.
  Runtime Runtime_;
  CodeInfo Code;
  std::optional<std::vector<ResourcesItem>> Resources;  // null when absent, [] when given empty

  static constexpr const char* kName = "Cluster";
  static constexpr auto fields() {
    using C = Cluster;
    return std::make_tuple(Field(&C::ClusterID, "ClusterID", "clusterID"),
                           Field(&C::Runtime_, "Runtime", "runtime"),
                           Field(&C::Code, "Code", "code"),
                           Field(&C::Resources, "Resources", "resources"));
  }
};

// Used in both directions: as an optional member of a submitted Job and by value in the
// JobSubmitInfoDetail of the result reply. A changed key or flag therefore affects both exchanges.
struct JobResources {
  std::string ScheduleStrategy;
  std::vector<Cluster> Clusters;

  static constexpr const char* kName = "JobResources";
  static constexpr auto fields() {
    using C = JobResources;
    // An empty Clusters list becomes null, whereas the Resources inside a cluster become [] when
    // given empty. The difference comes from kNullIfEmpty here and the optional there.
    return std::make_tuple(Field(&C::ScheduleStrategy, "ScheduleStrategy", "scheduleStrategy"),
                           Field(&C::Clusters, "Clusters", "clusters", kNullIfEmpty));
  }
};

// Keys of the data-return job's parameters begin with a capital letter on the wire.
struct InputParams {
  std::string PackageName;
  std::string ClusterID;
  std::string Output;

  static constexpr const char* kName = "InputParams";
  static constexpr auto fields() {
    using C = InputParams;
    // Cluster writes its id under clusterID, this record under ClusterID. A field line copied from
    // another record would bring the wrong spelling with it.
    return std::make_tuple(Field(&C::PackageName, "PackageName", "PackageName"),
                           Field(&C::ClusterID, "ClusterID", "ClusterID"),
                           Field(&C::Output, "Output", "Output"));
  }
};

struct TargetJob {
  std::string TargetJobID;
  InputParams InputParams_;

  static constexpr const char* kName = "TargetJob";
  static constexpr auto fields() {
    using C = TargetJob;
    return std::make_tuple(Field(&C::TargetJobID, "TargetJobID", "targetJobID"),
                           Field(&C::InputParams_, "InputParams", "inputParams"));
  }
};

// One job of a job set.
struct Job {
  std::string LocalJobID;
  std::string Name;
  std::string Description;
  std::string Type;
  std::string JobSetID;
  // Files and JobResources_ are optionals because their records have no empty state of their own:
  // a JobFiles full of zero ids is still a present value and is written. To leave the key out,
  // leave the optional unset.
  std::optional<JobFiles> Files;
  std::optional<JobResources> JobResources_;
  std::vector<TargetJob> TargetJob_;
  bool OnlyCreate = false;

  static constexpr const char* kName = "Job";
  static constexpr auto fields() {
    using C = Job;
    // LocalJobID and Type carry no flag and are written even when empty. An empty Name,
    // Description or JobSetID drops its key, and an empty TargetJob_ list is left out rather than
    // written as null, unlike the lists flagged kNullIfEmpty.
    return std::make_tuple(Field(&C::LocalJobID, "LocalJobID", "localJobID"),
                           Field(&C::Name, "Name", "name", kOmitEmpty),
                           Field(&C::Description, "Description", "description", kOmitEmpty),
                           Field(&C::Type, "Type", "type"),
                           Field(&C::JobSetID, "JobSetID", "jobSetID", kOmitEmpty),
                           Field(&C::Files, "Files", "files", kOmitEmpty),
                           Field(&C::JobResources_, "JobResources", "jobResources", kOmitEmpty),
                           Field(&C::TargetJob_, "TargetJob", "targetJob", kOmitEmpty),
                           Field(&C::OnlyCreate, "OnlyCreate", "onlyCreate", kOmitEmpty));
  }
};

// Adds one JSON level around the list. The dataset binding of the first job is found at
// jobSetInfo.jobs[0].files.dataset.bindingID in the submission body.
struct JobSetInfo {
  std::vector<Job> Jobs;

  static constexpr const char* kName = "JobSetInfo";
  static constexpr auto fields() {
    return std::make_tuple(Field(&JobSetInfo::Jobs, "Jobs", "jobs", kNullIfEmpty));
  }
};

// The body of a job-set submission.
struct SubtaskRequest {
  int64_t UserID = 0;
  JobSetInfo JobSetInfo_;

  static constexpr const char* kName = "SubtaskRequest";
  static constexpr auto fields() {
    using C = SubtaskRequest;
    return std::make_tuple(Field(&C::UserID, "UserID", "userID"),
                           Field(&C::JobSetInfo_, "JobSetInfo", "jobSetInfo"));
  }
};

struct SubmitTaskData {
  std::string JobSetID;
  std::string Message;

  // The record's name is "Data", not the name of the struct, so a search for SubmitTaskData will
  // not find text built from it.
  static constexpr const char* kName = "Data";
  static constexpr auto fields() {
    using C = SubmitTaskData;
    return std::make_tuple(Field(&C::JobSetID, "JobSetID", "jobSetID"),
                           Field(&C::Message, "Message", "message"));
  }
};

// The reply of a job-set submission; Code "OK" means success.
using SubmitTaskResponse = PlatformReply<SubmitTaskData, "SubmitTaskResponse">;

// ---- result details ----

// The body of the result-detail query.
struct TaskQueryRequest {
  // Uses the same keys as the job set id in SubmitTaskData and the local job id in Job. Neither
  // field has a flag, so an id left empty is still written, as an empty text.
  std::string JobSetID;
  std::string LocalJobID;

  static constexpr const char* kName = "TaskQueryRequest";
  static constexpr auto fields() {
    using C = TaskQueryRequest;
    return std::make_tuple(Field(&C::JobSetID, "JobSetID", "jobSetID"),
                           Field(&C::LocalJobID, "LocalJobID", "localJobID"));
  }
};

struct ClusterStorage {
  std::string ClusterID;
  int64_t StorageID = 0;
  // Kept as plain text. No record here describes its content, so a caller that needs what is
  // inside has to parse it separately.
  std::string JsonData;

  static constexpr const char* kName = "ClusterStorage";
  static constexpr auto fields() {
    using C = ClusterStorage;
    return std::make_tuple(Field(&C::ClusterID, "ClusterID", "clusterID"),
                           Field(&C::StorageID, "StorageID", "storageID"),
                           Field(&C::JsonData, "JsonData", "jsonData"));
  }
};

// Where one dataset, image or model was distributed.
struct DatasetDistribute {
  std::string DataName;
  int64_t PackageID = 0;
  std::vector<ClusterStorage> Clusters;

  // The aliases ImageDistribute and ModelDistribute name this very type, so they share this kName.
  // Overloads or specialisations for the three would collide.
  static constexpr const char* kName = "DatasetDistribute";
  static constexpr auto fields() {
    using C = DatasetDistribute;
    return std::make_tuple(Field(&C::DataName, "DataName", "dataName"),
                           Field(&C::PackageID, "PackageID", "packageID"),
                           Field(&C::Clusters, "Clusters", "clusters", kNullIfEmpty));
  }
};
using ImageDistribute = DatasetDistribute;
using ModelDistribute = DatasetDistribute;

// A struct of its own rather than another alias because it also carries Output; the other members
// match DatasetDistribute.
struct CodeDistribute {
  std::string DataName;
  int64_t PackageID = 0;
  std::string Output;
  std::vector<ClusterStorage> Clusters;

  static constexpr const char* kName = "CodeDistribute";
  static constexpr auto fields() {
    using C = CodeDistribute;
    return std::make_tuple(Field(&C::DataName, "DataName", "dataName"),
                           Field(&C::PackageID, "PackageID", "packageID"),
                           Field(&C::Output, "Output", "output"),
                           Field(&C::Clusters, "Clusters", "clusters", kNullIfEmpty));
  }
};

struct DataDistributes {
  std::vector<DatasetDistribute> Dataset;
  std::vector<CodeDistribute> Code;
  // Dataset, Image and Model hold the same C++ type, so the compiler does not notice if two of
  // them are swapped. Only the member and its key tell them apart.
  std::vector<ImageDistribute> Image;
  std::vector<ModelDistribute> Model;

  static constexpr const char* kName = "DataDistributes";
  static constexpr auto fields() {
    using C = DataDistributes;
    return std::make_tuple(Field(&C::Dataset, "Dataset", "dataset", kNullIfEmpty),
                           Field(&C::Code, "Code", "code", kNullIfEmpty),
                           Field(&C::Image, "Image", "image", kNullIfEmpty),
                           Field(&C::Model, "Model", "model", kNullIfEmpty));
  }
};

struct JobSubmitInfoDetail {
  std::string Name;
  std::string Description;
  // Held by value, unlike in Job, so this record cannot express that the resources were absent; a
  // default-built one has an empty strategy and no clusters.
  JobResources JobResources_;
  DataDistributes DataDistributes_;

  static constexpr const char* kName = "JobSubmitInfoDetail";
  static constexpr auto fields() {
    using C = JobSubmitInfoDetail;
    return std::make_tuple(Field(&C::Name, "Name", "name"),
                           Field(&C::Description, "Description", "description"),
                           Field(&C::JobResources_, "JobResources", "jobResources"),
                           Field(&C::DataDistributes_, "DataDistributes", "dataDistributes"));
  }
};

struct JobSubmitInfo {
  std::string Type;
  JobSubmitInfoDetail Info;

  static constexpr const char* kName = "JobSubmitInfo";
  static constexpr auto fields() {
    using C = JobSubmitInfo;
    return std::make_tuple(Field(&C::Type, "Type", "type"), Field(&C::Info, "Info", "info"));
  }
};

// One stored file of a result package. Size is a JSON string here; a number does not decode.
struct ResultObject {
  int64_t ObjectID = 0;
  int64_t PackageID = 0;
  std::string Path;
  // Being text, sizes must be converted before they are compared or added: as strings, "9" sorts
  // after "10".
  std::string Size;
  std::string FileHash;
  Redundancy Redundancy_;
  DateTime CreateTime;
  DateTime UpdateTime;

  static constexpr const char* kName = "ResultObject";
  static constexpr auto fields() {
    using C = ResultObject;
    return std::make_tuple(Field(&C::ObjectID, "ObjectID", "objectID"),
                           Field(&C::PackageID, "PackageID", "packageID"),
                           Field(&C::Path, "Path", "path"), Field(&C::Size, "Size", "size"),
                           Field(&C::FileHash, "FileHash", "fileHash"),
                           Field(&C::Redundancy_, "Redundancy", "redundancy"),
                           Field(&C::CreateTime, "CreateTime", "createTime"),
                           Field(&C::UpdateTime, "UpdateTime", "updateTime"));
  }
};

// Groups the stored files by cluster. The path of a single file is reached through
// ResultFiles[i].Objects[j].Path, with the cluster id one level above it.
struct ResultFile {
  std::string ClusterID;
  std::vector<ResultObject> Objects;

  static constexpr const char* kName = "ResultFile";
  static constexpr auto fields() {
    using C = ResultFile;
    return std::make_tuple(Field(&C::ClusterID, "ClusterID", "clusterID"),
                           Field(&C::Objects, "Objects", "objects", kNullIfEmpty));
  }
};

struct QtxJobData {
  std::string TaskID;
  JobSubmitInfo JobSubmitInfo_;
  // One entry for each group of files, so the number of files is the sum of the Objects sizes and
  // not the length of this list; an entry may hold no objects.
  std::vector<ResultFile> ResultFiles;
  std::string Status;  // "failed" means: the result is not there yet
  std::string ErrorMsg;

  static constexpr const char* kName = "QtxJobData";
  static constexpr auto fields() {
    using C = QtxJobData;
    return std::make_tuple(Field(&C::TaskID, "TaskID", "taskID"),
                           Field(&C::JobSubmitInfo_, "JobSubmitInfo", "jobSubmitInfo"),
                           Field(&C::ResultFiles, "ResultFiles", "resultFiles", kNullIfEmpty),
                           Field(&C::Status, "Status", "status"),
                           Field(&C::ErrorMsg, "ErrorMsg", "errorMsg"));
  }
};

// A wrapper with the single key qtxJobData. Using QtxJobData directly as the reply's data type
// would remove that level, and the members would be looked for one level too high.
struct TaskResultDetailData {
  QtxJobData QtxJobData_;

  static constexpr const char* kName = "TaskResultDetailData";
  static constexpr auto fields() {
    return std::make_tuple(Field(&TaskResultDetailData::QtxJobData_, "QtxJobData", "qtxJobData"));
  }
};

// The reply of the result-detail query; Code "OK" means success.
using TaskResultDetailResponse = PlatformReply<TaskResultDetailData, "TaskResultDetailResponse">;

}  // namespace orvalo
