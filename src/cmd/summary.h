// The report of one `train` or `attach` run for the next step of a pipeline, and the quiet
// mode of both commands.
//
// Quiet mode is a choice of reporter (RunReporter, cmd/command_output.h): the services'
// detail reports - the request and reply dumps, the configuration dumps, the lines repeated
// on every poll - are left out; progress, warnings, errors and results stay.
//
// RunSummary collects, through the runner's stage observers, when each phase began and
// ended — prepare (start of the command to the submission request), queue (submission, or
// the start of `attach`, to the first poll that shows the task running or ended), run (to
// the first terminal status) and download (the result fetch) — and writes at the end one
// JSON object to a file: the job set id, the last status seen, the outcome and the exit
// status, the phase times in seconds (null for a phase that did not happen), the bytes
// uploaded and downloaded, the output directory, the log copy path and, on failure, the
// error text (secrets masked); an interrupted run also names the phase it was in
// ("interrupted_phase", one of the keys of "phases_seconds"). The file is replaced
// atomically (written beside it, flushed, renamed), so a reader never sees half of it.
//
// The file is written on every way out of a run: its outcome, an error of any status, and
// an interrupt, also one that ends the process at once before the submission. Before the
// run starts, its directory is checked for writing and a summary already at the path is
// removed, so that a reader never takes an older run's file for this one's.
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
#include "cmd/exit_status.h"
#include "models/record.h"
#include "runners/task_runner.h"

namespace CLI {
class App;
}

namespace orvalo {

// Registers -q/--quiet and --summary-json FILE on a command.
void AddReportOptions(CLI::App& cmd, bool* quiet, std::string* summaryPath);

class RunSummary {
 public:
  // `command` is "train" or "attach"; `path` the file to write; `taskOutput` the run's
  // output directory; `logDir` the directory of the training log copies.
  RunSummary(std::string command, std::string path, std::string taskOutput, std::string logDir,
             Clock& clock = RealClock());

  // Observers to hand to the launch (LaunchOptions::observe).
  [[nodiscard]] RunStages Stages();

  // The job set is known without a submission (attach).
  void SetJobSetID(const std::string& id);
  // The run was detached after the submission.
  void SetDetached();

  // The JSON object for a run that ended with `exitStatus` and, on failure, `error`.
  [[nodiscard]] Json ToJson(int exitStatus, const std::optional<std::string>& error);

  // Writes the object for `result` and returns `result`. A file that cannot be written is
  // reported on the error stream; a run that would have ended with status 0 then ends
  // with 1 (its automation would read no result), any other outcome stands.
  Status Finish(Status result);
  // Writes the object of a run that an interrupt ends at once, before the submission.
  void FinishInterrupted(int signo);

 private:
  Status Write(const Json& object);
  static double Seconds(Clock::TimePoint from, Clock::TimePoint to);

  const std::string command_;
  const std::string path_;
  const std::string taskOutput_;
  const std::string logDir_;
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

// The one JSON object that `train --json` and `attach --json` write on standard output at
// the end of a run, for a script to read instead of cutting the id out of a sentence:
//   {"job_set_id": "8001", "status": "Running", "attach_command": "orvalo attach 8001 -o out -f",
//    "reason": ""}
// "job_set_id" and "attach_command" are null when no job set was submitted, and
// "attach_command" also once the job set has ended (there is nothing left to follow);
// "status" is the last status a poll read, "submitted" for a job set that was never polled
// (a detached run), null without a job set; "reason" is why the run failed (the platform's
// remark on a failed job, else the error), empty on success. With --json every other line
// of the run goes to the error stream (PrintedLinesToErrorStream), so standard output holds
// this object alone.
//
// Thread-safety: the observers may be called from any thread.
class RunIdentity {
 public:
  explicit RunIdentity(std::string taskOutput) : taskOutput_(std::move(taskOutput)) {}

  // Observers that record the job set id and each polled status, then call `next`'s.
  [[nodiscard]] RunStages Observe(RunStages next);
  void SetJobSetID(const std::string& id);
  // The run's result: its failure reason (secrets masked), or none on success.
  void SetOutcome(const Status& result);
  void SetReason(const std::string& reason);

  [[nodiscard]] Json ToJson() const;
  // Writes ToJson() as one line on standard output.
  void Write() const;

 private:
  const std::string taskOutput_;
  mutable std::mutex mu_;
  std::string jobSetID_;
  std::string lastStatus_;
  std::string reason_;
};

// Registers --json on `train` or `attach`.
void AddRunJsonOption(CLI::App& cmd, bool* json);

// Checks that the summary file can be created where it is asked for (its directory exists,
// is a directory and takes a new file) before the run starts anything.
[[nodiscard]] Status CheckSummaryPath(const std::string& path);

// Writes `text` to `path` atomically: a temporary file in the same directory, flushed to
// disk, then renamed over `path`. Nothing is left behind on failure.
[[nodiscard]] Status WriteFileAtomically(const std::string& path, std::string_view text);

// Prepares the report of a run when `summaryPath` is not empty: the path is checked and a
// file already there removed. Returns the summary, or null without a path.
[[nodiscard]] Result<std::shared_ptr<RunSummary>> StartRunReport(const std::string& command,
                                                                 const std::string& summaryPath,
                                                                 const std::string& taskOutput,
                                                                 const std::string& logDir);

// Ends the report: writes the summary (when there is one) and returns `result` unchanged.
Status FinishRunReport(const std::shared_ptr<RunSummary>& summary, Status result);

}  // namespace orvalo
