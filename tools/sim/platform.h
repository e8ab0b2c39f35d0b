// The simulated platform: users and tokens, the storage service (packages kept on disk,
// presigned addresses), the application service (bindings), the job service (job sets that
// move through scripted statuses, their logs and results) and the configuration server's
// settings document.
//
// Platform knows nothing of HTTP servers: Handle() takes a parsed request and returns the
// reply to send. The server (simulator.h) routes requests here, injects faults and writes
// the access lines.
//
// Each exchange family is served by a file of its own around the shared state
// (platform_state.h lists them).
//
// Thread-safety: every member function may be called from any thread at once. State is
// guarded by one mutex; file writes of uploads and archive builds run outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform_records.h"
#include "scenario.h"

namespace orvalo::sim {

// One request as the platform sees it.
struct SimRequest {
  std::string method;                        // "GET", "POST", ...
  std::string path;                          // repeated "/" collapsed, no query
  std::map<std::string, std::string> query;  // decoded; the first value of each key
  std::string authorization;                 // the "Authorization" header
  std::string content_type;                  // the "Content-Type" header
  const std::string* body = nullptr;         // never null while Handle runs
};

// One reply. When `file` is set the body is that file's content (streamed by the server).
struct SimReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string file;
  std::string note;  // a short reason appended to the access line (never a secret)
};

struct PlatformOptions {
  std::string base_url;    // the platform's address as handed out, ending in "/"
  std::string login_path;  // path of the login exchange, beginning with "/"
  std::string user;
  std::string password;
  std::filesystem::path state_dir;  // exists; packages, bindings and job sets go below it
  std::string config_doc;           // served verbatim when not empty; else generated (see below)
  Scenario scenario;
  Clock* clock = nullptr;  // not owned; RealClock() when null
};

// The paths the platform serves besides the platform's own.
inline constexpr const char* kConfigPath = "/nacos/v1/cs/configs";
inline constexpr const char* kHealthPath = "/sim/health";
inline constexpr const char* kUploadPrefix = "/sim/storage/upload/";
inline constexpr const char* kDownloadPrefix = "/sim/storage/download/";
inline constexpr const char* kInferPrefix = "/sim/infer/";
inline constexpr const char* kDataID = "remote-task-config";
inline constexpr const char* kGroup = "RIRE";
inline constexpr int64_t kUserID = 1001;

class Platform {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Platform>> New(PlatformOptions opts);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The exchange a request belongs to (one of kExchanges, "health" or "infer"), or empty
  // text when no route matches. A submission whose job is "StopInference" is "stop".
  std::string ExchangeOf(const SimRequest& req) const;

  // Serves the request. Never throws for anything a peer can send.
  SimReply Handle(const std::string& exchange, const SimRequest& req);

  // The reply of a failed exchange in that exchange's own envelope: `code` (a text or an
  // integer; null for the service's default failure code) and `message`.
  SimReply FailureReply(const std::string& exchange, int http_status, const Json& code,
                        const std::string& message) const;

  // A reply that the caller cannot read: JSON cut off, a broken archive or settings text.
  SimReply MalformedReply(const std::string& exchange) const;

  // The reply of a name_taken fault: the failure the platform gives when the name a request
  // would create is already in use. Nothing is created. HTTP 200 with
  //   presign, upload  code "PackageExists", message "bucket <bucketID> already holds a
  //                    package named <name>" (an upload's bucket and name are those of its
  //                    presigned address, which is used up as by any upload)
  //   bind             code "NameExists", message {"bindingID":0,"error":"application name
  //                    <name> is already taken"}
  //   submit           code "NameExists", message "job set name <name> is already taken" (a
  //                    job set is named by its first job)
  // A request that names nothing to create (a download's presign, a body or an address the
  // platform cannot read) gets its normal reply instead, which says what is wrong with it.
  SimReply NameTakenReply(const std::string& exchange, const SimRequest& req);

