// The report of one `train` or `attach` run for the next step of a pipeline, and the quiet
// mode of both commands.
//
// RunSummary collects, through the runner's stage observers, when each phase began and
// ended — prepare (start of the command to the submission request), queue (submission, or
// the start of `attach`, to the first poll that shows the task running or ended), run (to
// the first terminal status) and download (the result fetch) — and writes at the end one
// JSON object to a file: the job set id, the last status seen, the outcome and the exit
// status, the phase times in seconds (null for a phase that did not happen), the bytes
// uploaded and downloaded, the output directory, the log copy path and, on failure, the
// error text (secrets masked). The file is replaced atomically (written beside it, flushed,
// renamed), so a reader never sees half of it. A run that ends through the standard logger
// with status 1 writes it too (through the fatal-exit hook of base/output.h).
//
// Thread-safety: the observers may be called from any thread; Finish once, at the end.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "models/record.h"
#include "runners/task_runner.h"

namespace CLI {
class App;
}

namespace orvalo {

// Registers -q/--quiet and --summary-json FILE on a command.
void AddReportOptions(CLI::App& cmd, bool* quiet, std::string* summaryPath);

// Payload of an error that carries its own exit status and has already been reported
// (the command line then ends with that status, without the usage text).
struct ExitWithStatus {
  int Status = 1;
};

// The exit status the command line gives a run function's result: 0, the status of an
// Interrupted or ExitWithStatus payload, else 2.
[[nodiscard]] int ExitStatusOf(const Status& result);

class RunSummary {
 public:
  // `command` is "train" or "attach"; `path` the file to write; `taskOutput` the run's
  // output directory.
  RunSummary(std::string command, std::string path, std::string taskOutput,
             Clock& clock = RealClock());

  // Observers to hand to the launch (LaunchOptions::observe).
  [[nodiscard]] RunStages Stages();

  // The job set is known without a submission (attach).
  void SetJobSetID(const std::string& id);
  // The run was detached after the submission.
  void SetDetached();

  // The JSON object for a run that ended with `exitStatus` and, on failure, `error`.
  [[nodiscard]] Json ToJson(int exitStatus, const std::optional<std::string>& error);

  // Writes the object for `result` and returns `result` unchanged. A file that cannot be
  // written is reported on the error stream; the run's own outcome stands.
  Status Finish(Status result);
  // Writes the object of a run that ends through the standard logger (status 1).
  void FinishFatal(std::string_view message);

 private:
  void Write(const Json& object);
  static double Seconds(Clock::TimePoint from, Clock::TimePoint to);

  const std::string command_;
  const std::string path_;
  const std::string taskOutput_;
  Clock& clock_;
  const std::string startedAt_;
  const Clock::TimePoint start_;

  std::mutex mu_;
  bool written_ = false;
  bool detached_ = false;
  std::string jobSetID_;
  std::string lastStatus_;
  std::optional<Clock::TimePoint> prepareEnd_, submitted_, runStart_, runEnd_, fetchStart_;
};

// Checks that the summary file can be created where it is asked for (its directory
// exists and is a directory) before the run starts anything.
[[nodiscard]] Status CheckSummaryPath(const std::string& path);

// Writes `text` to `path` atomically: a temporary file in the same directory, flushed to
// disk, then renamed over `path`. Nothing is left behind on failure.
[[nodiscard]] Status WriteFileAtomically(const std::string& path, std::string_view text);

// Leaves the request dumps and the per-poll progress lines out of standard output; result,
// failure and outcome lines stay. For the whole process.
void InstallQuietFilter();

// True when a line is one the quiet mode leaves out.
[[nodiscard]] bool IsQuietSuppressed(std::string_view line);

// Prepares the report of a run: the quiet filter when `quiet`, and, when `summaryPath` is
// not empty, a summary (also installed as the fatal-exit hook). Returns the summary or null.
[[nodiscard]] Result<std::shared_ptr<RunSummary>> StartRunReport(const std::string& command,
                                                                 const std::string& summaryPath,
                                                                 const std::string& taskOutput,
                                                                 bool quiet);

// Ends the report: writes the summary (when there is one) and returns `result` unchanged.
Status FinishRunReport(const std::shared_ptr<RunSummary>& summary, Status result);

}  // namespace orvalo
