// Records of one training run as the command line describes it; also the JSON body of the
// HTTP service's code upload.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/record.h"

namespace orvalo {

// The secret flags act only on text forms and on Masked copies. Encode ignores them, so the JSON
// form carries GitPassword, SshKey and the credentials in GitUrl unmasked.
struct CodeConfig {
  int64_t ID = 0;
  std::string CodeRepoName;
  int64_t CodeRepoVis = 0;
  bool IsPublic = false;
  std::string GitUrl;
  std::string GitBranch;
  std::string VerifyMode;
  std::string GitUserName;
  std::string GitPassword;
  std::string SshKey;
  std::string MountPath;

  static constexpr const char* kName = "CodeConfig";
  // The order here is the order of the JSON keys, the text form and the lines of a failed required
  // check. A member left out of the list is neither encoded, decoded, printed nor masked.
  static constexpr auto fields() {
    using C = CodeConfig;
    return std::make_tuple(
        Field(&C::ID, "ID", "id", kRequired),
        Field(&C::CodeRepoName, "CodeRepoName", "code_repo_name", kRequired),
        Field(&C::CodeRepoVis, "CodeRepoVis", "code_repo_vis"),
        Field(&C::IsPublic, "IsPublic", "is_public"),
        Field(&C::GitUrl, "GitUrl", "git_url", kRequired | kSecretURL),
        Field(&C::GitBranch, "GitBranch", "git_branch", kRequired),
        Field(&C::VerifyMode, "VerifyMode", "verify_mode"),
        Field(&C::GitUserName, "GitUserName", "git_user_name"),
        Field(&C::GitPassword, "GitPassword", "git_password", kSecret),
        Field(&C::SshKey, "SshKey", "ssh_key", kSecret),
        Field(&C::MountPath, "MountPath", "mount_path", kRequired));
  }
};

// One element of ResourceConfig::Resources. Decoding passes the list's path on without an index,
// so a wrong type in whichever element is reported as "ResourceConfig.resources.type" when a
// ResourceConfig is decoded by itself.
struct ResourcesItem {
  std::string Type;
  std::string Name;
  int64_t AvailableValue = 0;
  int64_t Number = 0;

  static constexpr const char* kName = "ResourcesItem";
  static constexpr auto fields() {
    using C = ResourcesItem;
    return std::make_tuple(Field(&C::Type, "Type", "type", kRequired),
                           Field(&C::Name, "Name", "name", kRequired),
                           Field(&C::AvailableValue, "AvailableValue", "availableValue", kRequired),
                           Field(&C::Number, "Number", "number"));
  }
};

// Key matching ignores letter case but not underscores: "clusterid" fills ClusterID, while
// "cluster_id" is an unknown key and is skipped.
struct ResourceConfig {
  std::string ClusterID;
  std::string Type;
  std::string Name;
  int64_t TotalCount = 0;
  int64_t AvailableCount = 0;
  std::optional<std::vector<ResourcesItem>> Resources;  // absent and empty differ on the wire

  static constexpr const char* kName = "ResourceConfig";
  static constexpr auto fields() {
    using C = ResourceConfig;
    return std::make_tuple(Field(&C::ClusterID, "ClusterID", "clusterID", kRequired),
                           Field(&C::Type, "Type", "type"), Field(&C::Name, "Name", "name"),
                           Field(&C::TotalCount, "TotalCount", "totalCount"),
                           Field(&C::AvailableCount, "AvailableCount", "availableCount"),
                           Field(&C::Resources, "Resources", "resources"));
  }
};

struct DataResourceConfig {
  // Narrower than GitID: a JSON id of 2147483648 does not fit and fails decoding with an error
  // naming int32.
  int32_t Id = 0;
  std::string Name;
  std::string Version;
  std::string Path;
  std::string Identifier;
  std::string Owner;
  std::string MountPath;
  int64_t GitID = 0;

  static constexpr const char* kName = "DataResourceConfig";
  static constexpr auto fields() {
    using C = DataResourceConfig;
    // Every member is required, and zero counts as missing for the integers, so a check of a
    // default value reports eight lines.
    return std::make_tuple(Field(&C::Id, "Id", "id", kRequired),
                           Field(&C::Name, "Name", "name", kRequired),
                           Field(&C::Version, "Version", "version", kRequired),
                           Field(&C::Path, "Path", "path", kRequired),
                           Field(&C::Identifier, "Identifier", "identifier", kRequired),
                           Field(&C::Owner, "Owner", "owner", kRequired),
                           Field(&C::MountPath, "MountPath", "mount_path", kRequired),
                           Field(&C::GitID, "GitID", "git_id", kRequired));
  }
};

struct RunConfig {
  // The trailing underscore keeps the member from hiding its own type's name inside this struct;
  // text forms still print "CodeConfig".
  CodeConfig CodeConfig_;
  ResourceConfig Resource;
  int64_t Image = 0;
  std::string Command;
  // Values must be JSON strings: {"lr": 0.1} is a type error, while {"lr": null} keeps the key
  // with an empty text. The map sorts its keys, so the order they were written in is lost.
  std::optional<std::map<std::string, std::string>> RunArgs;  // absent and empty differ
  DataResourceConfig Dataset;
  DataResourceConfig ModelName;
  std::string TaskOutput;

  static constexpr const char* kName = "RunConfig";
  static constexpr auto fields() {
    using C = RunConfig;
    // No member is flagged kRequired and CheckRequiredMembers does not descend, so on a RunConfig
    // it succeeds whatever the contents; the nested records' flags count only when each is checked
    // itself. A missing "dataset" decodes to the same zero record as {}, and encoding writes it
    // back with all its keys.
    return std::make_tuple(Field(&C::CodeConfig_, "CodeConfig", "code_config"),
                           Field(&C::Resource, "Resource", "resource"),
                           Field(&C::Image, "Image", "image"),
                           Field(&C::Command, "Command", "command"),
                           Field(&C::RunArgs, "RunArgs", "run_args"),
                           Field(&C::Dataset, "Dataset", "dataset"),
                           Field(&C::ModelName, "ModelName", "model_name"),
                           Field(&C::TaskOutput, "TaskOutput", "task_output"));
  }
};

}  // namespace orvalo