  // The control call that ends the current status of job set `job_set_id` now, so that it
  // moves on to the next status of its scenario (a held status ends only so; a timed one
  // ends early). HTTP 200 with {"jobSetID", "from", "status"} (the status it left and the
  // one it is in now); 404 for an unknown job set, 409 for one that was stopped or is in its
  // last status, with {"error": "<why>"}.
  SimReply Advance(const std::string& job_set_id);

  // The settings document as served.
  std::string ConfigDocument() const;

  const std::string& BaseURL() const { return opts_.base_url; }

 private:
  struct Package;
  struct Binding;
  struct JobSet;
  struct Ticket;
  struct TokenInfo {
    int64_t user_id = 0;
    Clock::TimePoint issued;
    int64_t number = 0;  // the n-th login of this run: named in the access lines
  };

  explicit Platform(PlatformOptions opts);
  Status Init();

  // Checks the bearer token; the user id, or the 401 reply.
  std::optional<SimReply> CheckToken(const std::string& exchange, const SimRequest& req,
                                     int64_t* user_id);

  SimReply Config(const SimRequest& req);
  SimReply Login(const SimRequest& req);
  SimReply Clusters(const SimRequest& req);
  SimReply Presign(const SimRequest& req, int64_t user_id);
  SimReply Upload(const SimRequest& req, int64_t user_id);
  SimReply Download(const SimRequest& req, int64_t user_id);
  SimReply Bind(const SimRequest& req, int64_t user_id);
  SimReply Submit(const SimRequest& req, int64_t user_id);
  SimReply Stop(const SimRequest& req, int64_t user_id);
  SimReply Details(const SimRequest& req, int64_t user_id);
  SimReply Logs(const SimRequest& req, int64_t user_id);
  SimReply Results(const SimRequest& req, int64_t user_id);
  SimReply Infer(const SimRequest& req);

  // With mu_ held.
  const std::vector<StatusStep>& StepsOf(const JobSet& js) const;
  // When each status the job set has reached by `at` began, counted from its submission:
  // the last entry is the status it is in at `at`.
  std::vector<Duration> Reached(const JobSet& js, Clock::TimePoint at) const;
  // When the job set's last status began, if it has by `now`.
  std::optional<Clock::TimePoint> FinishedAt(const JobSet& js, Clock::TimePoint now) const;
  std::string StatusOf(const JobSet& js, Clock::TimePoint now) const;
  std::string LogOf(const JobSet& js, Clock::TimePoint now) const;
  bool ResultReady(const JobSet& js, Clock::TimePoint now) const;
  const ClusterEntry* FindCluster(const std::string& id) const;
  std::string InferURL(const std::string& job_set_id) const;

  // Creates the result package of a finished training job set (no lock held on entry).
  Result<int64_t> MakeResultPackage(const std::string& job_set_id);
  // The archive of a package in the scenario's format, built once (no lock held on entry).
  Result<std::filesystem::path> ArchiveOf(int64_t package_id, std::string* file_name);

  void Persist(const std::filesystem::path& file, const Json& j) const;

  PlatformOptions opts_;
  Clock* clock_;
  BucketIDs buckets_;

  mutable std::mutex mu_;
  std::map<std::string, TokenInfo> tokens_;
  std::map<std::string, std::shared_ptr<Ticket>> tickets_;
  std::map<int64_t, std::shared_ptr<Package>> packages_;
  std::map<int64_t, std::shared_ptr<Binding>> bindings_;
  std::map<std::string, std::shared_ptr<JobSet>> job_sets_;
  int64_t next_package_ = 3001;
  int64_t next_object_ = 40001;
  int64_t next_binding_ = 5001;
  int64_t next_job_set_ = 8001;

  std::mutex archive_mu_;  // one archive or result build at a time
};

// Collapses every run of "/" into one ("//wuq/v2" -> "/wuq/v2").
std::string NormalizePath(std::string_view path);

// Decodes %XX escapes of a path segment ("+" stays "+"); an error for a bad escape.
[[nodiscard]] Result<std::string> UnescapePathSegment(std::string_view s);

// True when `rel` is a relative path that stays inside its directory: not empty, not
// absolute, no "", "." or ".." element, no NUL byte.
bool SafeRelativePath(std::string_view rel);

}  // namespace orvalo::sim
