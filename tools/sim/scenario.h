// Scenarios: how the simulated platform behaves during one run of the simulator.
//
// A scenario is a small YAML (or JSON) file: the statuses a job set moves through and their
// timing, the clusters, the result archive's format and delay, token expiry, the settings
// document, and faults injected into chosen exchanges. Every key is optional; a missing
// key keeps the default of DefaultScenario(). Unknown keys are refused so that a misspelt
// key does not silently do nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/record.h"
#include "platform_records.h"

namespace orvalo::sim {

// The value of StatusStep::until that makes a status last until the job set is advanced
// through the control endpoint (Simulator: POST /sim/control/jobsets/<id>/advance).
inline constexpr const char* kUntilAdvanced = "advanced";

// One phase of a job set: `status` for `seconds`, or, with `until: advanced`, until the job
// set is advanced. The last phase lasts for ever. Any phase but the last can also be ended
// early by an advance. `remark` is the platform's note on the main job while the phase
// lasts (the reason a failed job set gives).
struct StatusStep {
  std::string status;
  double seconds = 0;
  std::string until;   // empty, or kUntilAdvanced
  std::string remark;  // the sub-task's "remark"; empty by default
  bool held() const { return until == kUntilAdvanced; }
  static constexpr const char* kName = "StatusStep";
  static constexpr auto fields() {
    using C = StatusStep;
    return std::make_tuple(
        Field(&C::status, "Status", "status"), Field(&C::seconds, "Seconds", "seconds"),
        Field(&C::until, "Until", "until"), Field(&C::remark, "Remark", "remark"));
  }
};

// The exchanges a fault can be attached to.
inline constexpr const char* kExchanges[] = {"config", "login",    "clusters", "presign",
                                             "upload", "download", "logs",     "bind",
                                             "submit", "details",  "results",  "stop"};

// The exchanges that create something named (a package, an application, a job set): the
// only ones a name_taken fault can be attached to.
inline constexpr const char* kNameTakenExchanges[] = {"presign", "upload", "bind", "submit"};

// A fault: the first `count` calls of `exchange` (counted from the start, across all
// faults of that exchange in file order) get `kind` instead of the normal reply.
//   http_500   HTTP 500 with the service's error envelope; nothing is done
//   bad_code   HTTP 200 with a failure "code" (`code`, default per service) and `message`
//   malformed  HTTP 200 with a body cut off in the middle of the JSON (or a broken archive
//              or settings document); nothing is done
//   slow       the normal reply after `seconds` (the request still takes effect); the
//              line "slow fault: holding the <exchange> request for <seconds> s" is
//              written when the hold begins
//   hold       the normal reply once the request is released through the control endpoint
//              (POST /sim/control/release; the request still takes effect); the line
//              "hold fault: holding the <exchange> request until released" is written when
//              the hold begins
//   cut        the normal headers and half the body, then the connection is closed (the
//              request still takes effect)
//   name_taken HTTP 200 with the failure code the platform gives when the name being created
//              is already in use (presign, upload, bind and submit only; see
//              Platform::NameTakenReply); nothing is done
//   refused    HTTP 401 as for a refused token (every exchange that carries a token, so not
//              config or login); nothing is done. The token itself stays good: while the
//              scenario holds a refused fault, a login gives back the token it gave before
//              (as long as that one has not expired), like a platform that keeps one token
//              per account, so the client's new login brings the very token that was refused
struct FaultSpec {
  std::string exchange;
  std::string kind;
  int64_t count = 1;
  double seconds = 0;
  Json code;
  std::string message;
  static constexpr const char* kName = "FaultSpec";
  static constexpr auto fields() {
    using C = FaultSpec;
    return std::make_tuple(
        Field(&C::exchange, "Exchange", "exchange"), Field(&C::kind, "Kind", "kind"),
        Field(&C::count, "Count", "count"), Field(&C::seconds, "Seconds", "seconds"),
        Field(&C::code, "Code", "code"), Field(&C::message, "Message", "message"));
  }
};

struct Scenario {
  std::vector<StatusStep> statuses;            // training job sets
  std::vector<StatusStep> inference_statuses;  // inference instances
  double empty_subtasks_seconds = 0;           // job details list no sub-task during this time
  double log_interval_seconds = 1;             // one progress line per interval while "Running"
  double result_delay_seconds = 2;             // the result appears this long after "Completed"
  std::string result_format = "zip";           // "zip" or "tar.gz"
  std::string result_status = "succeeded";     // "status" of the result details
  std::string result_archive;    // served as every result package instead of a built archive
  double token_ttl_seconds = 0;  // 0: tokens never expire
  std::vector<ClusterEntry> clusters;
  std::vector<int64_t> storages;  // storage places that packages may be copied to
  std::vector<FaultSpec> faults;
  std::map<std::string, Json> config;  // keys replaced or added in the settings document
  std::string config_doc;              // the whole settings document, served verbatim
  static constexpr const char* kName = "Scenario";
  static constexpr auto fields() {
    using C = Scenario;
    return std::make_tuple(
        Field(&C::statuses, "Statuses", "statuses"),
        Field(&C::inference_statuses, "InferenceStatuses", "inference_statuses"),
        Field(&C::empty_subtasks_seconds, "EmptySubtasksSeconds", "empty_subtasks_seconds"),
        Field(&C::log_interval_seconds, "LogIntervalSeconds", "log_interval_seconds"),
        Field(&C::result_delay_seconds, "ResultDelaySeconds", "result_delay_seconds"),
        Field(&C::result_format, "ResultFormat", "result_format"),
        Field(&C::result_status, "ResultStatus", "result_status"),
        Field(&C::result_archive, "ResultArchive", "result_archive"),
        Field(&C::token_ttl_seconds, "TokenTTLSeconds", "token_ttl_seconds"),
        Field(&C::clusters, "Clusters", "clusters"), Field(&C::storages, "Storages", "storages"),
        Field(&C::faults, "Faults", "faults"), Field(&C::config, "Config", "config"),
        Field(&C::config_doc, "ConfigDoc", "config_doc"));
  }
};

// The behaviour without a scenario file: a training job set is Pending for 3 s, Running
// for 20 s (long enough for two log copies of a training run), then Completed, with its
// result 2 s later; inference instances deploy for 2 s, then run; two clusters, the first
// named "default"; storage place 23.
Scenario DefaultScenario();

// Checks values the types cannot: non-empty status lists, non-negative finite times, known
// formats, exchanges and fault kinds, unique cluster ids.
[[nodiscard]] Status ValidateScenario(const Scenario& s);

// Parses scenario text (YAML or JSON) over the defaults and validates it. Blank text gives
// the defaults.
[[nodiscard]] Result<Scenario> ParseScenario(const std::string& text);

// Reads and parses a scenario file; errors name the file.
[[nodiscard]] Result<Scenario> LoadScenario(const std::string& path);

// The JSON form of a YAML text (quoted scalars stay texts; plain scalars become booleans,
// null, integers or numbers where they read as such).
[[nodiscard]] Result<Json> YamlToJson(const std::string& text);

}  // namespace orvalo::sim
