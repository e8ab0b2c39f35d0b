// What the services, the runner and the platform layer have to say while they work, and
// where it goes.
//
// None of them writes to the process's output: each is given a Reporter and hands it every
// line with its level (how much it matters to the person running the command) and its form
// (how it is printed). The command that builds them chooses the reporter, and with it what
// reaches the terminal: everything, everything from progress on (`--quiet`), or nothing on
// standard output (a command whose standard output holds only its own lines). The choice is
// made by level and form alone, never by a line's text.
//
// Thread-safety: every Reporter may be called from any thread at once; a line is never
// interleaved with another inside itself.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

namespace orvalo {

// In increasing order of importance.
enum class ReportLevel {
  // Dumps of requests, replies and configurations; the lines repeated on every poll.
  kDetail,
  // The phases of the work as they begin and end; transfers under way.
  kProgress,
  // Something went wrong and the work goes on: a retry, a fallback, a skipped file.
  kWarning,
  // A failure the operation at hand ends with.
  kError,
  // The outcome of an operation.
  kResult,
};

// "detail", "progress", "warning", "error" or "result".
[[nodiscard]] std::string_view ReportLevelName(ReportLevel level);

// How a report is printed.
enum class ReportForm {
  // A plain line on standard output (base/output.h PrintLine).
  kLine,
  // A line of the standard logger on the error stream, after the date and time (LogLine).
  kLog,
};

class Reporter {
 public:
  virtual ~Reporter() = default;

  // One report. `text` is one line; a newline it ends with is its end, not an empty line
  // after it.
  virtual void Report(ReportLevel level, ReportForm form, std::string_view text) = 0;

  void Line(ReportLevel level, std::string_view text) { Report(level, ReportForm::kLine, text); }
  void LoggerLine(ReportLevel level, std::string_view text) {
    Report(level, ReportForm::kLog, text);
  }

  template <class... Args>
  void Linef(ReportLevel level, fmt::format_string<Args...> f, Args&&... args) {
    Line(level, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void LoggerLinef(ReportLevel level, fmt::format_string<Args...> f, Args&&... args) {
    LoggerLine(level, fmt::format(f, std::forward<Args>(args)...));
  }
};

// What the terminal reporter lets through.
struct TerminalReporterOptions {
  // Reports below this level are dropped.
  ReportLevel minimum = ReportLevel::kDetail;
  // When false, reports in the plain-line form are dropped whatever their level: standard
  // output then belongs to the command's own lines. Logger lines still go to the error stream.
  bool standardOutput = true;
};

// Prints each report it lets through exactly as base/output.h prints it: a plain line with
// PrintLine, a logger line with LogLine (so escaping and the transfer status lines apply);
// a JSON line carries the report's level by its name.
[[nodiscard]] std::shared_ptr<Reporter> NewTerminalReporter(TerminalReporterOptions options = {});

// A reporter that drops every report.
[[nodiscard]] std::shared_ptr<Reporter> NewDiscardingReporter();

// The process's terminal reporter at full level: what a service reports through when its
// maker is given no reporter (tests and tools that want today's output).
[[nodiscard]] const std::shared_ptr<Reporter>& FullTerminalReporter();

}  // namespace orvalo
