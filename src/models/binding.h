// Records of the platform's application binding exchange: the binding requests for code,
// datasets and models, and the two nested records of every binding reply.
//
// Every member of a request is always written (nothing is omitted when empty); lists of
// object ids and copy roots are written as null when empty, the dataset's cluster list as [].
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/record.h"

namespace orvalo {

// ---- code ----

struct CodeBindingInfo {
  // Type, Name and Description are separate from the members of the same names in CodeAppInfo, and
  // nothing copies between the levels. Whoever builds a request has to fill both.
  std::string Type;
  std::string Name;
  std::string Description;
  // The ids start at 0 so that a default-built record holds defined values. An id left unset
  // therefore reaches the platform as 0, for example imageID 0, and not as a missing key.
  int64_t ImageID = 0;
  int64_t BootstrapObjectID = 0;
  int64_t PackageID = 0;
  // One cluster id as plain text under clusterID. The dataset and model records carry a list under
  // clusterIDs instead, so their binding records cannot stand in for this one.
  std::string ClusterID;

  static constexpr const char* kName = "CodeBindingInfo";
  // Ties each member to its JSON key, the third argument of Field. A member added to the struct
  // but not to this tuple has no key, so the two lists have to be changed together. The return
  // type is deduced and follows the tuple.
  static constexpr auto fields() {
    using C = CodeBindingInfo;
    return std::make_tuple(Field(&C::Type, "Type", "type"), Field(&C::Name, "Name", "name"),
                           Field(&C::Description, "Description", "description"),
                           Field(&C::ImageID, "ImageID", "imageID"),
                           Field(&C::BootstrapObjectID, "BootstrapObjectID", "bootstrapObjectID"),
                           Field(&C::PackageID, "PackageID", "packageID"),
                           Field(&C::ClusterID, "ClusterID", "clusterID"));
  }
};

struct CodeAppInfoDetail {
  std::string Type;
  std::string LocalPath;
  // The wire form has no separate state for "no list given": an empty vector becomes null, while
  // ids 5 and 7 become [5,7].
  std::vector<int64_t> ObjectIDs;
  CodeBindingInfo BindingInfo;

  static constexpr const char* kName = "CodeAppInfoDetail";
  static constexpr auto fields() {
    using C = CodeAppInfoDetail;
    return std::make_tuple(Field(&C::Type, "Type", "type"),
                           Field(&C::LocalPath, "LocalPath", "localPath"),
                           Field(&C::ObjectIDs, "ObjectIDs", "objectIDs", kNullIfEmpty),
                           Field(&C::BindingInfo, "BindingInfo", "bindingInfo"));
  }
};

// One app carries a type at three levels: apps[i].type, apps[i].info.type and
// apps[i].info.bindingInfo.type. They are independent members, so setting one leaves the other two
// as they were.
struct CodeAppInfo {
  std::string Type;
  std::string Name;
  std::string Description;
  CodeAppInfoDetail Info;

  static constexpr const char* kName = "CodeAppInfo";
  static constexpr auto fields() {
    using C = CodeAppInfo;
    return std::make_tuple(Field(&C::Type, "Type", "type"), Field(&C::Name, "Name", "name"),
                           Field(&C::Description, "Description", "description"),
                           Field(&C::Info, "Info", "info"));
  }
};

// Gives the list a JSON object of its own: the request holds appSetInfo as an object with the key
// apps, not as a bare array. With no apps it is still an object, with apps as null.
struct CodeAppSetInfo {
  std::vector<CodeAppInfo> Apps;

  static constexpr const char* kName = "CodeAppSetInfo";
  static constexpr auto fields() {
    return std::make_tuple(Field(&CodeAppSetInfo::Apps, "Apps", "apps", kNullIfEmpty));
  }
};

// Top of the code request. A package id put into the binding info ends up at
// appSetInfo.apps[i].info.bindingInfo.packageID, one JSON level for each nested struct.
struct CodeBindRequest {
  int64_t UserID = 0;
  int64_t AppInstanceID = 0;
  CodeAppSetInfo AppSetInfo;

