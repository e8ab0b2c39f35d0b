// The two forms of the lines a process prints, and the fields that tie a line to the
// request or task it was printed for.
//
// Text (the default) is the form people read: each line exactly as its writer made it.
// JSON is the form log collectors read: one object per line, with the time, a level, the
// message and, where they apply, the id of the request being served, the id of the
// asynchronous task being run and the route; the access line adds its status, duration,
// method, path and client address. base/output.h switches between the two.
//
// The fields are per thread: LogFieldsScope sets them for the work of one request or task on
// the thread doing it, and every line that thread prints while the scope lasts carries them
// (in JSON only; the text form never shows them). Work handed to another thread takes them
// along by opening a scope there with CurrentLogFields().
//
// Thread-safety: the format is process-wide and meant to be set once, before threads start;
// the fields belong to the calling thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvalo {

enum class LineFormat { kText, kJSON };

// Switches every line writer of base/output.h to `format`.
void SetLineFormat(LineFormat format);
[[nodiscard]] LineFormat CurrentLineFormat();
// "text" or "json" as the name of a format; nothing for any other text.
[[nodiscard]] std::optional<LineFormat> ParseLineFormat(std::string_view name);

// What ties a line to its work; an empty member does not apply.
struct LogFields {
  std::string requestID{};
  std::string taskID{};
  std::string route{};
};

// The calling thread's fields (all empty outside of any scope).
[[nodiscard]] const LogFields& CurrentLogFields();

// Sets the calling thread's fields for its lifetime: the members of `fields` that are not
// empty replace those in effect, the others stay. The previous fields come back at its end.
class LogFieldsScope {
 public:
  explicit LogFieldsScope(const LogFields& fields);
  ~LogFieldsScope();
  LogFieldsScope(const LogFieldsScope&) = delete;
  LogFieldsScope& operator=(const LogFieldsScope&) = delete;

 private:
  LogFields saved_;
};

// The level of a line printed without one.
inline constexpr std::string_view kInfoLevel = "info";

// What an access line adds to the common members.
struct AccessFields {
  int status = 0;
  double durationMs = 0;
  std::string_view method{};
  std::string_view path{};  // the request target, query included
  std::string_view remoteAddr{};
};

// `when` as RFC 3339 text in UTC with microseconds, e.g. "2026-12-16T03:03:20.123456Z".
[[nodiscard]] std::string RFC3339UTC(std::chrono::system_clock::time_point when);

// One line of the JSON form (without its line end): {"time","level","msg"} then
// "request_id", "task_id", "route" when not empty, then the access members when given.
// A message's line end is dropped; newlines and other control characters inside it are
// escaped by JSON, so the object stays on one line. Bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string JSONLine(std::chrono::system_clock::time_point when,
                                   std::string_view level, std::string_view msg,
                                   const LogFields& fields, const AccessFields* access = nullptr);

}  // namespace orvalo
