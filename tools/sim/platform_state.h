// What the simulated platform's exchange families share, for the platform's own source files
// only (platform*.cpp): the records of its state (packages, bindings, job sets, presign
// tickets), which Platform guards with its mutex, and a few helpers.
//
// The families, one file each around this state:
//   platform.cpp            construction, routing, failure envelopes, the token check
//   platform_config.cpp     the configuration server's settings document
//   platform_login.cpp      login and the cluster listing
//   platform_storage.cpp    presigned addresses, uploads and downloads of packages
//   platform_bindings.cpp   bindings of code, datasets and models
//   platform_jobsets.cpp    job sets: submission, stop, details, logs and results
//   platform_inference.cpp  the inference instances of running inference job sets
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace orvalo::sim {

// ---------------------------------------------------------------- state records

struct Platform::Package {
  PackageInfo info;
  int64_t user_id = 0;
  std::string kind;  // the bucket's kind: "code", "dataset", "model", "result", ...
  std::vector<StoredObject> objects;
  std::vector<std::string> copied;
  std::filesystem::path dir;  // the files live below dir / "files"
};

// The record of one stored file `data` at `path` of package `packageID`.
StoredObject NewStoredObject(int64_t objectID, int64_t packageID, const std::string& path,
                             std::string_view data, const DateTime& now);

struct Platform::Binding {
  int64_t id = 0;
  std::string kind;  // "code", "dataset" or "model"
  int64_t user_id = 0;
  int64_t package_id = 0;
  std::string name;
  int64_t bootstrap_object = 0;
  int64_t image_id = 0;
  std::string cluster_id;
};

struct Platform::JobSet {
  std::string id;
  bool inference = false;
  int64_t user_id = 0;
  std::string name;
  std::string type;
  std::string cluster_id;
  int64_t image_id = 0;
  std::map<std::string, std::string> envs;
  std::map<std::string, std::string> params;
  std::vector<ResourceLine> resources;
  Json job_resources;
  int64_t code_binding = 0;
  int64_t dataset_binding = 0;
  int64_t model_binding = 0;
  int64_t sub_model_binding = 0;
  std::string start_command;
  Clock::TimePoint submitted;
  DateTime submitted_at;
  std::optional<Clock::TimePoint> stopped;
  // The statuses ended early by an advance: step index -> when. A held status
  // (`until: advanced`) ends only so.
  std::map<size_t, Clock::TimePoint> advanced;
  int64_t result_package = 0;
};

struct Platform::Ticket {
  bool upload = false;
  int64_t user_id = 0;
  PresignParams params;
  std::string kind;  // bucket kind of an upload
  Clock::TimePoint expires;
};

namespace platform_internal {

// A duration of `s` seconds (fractions kept).
Duration Seconds(double s);

// `n` random lowercase hexadecimal digits (tokens, ticket ids).
std::string RandomHex(size_t n);

// The reply whose body is the record's JSON text.
template <class R>
SimReply JsonReply(const R& record, int status = 200) {
  SimReply r;
  r.status = status;
  r.body = ToJsonText(record);
  return r;
}

// The failure code and message of creating a package under a name its bucket already holds.
inline constexpr const char* kPackageExists = "PackageExists";
std::string PackageExistsMessage(int64_t bucket_id, const std::string& name);

// The failure code of naming an application or a job set with a name already in use.
inline constexpr const char* kNameExists = "NameExists";

// Parses a JSON body; the error names the problem for the 400 reply.
Result<Json> ParseBody(const SimRequest& req);

// Writes `data` to `p`, replacing it.
Status WriteFile(const std::filesystem::path& p, std::string_view data);

}  // namespace platform_internal
}  // namespace orvalo::sim