  static constexpr const char* kName = "CodeBindRequest";
  static constexpr auto fields() {
    using C = CodeBindRequest;
    return std::make_tuple(Field(&C::UserID, "UserID", "userID"),
                           Field(&C::AppInstanceID, "AppInstanceID", "appInstanceID"),
                           Field(&C::AppSetInfo, "AppSetInfo", "appSetInfo"));
  }
};

// ---- dataset ----

struct DatasetBindingInfo {
  std::string Type;
  std::string Name;
  std::string Description;
  std::string Category;
  int64_t PackageID = 0;
  std::vector<std::string> ClusterIDs;  // written as [] when empty

  static constexpr const char* kName = "DatasetBindingInfo";
  static constexpr auto fields() {
    using C = DatasetBindingInfo;
    // ClusterIDs has no kNullIfEmpty, unlike the object ids one level up. Adding the flag for
    // symmetry would turn an empty list from [] into null.
    return std::make_tuple(Field(&C::Type, "Type", "type"), Field(&C::Name, "Name", "name"),
                           Field(&C::Description, "Description", "description"),
                           Field(&C::Category, "Category", "category"),
                           Field(&C::PackageID, "PackageID", "packageID"),
                           Field(&C::ClusterIDs, "ClusterIDs", "clusterIDs"));
  }
};

// The layout matches CodeAppInfoDetail except for the type of BindingInfo. No base class or
// template links the two, so a change meant for both has to be made in both.
struct DatasetAppInfoDetail {
  std::string Type;
  std::string LocalPath;
  std::vector<int64_t> ObjectIDs;
  DatasetBindingInfo BindingInfo;

  static constexpr const char* kName = "DatasetAppInfoDetail";
  static constexpr auto fields() {
    using C = DatasetAppInfoDetail;
    return std::make_tuple(Field(&C::Type, "Type", "type"),
                           Field(&C::LocalPath, "LocalPath", "localPath"),
                           Field(&C::ObjectIDs, "ObjectIDs", "objectIDs", kNullIfEmpty),
                           Field(&C::BindingInfo, "BindingInfo", "bindingInfo"));
  }
};

struct DatasetAppInfo {
  std::string Type;
  std::string Name;
  std::string Description;
  DatasetAppInfoDetail Info;

  static constexpr const char* kName = "DatasetAppInfo";
  static constexpr auto fields() {
    using C = DatasetAppInfo;
    return std::make_tuple(Field(&C::Type, "Type", "type"), Field(&C::Name, "Name", "name"),
                           Field(&C::Description, "Description", "description"),
                           Field(&C::Info, "Info", "info"));
  }
};

struct DatasetAppSetInfo {
  std::vector<DatasetAppInfo> Apps;

  static constexpr const char* kName = "DatasetAppSetInfo";
  static constexpr auto fields() {
    return std::make_tuple(Field(&DatasetAppSetInfo::Apps, "Apps", "apps", kNullIfEmpty));
  }
};

struct DatasetBindRequest {
  int64_t UserID = 0;
  int64_t AppInstanceID = 0;
  DatasetAppSetInfo AppSetInfo;

  static constexpr const char* kName = "DatasetBindRequest";
  static constexpr auto fields() {
    using C = DatasetBindRequest;
    return std::make_tuple(Field(&C::UserID, "UserID", "userID"),
                           Field(&C::AppInstanceID, "AppInstanceID", "appInstanceID"),
                           Field(&C::AppSetInfo, "AppSetInfo", "appSetInfo"));
  }
};

// ---- model ----

struct ModelBindingInfo {
  std::string Type;
  std::string Name;
  std::string Description;
  std::string Category;
  // ModelType and Env are what the model adds to the members of DatasetBindingInfo; left unset,
  // they are written as empty texts.
  std::string ModelType;
  std::string Env;
  int64_t PackageID = 0;
  // Written as [] when empty, as in the dataset record, because its field carries no flag.
  std::vector<std::string> ClusterIDs;

