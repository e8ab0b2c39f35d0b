// Records of the storage service: the file set of an upload, the identity of a new package,
// the presign exchange and the upload reply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/record.h"
#include "models/reply.h"

namespace orvalo {

// The file set of one upload (in memory only): every file's name in the upload is its path
// relative to FilePrefix.
struct UploadFileConfig {
  std::string FilePrefix;
  std::vector<std::string> Files;
};

// The identity of the package to create.
struct PackageCreateLoadInfo {
  int64_t UserID = 0;
  int64_t BucketID = 0;
  std::string Name;

  static constexpr const char* kName = "PackageCreateLoadInfo";
  static constexpr auto fields() {
    using C = PackageCreateLoadInfo;
    return std::make_tuple(Field(&C::UserID, "UserID", "userID"),
                           Field(&C::BucketID, "BucketID", "bucketID"),
                           Field(&C::Name, "Name", "name"));
  }
};

// Parameters of a presign request; every member is always written. CopyTo and CopyPath are
// null when empty (code packages are not copied; downloads copy nothing).
struct PresignedPackageCreateUploadParam {
  int64_t BucketID = 0;
  std::string Name;
  int64_t PackageID = 0;
  bool Zip = false;
  std::vector<int64_t> CopyTo;
  std::vector<std::string> CopyPath;

  static constexpr const char* kName = "PresignedPackageCreateUploadParam";
  static constexpr auto fields() {
    using C = PresignedPackageCreateUploadParam;
    return std::make_tuple(
        Field(&C::BucketID, "BucketID", "bucketID"), Field(&C::Name, "Name", "name"),
        Field(&C::PackageID, "PackageID", "packageID"), Field(&C::Zip, "Zip", "zip"),
        Field(&C::CopyTo, "CopyTo", "copyTo", kNullIfEmpty),
        Field(&C::CopyPath, "CopyPath", "copyToPath", kNullIfEmpty));
  }
};

struct PresignedPackageCreateUploadInfo {
  std::string Type;  // "createUpload" or "batchDownload"
  PresignedPackageCreateUploadParam Param;

  static constexpr const char* kName = "PresignedPackageCreateUploadInfo";
  static constexpr auto fields() {
    using C = PresignedPackageCreateUploadInfo;
    return std::make_tuple(Field(&C::Type, "Type", "type"), Field(&C::Param, "Param", "params"));
  }
};

// The body of every presign request.
struct PresignedPackageCreateUpload {
  int64_t UserID = 0;
  PresignedPackageCreateUploadInfo Info;

  static constexpr const char* kName = "PresignedPackageCreateUpload";
  static constexpr auto fields() {
    using C = PresignedPackageCreateUpload;
    return std::make_tuple(Field(&C::UserID, "UserID", "userID"), Field(&C::Info, "Info", "info"));
  }
};

struct PresignedPackageCreateUploadData {
  std::string PresignUrl;

  static constexpr const char* kName = "PresignedPackageCreateUploadData";
  static constexpr auto fields() {
    using C = PresignedPackageCreateUploadData;
    return std::make_tuple(Field(&C::PresignUrl, "PresignUrl", "presignUrl"));
  }
};

// The presign reply; Code "OK" means success.
using PresignedPackageCreateUploadResp = PlatformReply<PresignedPackageCreateUploadData, "PresignedPackageCreateUploadResp">;

struct Redundancy {
  std::string Type;

  static constexpr const char* kName = "Redundancy";
  static constexpr auto fields() {
    return std::make_tuple(Field(&Redundancy::Type, "Type", "type"));
  }
};

// One stored file of a package. Size travels as a JSON string.
struct FileObject {
  int64_t ObjectID = 0;
  int64_t PackageID = 0;
  std::string Path;
  int64_t Size = 0;
  std::string FileHash;
  Redundancy Redundancy_;
  DateTime CreateTime;
  DateTime UpdateTime;

  static constexpr const char* kName = "FileObject";
  static constexpr auto fields() {
    using C = FileObject;
    return std::make_tuple(
        Field(&C::ObjectID, "ObjectID", "objectID"), Field(&C::PackageID, "PackageID", "packageID"),
        Field(&C::Path, "Path", "path"), Field(&C::Size, "Size", "size", kAsString),
        Field(&C::FileHash, "FileHash", "fileHash"),
        Field(&C::Redundancy_, "Redundancy", "redundancy"),
        Field(&C::CreateTime, "CreateTime", "createTime"),
        Field(&C::UpdateTime, "UpdateTime", "updateTime"));
  }
};

struct Package {
  int64_t PackageID = 0;
  std::string Name;
  int64_t BucketID = 0;
  DateTime CreateTime;
  std::string State;

  static constexpr const char* kName = "Package";
  static constexpr auto fields() {
    using C = Package;
    return std::make_tuple(
        Field(&C::PackageID, "PackageID", "packageID"), Field(&C::Name, "Name", "name"),
        Field(&C::BucketID, "BucketID", "bucketID"),
        Field(&C::CreateTime, "CreateTime", "createTime"), Field(&C::State, "State", "state"));
  }
};

struct PackageData {
  Package Package_;
  std::vector<FileObject> Objects;
  std::vector<std::string> CopyToFullPaths;

  static constexpr const char* kName = "PackageData";
  static constexpr auto fields() {
    using C = PackageData;
    return std::make_tuple(
        Field(&C::Package_, "Package", "package"),
        Field(&C::Objects, "Objects", "objects", kNullIfEmpty),
        Field(&C::CopyToFullPaths, "CopyToFullPaths", "copiedToFullPaths", kNullIfEmpty));
  }
};

// The reply of an upload; Code "OK" means success.
using PackageCreateResponse = PlatformReply<PackageData, "PackageCreateResponse">;

}  // namespace orvalo
