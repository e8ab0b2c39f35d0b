// Records that pass through the workflow's service interfaces: the login record, the
// binding ids of a run and the job set status reply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/record.h"
#include "models/reply.h"

namespace orvalo {

struct Buckets {
  int64_t HPCSlurm = 0;
  int64_t Code = 0;
  int64_t Dataset = 0;
  int64_t Image = 0;
  int64_t Model = 0;
  int64_t Result = 0;

  static constexpr const char* kName = "Buckets";
  // Lists each member with its C++ name and its JSON key. The tuple is the record's only list of
  // its members, so a member added to the struct needs an entry here as well.
  static constexpr auto fields() {
    using C = Buckets;
    // This key keeps its capitals while its neighbours start in lower case. It is part of the wire
    // format, so it must not be brought into line with them.
    return std::make_tuple(Field(&C::HPCSlurm, "HPCSlurm", "HPCSlurm"),
                           Field(&C::Code, "Code", "code"), Field(&C::Dataset, "Dataset", "dataset"),
                           Field(&C::Image, "Image", "image"), Field(&C::Model, "Model", "model"),
                           Field(&C::Result, "Result", "result"));
  }
};

struct UserData {
  int64_t UserID = 0;
  // The underscore is needed because a member may not take the name of its own type inside the
  // class; fields() lists it as plain "Buckets".
  Buckets Buckets_;

  static constexpr const char* kName = "UserData";
  static constexpr auto fields() {
    using C = UserData;
    return std::make_tuple(Field(&C::UserID, "UserID", "userID"),
                           Field(&C::Buckets_, "Buckets", "buckets"));
  }
};

// A code, message and data wrapper that sits inside the login record. platform_wire::Succeeded
// reads only the outermost Code of a reply, so ReadReply does not judge this one when it is
// nested.
struct UserInfo {
  std::string Code;
  std::string Message;
  UserData Data;

  static constexpr const char* kName = "UserInfo";
  static constexpr auto fields() {
    using C = UserInfo;
    return std::make_tuple(Field(&C::Code, "Code", "code"), Field(&C::Message, "Message", "message"),
                           Field(&C::Data, "Data", "data"));
  }
};

// The login record. An empty Token means that no login is held.
struct AuthData {
  // Plays no part in the request header: BearerHeader writes the literal prefix "Bearer " before
  // the token.
  std::string TokenHead;
  int64_t ExpiresIn = 0;
  UserInfo WuqUserInfo;
  int64_t TokenTimeout = 0;
  // LoginSession::Renew compares its current value with the refused token: a different, non-empty
  // one means the login has been replaced already, so no second login is made.
  std::string Token;

  static constexpr const char* kName = "AuthData";
  // Token is the one member here flagged kSecret; keep the flag when the list is rearranged.
  static constexpr auto fields() {
    using C = AuthData;
    return std::make_tuple(Field(&C::TokenHead, "TokenHead", "tokenHead"),
                           Field(&C::ExpiresIn, "ExpiresIn", "expiresIn"),
                           Field(&C::WuqUserInfo, "WuqUserInfo", "wuqUserInfo"),
                           Field(&C::TokenTimeout, "TokenTimeout", "tokenTimeout"),
                           Field(&C::Token, "Token", "token", kSecret));
  }
};

// The ids start at 0, which no successful binding yields, because JudgeBinding accepts only a
// bindingID above 0.
struct BindResultSet {
  int64_t BindCodeID = 0;
  int64_t BindDatasetID = 0;
  int64_t BindModelID = 0;
  int64_t BindSubModelID = 0;

  static constexpr const char* kName = "BindResultSet";
  static constexpr auto fields() {
    using C = BindResultSet;
    // These JSON keys are snake_case, unlike those of the other records here.
    return std::make_tuple(Field(&C::BindCodeID, "BindCodeID", "bind_code_id"),
                           Field(&C::BindDatasetID, "BindDatasetID", "bind_dataset_id"),
                           Field(&C::BindModelID, "BindModelID", "bind_model_id"),
                           Field(&C::BindSubModelID, "BindSubModelID", "bind_sub_model_id"));
  }
};

struct ClusterItem {
  std::string ID;
  std::string AdapterID;
  std::string Name;
  std::string Nickname;
  std::string Description;

  static constexpr const char* kName = "ClusterItem";
  static constexpr auto fields() {
    using C = ClusterItem;
    return std::make_tuple(Field(&C::ID, "ID", "id"), Field(&C::AdapterID, "AdapterID", "adapterId"),
                           Field(&C::Name, "Name", "name"),
                           Field(&C::Nickname, "Nickname", "nickname"),
                           Field(&C::Description, "Description", "description"));
  }
};

struct SubTaskInfo {
  std::string ID;
  std::string Name;
  std::string ClusterID;
  std::string ClusterName;
  std::string Status;
  std::string Remark;
  std::string InferURL;
  std::string WorkDir;
  std::string AppName;
  // Both times stay plain text, unlike the DateTime members of the storage records, so code that
  // compares them has to parse them first.
  std::string StartTime;
  std::string EndTime;

  static constexpr const char* kName = "SubTaskInfo";
  static constexpr auto fields() {
    using C = SubTaskInfo;
    return std::make_tuple(
        Field(&C::ID, "ID", "id"), Field(&C::Name, "Name", "name"),
        Field(&C::ClusterID, "ClusterID", "clusterId"),
        Field(&C::ClusterName, "ClusterName", "clusterName"), Field(&C::Status, "Status", "status"),
        Field(&C::Remark, "Remark", "remark"), Field(&C::InferURL, "InferURL", "inferUrl"),
        Field(&C::WorkDir, "WorkDir", "workDir"), Field(&C::AppName, "AppName", "appName"),
        Field(&C::StartTime, "StartTime", "startTime"), Field(&C::EndTime, "EndTime", "endTime"));
  }
};

// Data of a job set's details read as a training job. kInferenceDetails asks the same path but
// decodes another reply record, so the exchange the caller picks decides which shape is expected.
struct TaskDetailData {
  std::string Name;
  std::string Description;
  std::string StartTime;
  std::string EndTime;
  int64_t Strategy = 0;
  int64_t SynergyStatus = 0;
  std::vector<ClusterItem> ClusterInfos;
  std::vector<SubTaskInfo> SubTaskInfos;
  std::string TaskTypeDict;
  std::string AdapterTypeDict;

  static constexpr const char* kName = "TaskDetailData";
  static constexpr auto fields() {
    using C = TaskDetailData;
    // With kNullIfEmpty an empty ClusterInfos or SubTaskInfos is written as null, not as an empty
    // array.
    return std::make_tuple(
        Field(&C::Name, "Name", "name"), Field(&C::Description, "Description", "description"),
        Field(&C::StartTime, "StartTime", "startTime"), Field(&C::EndTime, "EndTime", "endTime"),
        Field(&C::Strategy, "Strategy", "strategy"),
        Field(&C::SynergyStatus, "SynergyStatus", "synergyStatus"),
        Field(&C::ClusterInfos, "ClusterInfos", "clusterInfos", kNullIfEmpty),
        Field(&C::SubTaskInfos, "SubTaskInfos", "subTaskInfos", kNullIfEmpty),
        Field(&C::TaskTypeDict, "TaskTypeDict", "taskTypeDict"),
        Field(&C::AdapterTypeDict, "AdapterTypeDict", "adapterTypeDict"));
  }
};

using TaskDetailResponse = PlatformReply<TaskDetailData, "TaskDetailResponse">;

}  // namespace orvalo