  static constexpr const char* kName = "ModelBindingInfo";
  static constexpr auto fields() {
    using C = ModelBindingInfo;
    return std::make_tuple(
        Field(&C::Type, "Type", "type"), Field(&C::Name, "Name", "name"),
        Field(&C::Description, "Description", "description"),
        Field(&C::Category, "Category", "category"), Field(&C::ModelType, "ModelType", "modelType"),
        Field(&C::Env, "Env", "env"), Field(&C::PackageID, "PackageID", "packageID"),
        Field(&C::ClusterIDs, "ClusterIDs", "clusterIDs"));
  }
};

struct ModelAppInfoDetail {
  std::string Type;
  std::string LocalPath;
  std::vector<int64_t> ObjectIDs;
  // CopiedTo and CopiedToFullRoots are independent lists: no code here keeps their lengths equal,
  // and each becomes null by itself when empty. One can be null while the other has entries.
  std::vector<int64_t> CopiedTo;
  std::vector<std::string> CopiedToFullRoots;
  ModelBindingInfo BindingInfo;

  static constexpr const char* kName = "ModelAppInfoDetail";
  static constexpr auto fields() {
    using C = ModelAppInfoDetail;
    return std::make_tuple(
        Field(&C::Type, "Type", "type"), Field(&C::LocalPath, "LocalPath", "localPath"),
        Field(&C::ObjectIDs, "ObjectIDs", "objectIDs", kNullIfEmpty),
        Field(&C::CopiedTo, "CopiedTo", "copiedTo", kNullIfEmpty),
        Field(&C::CopiedToFullRoots, "CopiedToFullRoots", "copiedToFullRoots", kNullIfEmpty),
        Field(&C::BindingInfo, "BindingInfo", "bindingInfo"));
  }
};

struct ModelAppInfo {
  std::string Type;
  std::string Name;
  std::string Description;
  ModelAppInfoDetail Info;

  static constexpr const char* kName = "ModelAppInfo";
  static constexpr auto fields() {
    using C = ModelAppInfo;
    return std::make_tuple(Field(&C::Type, "Type", "type"), Field(&C::Name, "Name", "name"),
                           Field(&C::Description, "Description", "description"),
                           Field(&C::Info, "Info", "info"));
  }
};

struct ModelAppSetInfo {
  std::vector<ModelAppInfo> Apps;

  static constexpr const char* kName = "ModelAppSetInfo";
  static constexpr auto fields() {
    return std::make_tuple(Field(&ModelAppSetInfo::Apps, "Apps", "apps", kNullIfEmpty));
  }
};

struct ModelBindRequest {
  int64_t UserID = 0;
  int64_t AppInstanceID = 0;
  ModelAppSetInfo AppSetInfo;

  static constexpr const char* kName = "ModelBindRequest";
  static constexpr auto fields() {
    using C = ModelBindRequest;
    return std::make_tuple(Field(&C::UserID, "UserID", "userID"),
                           Field(&C::AppInstanceID, "AppInstanceID", "appInstanceID"),
                           Field(&C::AppSetInfo, "AppSetInfo", "appSetInfo"));
  }
};

// ---- the reply of every binding exchange ----

// The reply body. Its message is itself a JSON text holding a BindingResult.
struct BindingResponse {
  std::string JobSetID;  // read, not used
  // Needs a second decode after the reply itself: a message with the text {"bindingID":42} is
  // first read as a plain string, and parsing that string as a BindingResult then yields 42.
  std::string Message;

  static constexpr const char* kName = "BindingResponse";
  static constexpr auto fields() {
    using C = BindingResponse;
    return std::make_tuple(Field(&C::JobSetID, "JobSetID", "jobSetID"),
                           Field(&C::Message, "Message", "message"));
  }
};

// Kept apart from BindingResponse because it is read from the text inside Message, not from the
// reply's own members. An untouched BindingID is 0, which looks the same as a 0 that was sent.
struct BindingResult {
  int64_t BindingID = 0;

  static constexpr const char* kName = "BindingResult";
  static constexpr auto fields() {
    return std::make_tuple(Field(&BindingResult::BindingID, "BindingID", "bindingID"));
  }
};

}  // namespace orvalo
