/*
 * Holds the process-wide line format and each thread's log fields, and builds JSON log lines. A
 * LogFieldsScope lays its non-empty fields over the calling thread's and puts the former ones back
 * when it ends. JSONLine reads neither state: its caller passes the fields in.
 */
#include "base/log_line.h"

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <nlohmann/json.hpp>

namespace orvalo {
namespace {

std::atomic<LineFormat> lineFormat{LineFormat::kText};

thread_local LogFields threadFields;

}  // namespace

// Relaxed order suffices: the format is a lone value that guards no other data.
void SetLineFormat(LineFormat format) { lineFormat.store(format, std::memory_order_relaxed); }

LineFormat CurrentLineFormat() { return lineFormat.load(std::memory_order_relaxed); }

std::optional<LineFormat> ParseLineFormat(std::string_view name) {
  if (name == "text") return LineFormat::kText;
  if (name == "json") return LineFormat::kJSON;
  return std::nullopt;
}

const LogFields& CurrentLogFields() { return threadFields; }

LogFieldsScope::LogFieldsScope(const LogFields& fields) : saved_(threadFields) {
  if (!fields.requestID.empty()) threadFields.requestID = fields.requestID;
  if (!fields.taskID.empty()) threadFields.taskID = fields.taskID;
  if (!fields.route.empty()) threadFields.route = fields.route;
}

// Scopes must end in reverse order, on the thread that made them, or stale fields come back.
LogFieldsScope::~LogFieldsScope() { threadFields = std::move(saved_); }

std::string RFC3339UTC(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  long fraction = static_cast<long>(micros % 1'000'000);
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder: -1 µs
  // gives second 0 and fraction -1, corrected to second -1 and 999999.
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06d}Z", std::string_view(buf, n), fraction);
}

std::string JSONLine(std::chrono::system_clock::time_point when, std::string_view level,
                     std::string_view msg, const LogFields& fields, const AccessFields* access) {
  if (msg.ends_with('\n')) msg.remove_suffix(1);
  // The ordered type keeps insertion order, so time, level and msg lead each line.
  nlohmann::ordered_json j;
  j["time"] = RFC3339UTC(when);
  j["level"] = level;
  j["msg"] = msg;
  if (!fields.requestID.empty()) j["request_id"] = fields.requestID;
  if (!fields.taskID.empty()) j["task_id"] = fields.taskID;
  if (!fields.route.empty()) j["route"] = fields.route;
  if (access != nullptr) {
    j["status"] = access->status;
    j["duration_ms"] = access->durationMs;
    j["method"] = access->method;
    j["path"] = access->path;
    j["remote_addr"] = access->remoteAddr;
  }
  // Indent -1 keeps the object on one line; replace substitutes U+FFFD for invalid UTF-8, where
  // the default handler would throw.
  std::string out = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // JSON leaves DEL as it is; written escaped, it cannot reach a terminal (and the access
  // log's control escaping finds nothing left to change, which would break the JSON).
  std::string safe;
  safe.reserve(out.size());
  for (char c : out) {
    if (c == '\x7f') {
      safe += "\\u007f";
    } else {
      safe.push_back(c);
    }
  }
  return safe;
}

}  // namespace orvalo
