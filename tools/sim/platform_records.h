// The simulated platform's side of every exchange: the requests it accepts (checked
// strictly with CheckShape) and the replies it writes. These records are written from the
// platform's point of view on purpose, independently of the program's own records, so that
// a key or type that the program gets wrong shows up as a rejected request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/api_inference.h"
#include "models/record.h"

namespace orvalo::sim {

using orvalo::DateTime;
using orvalo::Field;
using orvalo::Json;
using orvalo::kAsString;
using orvalo::kOmitEmpty;

// ---------------------------------------------------------------- error envelopes

// Storage, application and job services: a text "code".
struct TextEnvelope {
  // Starts out empty, so whoever builds the reply has to set it; a default-built envelope signals
  // neither success nor failure.
  std::string code;
  std::string message;
  Json data;  // always null
  static constexpr const char* kName = "TextEnvelope";
  // Describes the record without needing an instance: each Field ties a member pointer to a name
  // and to the JSON key, its third argument. A member added to the struct but not to this tuple
  // stays invisible to code that walks fields(). The records below all follow this pattern.
  static constexpr auto fields() {
    using C = TextEnvelope;
    return std::make_tuple(Field(&C::code, "Code", "code"),
                           Field(&C::message, "Message", "message"),
                           Field(&C::data, "Data", "data"));
  }
};

// Login: a numeric "code" and "message".
struct LoginEnvelope {
  // The integer type is what sets this apart from TextEnvelope: 401 is a number here, where that
  // record would hold text.
  int64_t code = 0;
  std::string message;
  Json data;
  static constexpr const char* kName = "LoginEnvelope";
  static constexpr auto fields() {
    using C = LoginEnvelope;
    return std::make_tuple(Field(&C::code, "Code", "code"),
                           Field(&C::message, "Message", "message"),
                           Field(&C::data, "Data", "data"));
  }
};

// Adapter service (cluster list): a numeric "code" and "msg".
struct AdapterEnvelope {
  int64_t code = 0;
  // The text sits under "msg", not "message", so LoginEnvelope cannot stand in for this record
  // although both have a numeric code.
  std::string msg;
  Json data;
  static constexpr const char* kName = "AdapterEnvelope";
  static constexpr auto fields() {
    using C = AdapterEnvelope;
    return std::make_tuple(Field(&C::code, "Code", "code"), Field(&C::msg, "Msg", "msg"),
                           Field(&C::data, "Data", "data"));
  }
};

// ---------------------------------------------------------------- login

struct LoginRequest {
  // Login decodes this strictly and then compares both members with the configured account. The
  // password's Field carries kSecret, as does the token in LoginData; a new sensitive member
  // should carry it too if it is to be treated alike.
  std::string password;
  std::string username;
  static constexpr const char* kName = "LoginRequest";
  static constexpr auto fields() {
    using C = LoginRequest;
    return std::make_tuple(Field(&C::password, "Password", "password", orvalo::kSecret),
                           Field(&C::username, "Username", "username"));
  }
};

// One member per kind of bucket instead of a map, so a new kind needs both a member and a Field.
// The key "HPCSlurm" keeps its capitals, while the other five keys are lower case.
struct BucketIDs {
  int64_t HPCSlurm = 0;
  int64_t code = 0;
  int64_t dataset = 0;
  int64_t image = 0;
  int64_t model = 0;
  int64_t result = 0;
  static constexpr const char* kName = "BucketIDs";
  static constexpr auto fields() {
    using C = BucketIDs;
    return std::make_tuple(
        Field(&C::HPCSlurm, "HPCSlurm", "HPCSlurm"), Field(&C::code, "Code", "code"),
        Field(&C::dataset, "Dataset", "dataset"), Field(&C::image, "Image", "image"),
        Field(&C::model, "Model", "model"), Field(&C::result, "Result", "result"));
  }
};

// Login builds this by position, as StorageUser{kUserID, buckets_}, so the order of the members
// matters. BucketIDs is held by value and therefore has to be defined first.
struct StorageUser {
  int64_t userID = 0;
  BucketIDs buckets;
  static constexpr const char* kName = "StorageUser";
  static constexpr auto fields() {
    using C = StorageUser;
    return std::make_tuple(Field(&C::userID, "UserID", "userID"),
                           Field(&C::buckets, "Buckets", "buckets"));
  }
};

// A complete reply with its own text code, which Login nests inside its numeric one. Login fills
// it by position with "OK", an empty message and the user. As code and message are both strings,
// swapping them would still compile and put each text under the wrong key.
struct StorageUserReply {
  std::string code;
  std::string message;
  StorageUser data;
  static constexpr const char* kName = "StorageUserReply";
  static constexpr auto fields() {
    using C = StorageUserReply;
    return std::make_tuple(Field(&C::code, "Code", "code"),
                           Field(&C::message, "Message", "message"),
                           Field(&C::data, "Data", "data"));
  }
};

// Login gives expiresIn and tokenTimeout the same value, the token lifetime in whole seconds, so a
// ttl of 90.5 makes both 91. tokenHead ("Bearer") is kept apart from token, which does not include
// that word.
struct LoginData {
  std::string tokenHead;
  int64_t expiresIn = 0;
  StorageUserReply wuqUserInfo;
  int64_t tokenTimeout = 0;
  std::string token;
  static constexpr const char* kName = "LoginData";
  static constexpr auto fields() {
    using C = LoginData;
    return std::make_tuple(Field(&C::tokenHead, "TokenHead", "tokenHead"),
                           Field(&C::expiresIn, "ExpiresIn", "expiresIn"),
                           Field(&C::wuqUserInfo, "WuqUserInfo", "wuqUserInfo"),
                           Field(&C::tokenTimeout, "TokenTimeout", "tokenTimeout"),
                           Field(&C::token, "Token", "token", orvalo::kSecret));
  }
};

// A successful login carries two codes: the number 200 here and the text "OK" in data.wuqUserInfo.
// The default of 0 is not the success value, so code has to be set explicitly.
struct LoginReply {
  int64_t code = 0;
  std::string message;
  LoginData data;
  static constexpr const char* kName = "LoginReply";
  static constexpr auto fields() {
    using C = LoginReply;
    return std::make_tuple(Field(&C::code, "Code", "code"),
                           Field(&C::message, "Message", "message"),
                           Field(&C::data, "Data", "data"));
  }
};

// ---------------------------------------------------------------- clusters

struct ClusterEntry {
  // The scenario keeps its clusters as this type; Clusters copies them into a page and FindCluster
  // compares this id. The same record fills clusterInfos in JobSetDetail, so a changed key alters
  // both replies.
  std::string id;
  // The key ends in "Id", while the binding and job request records spell theirs "clusterID". JSON
  // keys are case-sensitive, so the two spellings must not be evened out.
  std::string adapterId;
  std::string name;
  std::string nickname;
  std::string description;
  static constexpr const char* kName = "ClusterEntry";
  static constexpr auto fields() {
    using C = ClusterEntry;
    return std::make_tuple(
        Field(&C::id, "ID", "id"), Field(&C::adapterId, "AdapterID", "adapterId"),
        Field(&C::name, "Name", "name"), Field(&C::nickname, "Nickname", "nickname"),
        Field(&C::description, "Description", "description"));
  }
};

// total counts the whole cluster list and not this page, which lets a reader see where to stop:
// with a total of 5 and a pageSize of 2, page 3 is the last. pageNum counts from 1, and both
// paging values echo the request.
struct ClusterPage {
  std::vector<ClusterEntry> list;
  int64_t total = 0;
  int64_t pageNum = 0;
  int64_t pageSize = 0;
  static constexpr const char* kName = "ClusterPage";
  static constexpr auto fields() {
    using C = ClusterPage;
    return std::make_tuple(Field(&C::list, "List", "list"), Field(&C::total, "Total", "total"),
                           Field(&C::pageNum, "PageNum", "pageNum"),
                           Field(&C::pageSize, "PageSize", "pageSize"));
  }
};

// Shares the numeric code and "msg" of AdapterEnvelope and adds traceId, which Clusters generates
// anew on every successful call. A comparison of two replies to the same request has to leave that
// key out.
struct ClusterReply {
  int64_t code = 0;
  std::string msg;
  ClusterPage data;
  std::string traceId;
  static constexpr const char* kName = "ClusterReply";
  static constexpr auto fields() {
    using C = ClusterReply;
    return std::make_tuple(Field(&C::code, "Code", "code"), Field(&C::msg, "Msg", "msg"),
                           Field(&C::data, "Data", "data"),
                           Field(&C::traceId, "TraceId", "traceId"));
  }
};

// ---------------------------------------------------------------- storage

struct PresignParams {
  // The initializers here and in the other records matter: integers and bools in a default-built
  // record would otherwise be indeterminate, whereas strings and vectors start out empty by
  // themselves.
  int64_t bucketID = 0;
  std::string name;
  int64_t packageID = 0;
  bool zip = false;
  // Numbers here and text in copyToPath, as two separate lists. The record does not tie their
  // lengths together, so code that pairs them by index has to compare the sizes first.
  std::vector<int64_t> copyTo;
  std::vector<std::string> copyToPath;
  static constexpr const char* kName = "PresignParams";
  static constexpr auto fields() {
    using C = PresignParams;
    return std::make_tuple(
        Field(&C::bucketID, "BucketID", "bucketID"), Field(&C::name, "Name", "name"),
        Field(&C::packageID, "PackageID", "packageID"), Field(&C::zip, "Zip", "zip"),
        Field(&C::copyTo, "CopyTo", "copyTo"), Field(&C::copyToPath, "CopyToPath", "copyToPath"));
  }
};

// The settings sit one level below the type, so a request's bucket is found at
// info.params.bucketID and not beside info.type.
struct PresignInfo {
  std::string type;
  PresignParams params;
  static constexpr const char* kName = "PresignInfo";
  static constexpr auto fields() {
    using C = PresignInfo;
    return std::make_tuple(Field(&C::type, "Type", "type"), Field(&C::params, "Params", "params"));
  }
};

// userID stays at the top level, outside info. BindRequest and SubmitRequest place it the same
// way, so the user can be checked before the nested part is looked at.
struct PresignRequest {
  int64_t userID = 0;
  PresignInfo info;
  static constexpr const char* kName = "PresignRequest";
  static constexpr auto fields() {
    using C = PresignRequest;
    return std::make_tuple(Field(&C::userID, "UserID", "userID"), Field(&C::info, "Info", "info"));
  }
};

// An object around a single key, so the address is read from data.presignUrl. A bare string under
// "data" would be another shape, the one LogReply has.
struct PresignData {
  std::string presignUrl;
  static constexpr const char* kName = "PresignData";
  static constexpr auto fields() {
    return std::make_tuple(Field(&PresignData::presignUrl, "PresignUrl", "presignUrl"));
  }
};

// Has the same three keys as TextEnvelope, but with an object under "data" instead of null. A
// reader should therefore test code before it reaches into data.
struct PresignReply {
  std::string code;
  std::string message;
  PresignData data;
  static constexpr const char* kName = "PresignReply";
  static constexpr auto fields() {
    using C = PresignReply;
    return std::make_tuple(Field(&C::code, "Code", "code"),
                           Field(&C::message, "Message", "message"),
                           Field(&C::data, "Data", "data"));
  }
};

// The optional "info" text field of an upload form.
struct UploadInfoField {
  // bucketID and name have the same keys as in PresignParams, but here they lie flat beside userID
  // instead of under info.params, so the two records cannot replace each other.
  int64_t userID = 0;
  int64_t bucketID = 0;
  std::string name;
  static constexpr const char* kName = "UploadInfoField";
  static constexpr auto fields() {
    using C = UploadInfoField;
    return std::make_tuple(Field(&C::userID, "UserID", "userID"),
                           Field(&C::bucketID, "BucketID", "bucketID"),
                           Field(&C::name, "Name", "name"));
  }
};

// Wraps the type in an object of its own, so a StoredObject shows {"type": ...} under "redundancy"
// rather than a plain string.
struct RedundancyInfo {
  std::string type;
  static constexpr const char* kName = "RedundancyInfo";
  static constexpr auto fields() {
    return std::make_tuple(Field(&RedundancyInfo::type, "Type", "type"));
  }
};

// Used in two places: the objects of an upload reply and the files in ResultFileSet. A change made
// for one of them changes the other as well.
struct StoredObject {
  int64_t objectID = 0;
  int64_t packageID = 0;
  std::string path;
  // An integer in memory, but its Field is the only one here with kAsString; the ids beside it do
  // not have the flag. Keep it when the list below is edited, or the size is treated like the
  // other integers.
  int64_t size = 0;
  std::string fileHash;
  RedundancyInfo redundancy;
  // Times are DateTime values here and in PackageInfo, while SubTask and JobSetDetail hold theirs
  // as strings. For those two, the code that fills the record has to produce the final text
  // itself.
  DateTime createTime;
  DateTime updateTime;
  static constexpr const char* kName = "StoredObject";
  static constexpr auto fields() {
    using C = StoredObject;
    return std::make_tuple(
        Field(&C::objectID, "ObjectID", "objectID"), Field(&C::packageID, "PackageID", "packageID"),
        Field(&C::path, "Path", "path"), Field(&C::size, "Size", "size", kAsString),
        Field(&C::fileHash, "FileHash", "fileHash"),
        Field(&C::redundancy, "Redundancy", "redundancy"),
        Field(&C::createTime, "CreateTime", "createTime"),
        Field(&C::updateTime, "UpdateTime", "updateTime"));
  }
};

// packageID is the number that StoredObject repeats and that the binding records refer to. state
// is free text, and the record does not restrict its values.
struct PackageInfo {
  int64_t packageID = 0;
  std::string name;
  int64_t bucketID = 0;
  DateTime createTime;
  std::string state;
  static constexpr const char* kName = "PackageInfo";
  static constexpr auto fields() {
    using C = PackageInfo;
    return std::make_tuple(
        Field(&C::packageID, "PackageID", "packageID"), Field(&C::name, "Name", "name"),
        Field(&C::bucketID, "BucketID", "bucketID"),
        Field(&C::createTime, "CreateTime", "createTime"), Field(&C::state, "State", "state"));
  }
};

// One package with a list of objects. Each object has a packageID of its own, and the record does
// not check it against package.packageID, so code that fills this has to keep the two equal. The
// copied paths are a list beside the objects, not a part of them.
struct UploadData {
  PackageInfo package;
  std::vector<StoredObject> objects;
  std::vector<std::string> copiedToFullPaths;
  static constexpr const char* kName = "UploadData";
  static constexpr auto fields() {
    using C = UploadData;
    return std::make_tuple(Field(&C::package, "Package", "package"),
                           Field(&C::objects, "Objects", "objects"),
                           Field(&C::copiedToFullPaths, "CopiedToFullPaths", "copiedToFullPaths"));
  }
};

// The id of the package lies two levels down, at data.package.packageID, with the stored files
// beside it at data.objects.
struct UploadReply {
  std::string code;
  std::string message;
  UploadData data;
  static constexpr const char* kName = "UploadReply";
  static constexpr auto fields() {
    using C = UploadReply;
    return std::make_tuple(Field(&C::code, "Code", "code"),
                           Field(&C::message, "Message", "message"),
                           Field(&C::data, "Data", "data"));
  }
};

// ---------------------------------------------------------------- bindings

struct BindApp {
  // A binding has a "type" at three depths: here, in the detail under info, and in that detail's
  // bindingInfo. They are separate values, so setting one does not set the others.
  std::string type;
  std::string name;
  std::string description;
  // Raw Json because one typed member could not hold the code, dataset and model details, whose
  // keys differ. Decoding a BindApp alone therefore says nothing about the contents of info.
  Json info;  // checked against the detail record of its bindingInfo.type
  static constexpr const char* kName = "BindApp";
  static constexpr auto fields() {
    using C = BindApp;
    return std::make_tuple(Field(&C::type, "Type", "type"), Field(&C::name, "Name", "name"),
                           Field(&C::description, "Description", "description"),
                           Field(&C::info, "Info", "info"));
  }
};

// The extra object puts the list at appSetInfo.apps in the request. The record allows an empty
// list as well as several apps.
struct BindAppSet {
  std::vector<BindApp> apps;
  static constexpr const char* kName = "BindAppSet";
  static constexpr auto fields() {
    return std::make_tuple(Field(&BindAppSet::apps, "Apps", "apps"));
  }
};

// appInstanceID stands beside userID, outside the set, so it applies to the request as a whole and
// not to a single app.
struct BindRequest {
  int64_t userID = 0;
  int64_t appInstanceID = 0;
  BindAppSet appSetInfo;
  static constexpr const char* kName = "BindRequest";
  static constexpr auto fields() {
    using C = BindRequest;
    return std::make_tuple(Field(&C::userID, "UserID", "userID"),
                           Field(&C::appInstanceID, "AppInstanceID", "appInstanceID"),
                           Field(&C::appSetInfo, "AppSetInfo", "appSetInfo"));
  }
};

// Names one cluster through clusterID, a string, where the dataset and model bindings have a list
// called clusterIDs. Under a strict check neither key can replace the other.
struct CodeBindingInfo {
  std::string type;
  std::string name;
  std::string description;
  int64_t imageID = 0;
  // An object's id, while packageID below is a package's id. Both are int64_t, so the compiler
  // will not notice if they are mixed up.
  int64_t bootstrapObjectID = 0;
  int64_t packageID = 0;
  std::string clusterID;
  static constexpr const char* kName = "CodeBindingInfo";
  static constexpr auto fields() {
    using C = CodeBindingInfo;
    return std::make_tuple(Field(&C::type, "Type", "type"), Field(&C::name, "Name", "name"),
                           Field(&C::description, "Description", "description"),
                           Field(&C::imageID, "ImageID", "imageID"),
                           Field(&C::bootstrapObjectID, "BootstrapObjectID", "bootstrapObjectID"),
                           Field(&C::packageID, "PackageID", "packageID"),
                           Field(&C::clusterID, "ClusterID", "clusterID"));
  }
};

// The ids of the single objects stand at this level, but the id of their package is inside
// bindingInfo. A reader that wants both has to look at two depths.
struct CodeAppDetail {
  std::string type;
  std::string localPath;
  std::vector<int64_t> objectIDs;
  CodeBindingInfo bindingInfo;
  static constexpr const char* kName = "CodeAppDetail";
  static constexpr auto fields() {
    using C = CodeAppDetail;
    return std::make_tuple(Field(&C::type, "Type", "type"),
                           Field(&C::localPath, "LocalPath", "localPath"),
                           Field(&C::objectIDs, "ObjectIDs", "objectIDs"),
                           Field(&C::bindingInfo, "BindingInfo", "bindingInfo"));
  }
};

// Compared with CodeBindingInfo, this has a category and a list of clusters, and no image or
// bootstrap object. An imageID in a dataset binding is thus an unknown key to this record.
struct DatasetBindingInfo {
  std::string type;
  std::string name;
  std::string description;
  std::string category;
  int64_t packageID = 0;
  std::vector<std::string> clusterIDs;
  static constexpr const char* kName = "DatasetBindingInfo";
  static constexpr auto fields() {
    using C = DatasetBindingInfo;
    return std::make_tuple(Field(&C::type, "Type", "type"), Field(&C::name, "Name", "name"),
                           Field(&C::description, "Description", "description"),
                           Field(&C::category, "Category", "category"),
                           Field(&C::packageID, "PackageID", "packageID"),
                           Field(&C::clusterIDs, "ClusterIDs", "clusterIDs"));
  }
};

// Differs from CodeAppDetail only in the type of bindingInfo. Keeping two structs is what lets a
// check against one refuse the keys that belong to the other.
struct DatasetAppDetail {
  std::string type;
  std::string localPath;
  std::vector<int64_t> objectIDs;
  DatasetBindingInfo bindingInfo;
  static constexpr const char* kName = "DatasetAppDetail";
  static constexpr auto fields() {
    using C = DatasetAppDetail;
    return std::make_tuple(Field(&C::type, "Type", "type"),
                           Field(&C::localPath, "LocalPath", "localPath"),
                           Field(&C::objectIDs, "ObjectIDs", "objectIDs"),
                           Field(&C::bindingInfo, "BindingInfo", "bindingInfo"));
  }
};

// The members of DatasetBindingInfo plus modelType and env. Both additions are text, and the
// record does not limit which values they take.
struct ModelBindingInfo {
  std::string type;
  std::string name;
  std::string description;
  std::string category;
  std::string modelType;
  std::string env;
  int64_t packageID = 0;
  std::vector<std::string> clusterIDs;
  static constexpr const char* kName = "ModelBindingInfo";
  static constexpr auto fields() {
    using C = ModelBindingInfo;
    return std::make_tuple(
        Field(&C::type, "Type", "type"), Field(&C::name, "Name", "name"),
        Field(&C::description, "Description", "description"),
        Field(&C::category, "Category", "category"), Field(&C::modelType, "ModelType", "modelType"),
        Field(&C::env, "Env", "env"), Field(&C::packageID, "PackageID", "packageID"),
        Field(&C::clusterIDs, "ClusterIDs", "clusterIDs"));
  }
};

// The only one of the three details that lists copies. As in PresignParams, one list holds numbers
// and the other text, and nothing here makes their lengths agree.
struct ModelAppDetail {
  std::string type;
  std::string localPath;
  std::vector<int64_t> objectIDs;
  std::vector<int64_t> copiedTo;
  std::vector<std::string> copiedToFullRoots;
  ModelBindingInfo bindingInfo;
  static constexpr const char* kName = "ModelAppDetail";
  static constexpr auto fields() {
    using C = ModelAppDetail;
    return std::make_tuple(
        Field(&C::type, "Type", "type"), Field(&C::localPath, "LocalPath", "localPath"),
        Field(&C::objectIDs, "ObjectIDs", "objectIDs"), Field(&C::copiedTo, "CopiedTo", "copiedTo"),
        Field(&C::copiedToFullRoots, "CopiedToFullRoots", "copiedToFullRoots"),
        Field(&C::bindingInfo, "BindingInfo", "bindingInfo"));
  }
};

// The reply of a binding; its message holds the JSON of BindOutcome.
struct BindReply {
  std::string code;
  // Has to be decoded a second time: the outer reply yields a string, and that string is itself
  // JSON. For a bindingID of 7 it contains "bindingID":7, with the quotes escaped in the outer
  // text.
  std::string message;
  // Takes the place of data, which this reply does not have, so code written for the usual three
  // keys does not fit it.
  std::string jobSetID;
  static constexpr const char* kName = "BindReply";
  static constexpr auto fields() {
    using C = BindReply;
    return std::make_tuple(Field(&C::code, "Code", "code"),
                           Field(&C::message, "Message", "message"),
                           Field(&C::jobSetID, "JobSetID", "jobSetID"));
  }
};

// error is marked kOmitEmpty and bindingID is not, so an id of 0 is not marked for leaving out.
// This record has to be turned into text before the BindReply around it is written.
struct BindOutcome {
  int64_t bindingID = 0;
  std::string error;
  static constexpr const char* kName = "BindOutcome";
  static constexpr auto fields() {
    using C = BindOutcome;
    return std::make_tuple(Field(&C::bindingID, "BindingID", "bindingID"),
                           Field(&C::error, "Error", "error", kOmitEmpty));
  }
};

// ---------------------------------------------------------------- job sets

struct FileBindingRef {
  // The same pair serves the dataset, model and sub_model of a job and the code of each cluster.
  // type and bindingID are independent here, so whether the binding really is of that type has to
  // be checked elsewhere.
  std::string type;
  int64_t bindingID = 0;
  static constexpr const char* kName = "FileBindingRef";
  static constexpr auto fields() {
    using C = FileBindingRef;
    return std::make_tuple(Field(&C::type, "Type", "type"),
                           Field(&C::bindingID, "BindingID", "bindingID"));
  }
};

// Not a FileBindingRef, because an image is named by "imageID" and not by "bindingID". Merging the
// two types would make one of the keys wrong.
struct ImageRef {
  std::string type;
  int64_t imageID = 0;
  static constexpr const char* kName = "ImageRef";
  static constexpr auto fields() {
    using C = ImageRef;
    return std::make_tuple(Field(&C::type, "Type", "type"),
                           Field(&C::imageID, "ImageID", "imageID"));
  }
};

// The four parts are held by value, so one that was not filled is still there with an empty type
// and an id of 0. Code is not among them because it is chosen per cluster, in JobCluster.
struct JobFilesSpec {
  FileBindingRef dataset;
  FileBindingRef model;
  ImageRef image;
  // The one key in these records written with an underscore, "sub_model". The member has the same
  // spelling, while the Field's name is "SubModel".
  FileBindingRef sub_model;
  static constexpr const char* kName = "JobFilesSpec";
  static constexpr auto fields() {
    using C = JobFilesSpec;
    return std::make_tuple(Field(&C::dataset, "Dataset", "dataset"),
                           Field(&C::model, "Model", "model"), Field(&C::image, "Image", "image"),
                           Field(&C::sub_model, "SubModel", "sub_model"));
  }
};

// Values are text in both maps, so a count of 8 has to be given as "8". std::map holds each key
// once and iterates in key order, so the order in which entries were sent is lost.
struct RuntimeSpec {
  std::map<std::string, std::string> envs;
  std::map<std::string, std::string> params;
  static constexpr const char* kName = "RuntimeSpec";
  static constexpr auto fields() {
    using C = RuntimeSpec;
    return std::make_tuple(Field(&C::envs, "Envs", "envs"), Field(&C::params, "Params", "params"));
  }
};

// One kind of resource per line, with its amounts as whole numbers. The record does not compare
// number with availableValue and accepts any two integers, negative ones included.
struct ResourceLine {
  std::string type;
  std::string name;
  int64_t availableValue = 0;
  int64_t number = 0;
  static constexpr const char* kName = "ResourceLine";
  static constexpr auto fields() {
    using C = ResourceLine;
    return std::make_tuple(Field(&C::type, "Type", "type"), Field(&C::name, "Name", "name"),
                           Field(&C::availableValue, "AvailableValue", "availableValue"),
                           Field(&C::number, "Number", "number"));
  }
};

// Holds what can differ between the clusters of one job: two entries may name different code
// bindings, environment variables and resources, while dataset, model and image are set once in
// JobFilesSpec.
struct JobCluster {
  std::string clusterID;
  RuntimeSpec runtime;
  FileBindingRef code;
  std::vector<ResourceLine> resources;
  static constexpr const char* kName = "JobCluster";
  static constexpr auto fields() {
    using C = JobCluster;
    return std::make_tuple(
        Field(&C::clusterID, "ClusterID", "clusterID"), Field(&C::runtime, "Runtime", "runtime"),
        Field(&C::code, "Code", "code"), Field(&C::resources, "Resources", "resources"));
  }
};

// The strategy is text here, but an integer in JobSetDetail. Neither record converts between them,
// so the code that fills the details has to supply the number.
struct JobResourcesSpec {
  std::string scheduleStrategy;
  std::vector<JobCluster> clusters;
  static constexpr const char* kName = "JobResourcesSpec";
  static constexpr auto fields() {
    using C = JobResourcesSpec;
    return std::make_tuple(Field(&C::scheduleStrategy, "ScheduleStrategy", "scheduleStrategy"),
                           Field(&C::clusters, "Clusters", "clusters"));
  }
};

// These keys start with capitals. "ClusterID" here and "clusterID" in JobCluster are different
// keys, so this list must not be adapted to the style of the others.
struct TargetInputParams {
  std::string PackageName;
  std::string ClusterID;
  std::string Output;
  static constexpr const char* kName = "TargetInputParams";
  static constexpr auto fields() {
    using C = TargetInputParams;
    return std::make_tuple(Field(&C::PackageName, "PackageName", "PackageName"),
                           Field(&C::ClusterID, "ClusterID", "ClusterID"),
                           Field(&C::Output, "Output", "Output"));
  }
};

// targetJobID is text, like localJobID in JobSpec, and not an integer like the ids of packages and
// bindings.
struct TargetJobSpec {
  std::string targetJobID;
  TargetInputParams inputParams;
  static constexpr const char* kName = "TargetJobSpec";
  static constexpr auto fields() {
    using C = TargetJobSpec;
    return std::make_tuple(Field(&C::targetJobID, "TargetJobID", "targetJobID"),
                           Field(&C::inputParams, "InputParams", "inputParams"));
  }
};

struct JobSpec {
  // One record covers several forms of job, so only localJobID and type are free of kOmitEmpty;
  // the other seven fields carry it. Which of them belong together for a given type is not
  // expressed here.
  std::string localJobID;
  std::string name;
  std::string description;
  std::string type;
  std::string jobSetID;
  // An optional keeps "not given" apart from "given but empty", which a plain struct could not do.
  // Test it before use, since dereferencing an empty optional is undefined behaviour. The same
  // goes for jobResources.
  std::optional<JobFilesSpec> files;
  std::optional<JobResourcesSpec> jobResources;
  std::vector<TargetJobSpec> targetJob;
  bool onlyCreate = false;
  static constexpr const char* kName = "JobSpec";
  static constexpr auto fields() {
    using C = JobSpec;
    return std::make_tuple(Field(&C::localJobID, "LocalJobID", "localJobID"),
                           Field(&C::name, "Name", "name", kOmitEmpty),
                           Field(&C::description, "Description", "description", kOmitEmpty),
                           Field(&C::type, "Type", "type"),
                           Field(&C::jobSetID, "JobSetID", "jobSetID", kOmitEmpty),
                           Field(&C::files, "Files", "files", kOmitEmpty),
                           Field(&C::jobResources, "JobResources", "jobResources", kOmitEmpty),
                           Field(&C::targetJob, "TargetJob", "targetJob", kOmitEmpty),
                           Field(&C::onlyCreate, "OnlyCreate", "onlyCreate", kOmitEmpty));
  }
};

// Keeps the jobs in the order given, since it is a vector. Two jobs with the same localJobID would
// both be kept, as the record does not look for duplicates.
struct JobSetSpec {
  std::vector<JobSpec> jobs;
  static constexpr const char* kName = "JobSetSpec";
  static constexpr auto fields() {
    return std::make_tuple(Field(&JobSetSpec::jobs, "Jobs", "jobs"));
  }
};

// The jobs are reached at jobSetInfo.jobs, two levels below the request, next to a userID that
// applies to all of them.
struct SubmitRequest {
  int64_t userID = 0;
  JobSetSpec jobSetInfo;
  static constexpr const char* kName = "SubmitRequest";
  static constexpr auto fields() {
    using C = SubmitRequest;
    return std::make_tuple(Field(&C::userID, "UserID", "userID"),
                           Field(&C::jobSetInfo, "JobSetInfo", "jobSetInfo"));
  }
};

// The entries are raw Json, so this record fixes that there is a list but not what an entry looks
// like. By default the list is empty.
struct FilesUploadScheme {
  std::vector<Json> localFileUploadSchemes;
  static constexpr const char* kName = "FilesUploadScheme";
  static constexpr auto fields() {
    return std::make_tuple(Field(&FilesUploadScheme::localFileUploadSchemes,
                                 "LocalFileUploadSchemes", "localFileUploadSchemes"));
  }
};

// jobSetID is text and has no integer counterpart. The message here is separate from the one in
// SubmitReply, so a reply has two texts at different depths.
struct SubmitData {
  std::string jobSetID;
  FilesUploadScheme filesUploadScheme;
  std::string message;
  static constexpr const char* kName = "SubmitData";
  static constexpr auto fields() {
    using C = SubmitData;
    return std::make_tuple(Field(&C::jobSetID, "JobSetID", "jobSetID"),
                           Field(&C::filesUploadScheme, "FilesUploadScheme", "filesUploadScheme"),
                           Field(&C::message, "Message", "message"));
  }
};

// The new job set's id is at data.jobSetID, not at the top level where BindReply has its jobSetID.
struct SubmitReply {
  std::string code;
  std::string message;
  SubmitData data;
  static constexpr const char* kName = "SubmitReply";
  static constexpr auto fields() {
    using C = SubmitReply;
    return std::make_tuple(Field(&C::code, "Code", "code"),
                           Field(&C::message, "Message", "message"),
                           Field(&C::data, "Data", "data"));
  }
};

// ---------------------------------------------------------------- job details and logs

struct SubTask {
  std::string id;
  std::string name;
  // Spelled "clusterId" with a small d, as are the other sub-task keys of this kind, while
  // requests use "clusterID". A reader of both needs both spellings.
  std::string clusterId;
  std::string clusterName;
  std::string status;
  std::string remark;
  std::string inferUrl;
  std::string workDir;
  std::string appName;
  // Plain text, so a time that is not known can stay an empty string without an invented date.
  std::string startTime;
  std::string endTime;
  static constexpr const char* kName = "SubTask";
  static constexpr auto fields() {
    using C = SubTask;
    return std::make_tuple(
        Field(&C::id, "ID", "id"), Field(&C::name, "Name", "name"),
        Field(&C::clusterId, "ClusterID", "clusterId"),
        Field(&C::clusterName, "ClusterName", "clusterName"), Field(&C::status, "Status", "status"),
        Field(&C::remark, "Remark", "remark"), Field(&C::inferUrl, "InferURL", "inferUrl"),
        Field(&C::workDir, "WorkDir", "workDir"), Field(&C::appName, "AppName", "appName"),
        Field(&C::startTime, "StartTime", "startTime"), Field(&C::endTime, "EndTime", "endTime"));
  }
};

// Two lists lie side by side: clusterInfos reuses the entries of the cluster listing, and
// subTaskInfos has one record per sub-task. A sub-task names its cluster by text, and nothing here
// ensures that this cluster is in the first list.
struct JobSetDetail {
  std::string name;
  std::string description;
  std::string startTime;
  std::string endTime;
  int64_t strategy = 0;
  int64_t synergyStatus = 0;
  std::vector<ClusterEntry> clusterInfos;
  std::vector<SubTask> subTaskInfos;
  // Text in spite of its name, as is adapterTypeDict. A nested object under either key would need
  // another member type.
  std::string taskTypeDict;
  std::string adapterTypeDict;
  static constexpr const char* kName = "JobSetDetail";
  static constexpr auto fields() {
    using C = JobSetDetail;
    return std::make_tuple(
        Field(&C::name, "Name", "name"), Field(&C::description, "Description", "description"),
        Field(&C::startTime, "StartTime", "startTime"), Field(&C::endTime, "EndTime", "endTime"),
        Field(&C::strategy, "Strategy", "strategy"),
        Field(&C::synergyStatus, "SynergyStatus", "synergyStatus"),
        Field(&C::clusterInfos, "ClusterInfos", "clusterInfos"),
        Field(&C::subTaskInfos, "SubTaskInfos", "subTaskInfos"),
        Field(&C::taskTypeDict, "TaskTypeDict", "taskTypeDict"),
        Field(&C::adapterTypeDict, "AdapterTypeDict", "adapterTypeDict"));
  }
};

// The state of the work is found per sub-task, at data.subTaskInfos[i].status. The outer code
// describes the reply itself, so the two must not be confused.
struct DetailsReply {
  std::string code;
  std::string message;
  JobSetDetail data;
  static constexpr const char* kName = "DetailsReply";
  static constexpr auto fields() {
    using C = DetailsReply;
    return std::make_tuple(Field(&C::code, "Code", "code"),
                           Field(&C::message, "Message", "message"),
                           Field(&C::data, "Data", "data"));
  }
};

// The instance record is the one orvalo itself reads; the simulator answers with it.
using ::orvalo::InferenceInstance;

// An exception to the separate records in this header: instance has the program's own type, so an
// edit to InferenceInstance changes both sides at once and a wrong key there would not show up as
// a difference.
struct InferenceDetail {
  std::string type;
  InferenceInstance instance;
  std::vector<SubTask> subTaskInfos;
  static constexpr const char* kName = "InferenceDetail";
  static constexpr auto fields() {
    using C = InferenceDetail;
    return std::make_tuple(Field(&C::type, "Type", "type"),
                           Field(&C::instance, "Instance", "instance"),
                           Field(&C::subTaskInfos, "SubTaskInfos", "subTaskInfos"));
  }
};

// Has the outer keys of DetailsReply but another object under "data", so a reader has to know
// which of the two it asked for before decoding.
struct InferenceDetailsReply {
  std::string code;
  std::string message;
  InferenceDetail data;
  static constexpr const char* kName = "InferenceDetailsReply";
  static constexpr auto fields() {
    using C = InferenceDetailsReply;
    return std::make_tuple(Field(&C::code, "Code", "code"),
                           Field(&C::message, "Message", "message"),
                           Field(&C::data, "Data", "data"));
  }
};

struct LogReply {
  std::string code;
  std::string message;
  // The log is one string directly under "data", where most replies have an object. Line breaks
  // within it are escaped in the JSON and come back when it is decoded.
  std::string data;
  static constexpr const char* kName = "LogReply";
  static constexpr auto fields() {
    using C = LogReply;
    return std::make_tuple(Field(&C::code, "Code", "code"),
                           Field(&C::message, "Message", "message"),
                           Field(&C::data, "Data", "data"));
  }
};

// ---------------------------------------------------------------- results

struct ResultsRequest {
  // Both ids are text. A localJobID is picked by the submitter, so it takes the jobSetID as well
  // to single out one job.
  std::string jobSetID;
  std::string localJobID;
  static constexpr const char* kName = "ResultsRequest";
  static constexpr auto fields() {
    using C = ResultsRequest;
    return std::make_tuple(Field(&C::jobSetID, "JobSetID", "jobSetID"),
                           Field(&C::localJobID, "LocalJobID", "localJobID"));
  }
};

// jsonData is a string, so any JSON put into it is escaped text that a reader has to parse
// separately, just as with BindReply's message.
struct ClusterStorage {
  std::string clusterID;
  int64_t storageID = 0;
  std::string jsonData;
  static constexpr const char* kName = "ClusterStorage";
  static constexpr auto fields() {
    using C = ClusterStorage;
    return std::make_tuple(Field(&C::clusterID, "ClusterID", "clusterID"),
                           Field(&C::storageID, "StorageID", "storageID"),
                           Field(&C::jsonData, "JsonData", "jsonData"));
  }
};

// One package and the clusters it is stored on, with an entry per cluster. The list can be empty,
// which leaves the package named but without a location.
struct DataDistribute {
  std::string dataName;
  int64_t packageID = 0;
  std::vector<ClusterStorage> clusters;
  static constexpr const char* kName = "DataDistribute";
  static constexpr auto fields() {
    using C = DataDistribute;
    return std::make_tuple(Field(&C::dataName, "DataName", "dataName"),
                           Field(&C::packageID, "PackageID", "packageID"),
                           Field(&C::clusters, "Clusters", "clusters"));
  }
};

// DataDistribute with output added. It is a type of its own, so that the "output" key appears for
// code and not for datasets, images or models.
struct CodeDistribute {
  std::string dataName;
  int64_t packageID = 0;
  std::string output;
  std::vector<ClusterStorage> clusters;
  static constexpr const char* kName = "CodeDistribute";
  static constexpr auto fields() {
    using C = CodeDistribute;
    return std::make_tuple(
        Field(&C::dataName, "DataName", "dataName"), Field(&C::packageID, "PackageID", "packageID"),
        Field(&C::output, "Output", "output"), Field(&C::clusters, "Clusters", "clusters"));
  }
};

// Each kind is a list, even where a job names just one, so a reader has to handle an empty list
// before it takes the first element. code alone uses the type with output.
struct DataDistributes {
  std::vector<DataDistribute> dataset;
  std::vector<CodeDistribute> code;
  std::vector<DataDistribute> image;
  std::vector<DataDistribute> model;
  static constexpr const char* kName = "DataDistributes";
  static constexpr auto fields() {
    using C = DataDistributes;
    return std::make_tuple(Field(&C::dataset, "Dataset", "dataset"),
                           Field(&C::code, "Code", "code"), Field(&C::image, "Image", "image"),
                           Field(&C::model, "Model", "model"));
  }
};

struct JobSubmitDetail {
  std::string name;
  std::string description;
  // Not a JobResourcesSpec: raw Json can return the submitted value without passing it through a
  // typed record, which could drop or reorder keys.
  Json jobResources;  // the job's resources as they were submitted
  DataDistributes dataDistributes;
  static constexpr const char* kName = "JobSubmitDetail";
  static constexpr auto fields() {
    using C = JobSubmitDetail;
    return std::make_tuple(Field(&C::name, "Name", "name"),
                           Field(&C::description, "Description", "description"),
                           Field(&C::jobResources, "JobResources", "jobResources"),
                           Field(&C::dataDistributes, "DataDistributes", "dataDistributes"));
  }
};

// Puts the type beside the details, so the job's name is at info.name and not directly in the
// summary.
struct JobSubmitSummary {
  std::string type;
  JobSubmitDetail info;
  static constexpr const char* kName = "JobSubmitSummary";
  static constexpr auto fields() {
    using C = JobSubmitSummary;
    return std::make_tuple(Field(&C::type, "Type", "type"), Field(&C::info, "Info", "info"));
  }
};

// Groups result files by cluster. The files are the same StoredObject records that an upload
// returns, so their sizes carry the kAsString flag here too.
struct ResultFileSet {
  std::string clusterID;
  std::vector<StoredObject> objects;
  static constexpr const char* kName = "ResultFileSet";
  static constexpr auto fields() {
    using C = ResultFileSet;
    return std::make_tuple(Field(&C::clusterID, "ClusterID", "clusterID"),
                           Field(&C::objects, "Objects", "objects"));
  }
};

// Joins what was submitted with what came out of it. status and errorMsg are independent strings,
// so the code that fills them has to keep an error text from standing beside a status that
// contradicts it.
struct QtxJob {
  std::string taskID;
  JobSubmitSummary jobSubmitInfo;
  std::vector<ResultFileSet> resultFiles;
  std::string status;
  std::string errorMsg;
  static constexpr const char* kName = "QtxJob";
  static constexpr auto fields() {
    using C = QtxJob;
    return std::make_tuple(Field(&C::taskID, "TaskID", "taskID"),
                           Field(&C::jobSubmitInfo, "JobSubmitInfo", "jobSubmitInfo"),
                           Field(&C::resultFiles, "ResultFiles", "resultFiles"),
                           Field(&C::status, "Status", "status"),
                           Field(&C::errorMsg, "ErrorMsg", "errorMsg"));
  }
};

// Adds one level with a single key, so a job's state is read from data.qtxJobData.status. Dropping
// this struct would move every key below it up a level.
struct ResultDetail {
  QtxJob qtxJobData;
  static constexpr const char* kName = "ResultDetail";
  static constexpr auto fields() {
    return std::make_tuple(Field(&ResultDetail::qtxJobData, "QtxJobData", "qtxJobData"));
  }
};

// The deepest of the replies: the package of a dataset is at
// data.qtxJobData.jobSubmitInfo.info.dataDistributes.dataset[0].packageID. Renaming a key on that
// path breaks each reader of the values below it.
struct ResultsReply {
  std::string code;
  std::string message;
  ResultDetail data;
  static constexpr const char* kName = "ResultsReply";
  static constexpr auto fields() {
    using C = ResultsReply;
    return std::make_tuple(Field(&C::code, "Code", "code"),
                           Field(&C::message, "Message", "message"),
                           Field(&C::data, "Data", "data"));
  }
};

}  // namespace orvalo::sim
