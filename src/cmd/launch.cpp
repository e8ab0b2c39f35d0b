#include "cmd/launch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/file_tail.h"
#include "base/fs_util.h"
#include "base/output.h"
#include "base/shell_word.h"
#include "client/http_client.h"
#include "client/transfer_progress.h"
#include "cmd/exit_status.h"
#include "cmd/history.h"
#include "cmd/interrupt.h"
#include "cmd/output_check.h"
#include "cmd/settings.h"
#include "config/config.h"
#include "platform/platform_api.h"
#include "runners/task_runner.h"
#include "service/auth/token_service.h"
#include "service/preparation/preparation_service.h"
#include "service/task/task_service.h"
#include "service/trainlog/log_service.h"

namespace orvalo {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr const char* kNothingSubmitted = "nothing was submitted";
// How much of the log copy a failed job set shows.
constexpr size_t kFailureLogTailLines = 20;

// A text written by the runner's thread and read after the run: the job set id once the
// submission returned it, the last status a poll read.
class SharedText {
 public:
  void Set(const std::string& text) {
    std::lock_guard lock(mu_);
    text_ = text;
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The local log copy of a job set when one was written, else a note that there is none.
std::string LogCopyText(const std::string& logDir, const std::string& jobSetID) {
  std::string path = RemoteLogCopyPath(logDir, jobSetID);
  if (::access(path.c_str(), F_OK) == 0) return path;
  return "none written (" + path + " does not exist)";
}

std::string ReattachCommand(const std::string& jobSetID, const std::string& taskOutput) {
  return fmt::format("orvalo attach {} -o {}", jobSetID, taskOutput.empty() ? "DIR" : taskOutput);
}

// The error of an interrupted run, after the report on the error stream: the job set id, the
// log copy and how to pick the run up again. A job set whose status was never read may not
// exist at all (a mistyped id given to attach): nothing is claimed about it then.
Error InterruptedRun(int signo, const std::string& logDir, const std::string& jobSetID,
                     const std::string& lastStatus, const std::string& taskOutput) {
  std::string report;
  if (jobSetID.empty()) {
    report = fmt::format("interrupted ({}) during the submission; no job set id was received\n",
                         SignalName(signo));
  } else if (lastStatus.empty()) {
    report = fmt::format(
        "interrupted ({}): no status of job set {} was received from the platform\n"
        "log copy: {}\n"
        "reattach with: {}\n",
        SignalName(signo), jobSetID, LogCopyText(logDir, jobSetID),
        ReattachCommand(jobSetID, taskOutput));
  } else {
    const char* state = IsCompleted(lastStatus) ? "has ended on the platform with status"
                                                : "keeps running on the platform; last status";
    report = fmt::format(
        "interrupted ({}): job set {} {} {}\n"
        "log copy: {}\n"
        "reattach with: {}\n",
        SignalName(signo), jobSetID, state, lastStatus, LogCopyText(logDir, jobSetID),
        ReattachCommand(jobSetID, taskOutput));
  }
  WriteStderr(report);
  return Error::WithPayload("interrupted (" + SignalName(signo) + ")",
                            Interrupted{InterruptExitStatus(signo)});
}

// The end of the log copy of a job set that ended unsuccessfully, on the error stream: the
// reason is usually in its last lines. Read from the file's end, so a copy of any size
// costs only these lines. Without a copy there is nothing to show.
void ReportLogTail(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) return;
  auto tail = ReadLastLines(path, kFailureLogTailLines);
  if (!tail) {
    WriteStderr("cannot read the log copy: " + tail.error().text() + "\n");
    return;
  }
  std::string block = fmt::format("--- last {} lines of {} ---\n", kFailureLogTailLines, path);
  block += *tail;
  if (!tail->empty() && tail->back() != '\n') block += "\n";
  block += "--- end of log ---\n";
  WriteStderr(block);
}

// The lines after "Workflow failed with error: ...": where the job set stands and, when the
// task completed but its results could not be fetched, the cause and how to fetch them.
void ReportFailedRun(const Error& error, const std::string& logDir, const std::string& jobSetID,
                     const std::string& lastStatus, const std::string& taskOutput) {
  if (jobSetID.empty() || error.find<UnknownJobSet>() != nullptr) return;
  PrintLine(RunFailureDetail(jobSetID, lastStatus, LogCopyText(logDir, jobSetID)));
  if (const RemoteTaskEnded* ended = error.find<RemoteTaskEnded>()) {
    if (!ended->Remark.empty()) PrintLine("reason: " + ended->Remark);
    ReportLogTail(RemoteLogCopyPath(logDir, jobSetID));
  }
  if (lastStatus == "Completed") {
    WriteStderr(fmt::format("the results of job set {} were not fetched: {}\nfetch them with: {}\n",
                            jobSetID, error.text(), ReattachCommand(jobSetID, taskOutput)));
  }
}

// Before anything is read, uploaded or submitted: results that cannot be stored are found
// now, not after hours of training. A wrong output directory is a wrong parameter: logged,
// status 1.
Status RequireWritableOutput(const std::string& taskOutput) {
  if (Status st = CheckOutputWritable(taskOutput); !st) {
    return Fail(Reported("Validation error: " + st.error().text(), 1));
  }
  return Ok();
}

// The hint a user without the right to the default log directory needs.
constexpr const char* kLogDirHint = "set ORVALO_REMOTE_LOG_DIR to a directory you can write";

// Before anything is uploaded: a log copy directory that cannot be written is said now, as
// a warning; the run goes on and simply keeps no local copy of the training log.
void WarnUnwritableLogDir(const std::string& logDir, Reporter& reporter) {
  if (Status st = CheckDirectoryWritable(logDir, "log copy directory"); !st) {
    reporter.Line(ReportLevel::kWarning, st.error().text() + " (" + kLogDirHint +
                                             "); the run goes on without a local copy of the log");
  }
}

// `error` of a failed run with its outcome (RunOutcome): what became of the job set and
// why, for the last line the command prints and for --json's reason.
Error WithRunOutcome(Error error, const std::string& logDir, const std::string& jobSetID,
                     const std::string& lastStatus) {
  if (jobSetID.empty()) return NothingSubmitted(std::move(error));
  std::string reason = error.text();
  if (const RemoteTaskEnded* ended = error.find<RemoteTaskEnded>()) {
    reason = !ended->Remark.empty() ? ended->Remark : "ended with status " + ended->Status;
  }
  std::string line;
  if (error.find<UnknownJobSet>() != nullptr) {
    line = "orvalo: " + reason;  // names the job set already
  } else {
    const char* what =
        lastStatus == "Completed" ? "completed but its results were not fetched" : "failed";
    const std::string copy = RemoteLogCopyPath(logDir, jobSetID);
    line = fmt::format("orvalo: job set {} {}: {} ({})", jobSetID, what, reason,
                       ::access(copy.c_str(), F_OK) == 0 ? "log: " + copy : "no log copy");
  }
  return Error::Tagged(std::move(error), RunOutcome{std::move(line), std::move(reason)});
}

// Whether an attach that failed with `error` (after reading `lastStatus`, empty when no
// status was read) failed because the platform could not be reached or refused, rather
// than because the job failed or is unknown to the platform.
bool PlatformUnavailable(const Error& error, const std::string& lastStatus) {
  if (error.find<UnknownJobSet>() != nullptr || error.find<RemoteTaskEnded>() != nullptr) {
    return false;
  }
  // No status was ever read: the login or the status queries failed.
  if (lastStatus.empty()) return true;
  return error.find<HTTPError>() != nullptr || error.find<TransportFault>() != nullptr ||
         error.find<PlatformRefusal>() != nullptr || error.find<UnreadableReply>() != nullptr;
}

// The line right after the submission, in every mode: the id, and how to follow the job
// set from another terminal.
void PrintSubmitted(const std::string& jobSetID) {
  PrintLine(fmt::format("job set {} submitted; follow with: orvalo logs {} -f", jobSetID,
                        ShellWord(jobSetID)));
}

// Records each polled status in `last`, then hands it to the caller's own observer.
std::function<void(const std::string&)> RecordStatus(
    SharedText& last, std::function<void(const std::string&)> observe) {
  return [&last, observe = std::move(observe)](const std::string& status) {
    last.Set(status);
    if (observe) observe(status);
  };
}

// The lines of a detached run: the job set id and the command that follows it later.
void PrintDetached(const std::string& jobSetID, const std::string& taskOutput) {
  PrintLine("detached: job set " + jobSetID + " was submitted and keeps running on the platform");
  PrintLine("job set id: " + jobSetID);
  PrintLine("attach with: " + AttachCommandLine(jobSetID, taskOutput));
}

// What both commands share: the settings, the services and the interrupt watch.
struct Launch {
  ContextPtr ctx;
  std::function<void()> cancel;
  std::unique_ptr<InterruptWatch> watch;
  std::shared_ptr<ConfigReader> reader;
  const CommandEnvironment& env;

  Launch(const CommandEnvironment& environment, std::function<void(int)> beforeExitAtOnce)
      : env(environment) {
    auto [c, cancelFn] = Context::WithCancel(Context::Background());
    ctx = c;
    cancel = cancelFn;
    // First, before any thread: the threads started later inherit the blocked signals.
    auto w = InterruptWatch::Start(cancel);
    if (w) {
      watch = std::move(*w);
      watch->SetExitAtOnce(true, kNothingSubmitted, std::move(beforeExitAtOnce));
    } else {
      LogLine("interrupts are not handled: " + w.error().text());
    }
  }

  ~Launch() {
    if (reader) reader->Close();
    cancel();
  }

  // Reads the settings (an error that ends the command with status 1 when they cannot be
  // read) and builds the runner.
  Result<std::unique_ptr<TaskRunner>> Runner(const LaunchOptions& opts, RunStages stages) {
    const std::shared_ptr<Reporter> reporter =
        opts.reporter ? opts.reporter : FullTerminalReporter();
    auto settings = ReadPlatformSettings(ctx, env, reporter);
    if (!settings) return Fail(settings.error());
    reader = settings->reader;
    const APIConfig& api = *settings->api;

    reporter->Line(ReportLevel::kDetail, "orvalo service config: &" + TextValues(api));
    (void)ShowTransferProgressOn(2);

    std::shared_ptr<LogFollower> follower;
    if (opts.followLog) {
      follower = std::make_shared<LogFollower>([](std::string_view text) { WriteStderr(text); });
    }
    // One login for the run, renewed by whichever exchange sees its token refused.
    auto session = NewPlatformSessionFor(api, RealClock(), reporter);
    auto tokenService = NewTokenService(api, session, reporter);
    auto preparationService = NewPreparationService(api.BaseURL, hours(4), session,
                                                    /*modelLinksStayInside=*/false,
                                                    /*callerSsh=*/std::nullopt, reporter);
    auto taskService = NewTaskService(api.BaseURL, seconds(10), session, RealClock(), reporter);
    auto logService =
        NewLogServiceWithFiles(api.BaseURL, session, RealClock(), env.remoteLogDir, PosixLogFiles(),
                               std::move(follower), kLastCopyTimeout, reporter);
    return NewTaskRunner(tokenService, preparationService, taskService, logService, RealClock(),
                         std::move(stages), reporter);
  }

  int Signal() const { return watch ? watch->Signal() : 0; }
};

}  // namespace

std::string AttachCommandLine(const std::string& jobSetID, const std::string& taskOutput) {
  return "orvalo attach " + ShellWord(jobSetID) + " -o " + ShellWord(taskOutput) + " -f";
}

std::string RemoteLogCopyPath(const std::string& logDir, const std::string& jobSetID) {
  return fsutil::JoinPath(logDir, jobSetID + ".log");
}

Status RunTrainingLaunch(const RunConfig& cfg, const CommandEnvironment& env,
                         const LaunchOptions& opts) {
  if (Status st = RequireWritableOutput(cfg.TaskOutput); !st) return st;
  const std::shared_ptr<Reporter> reporter = opts.reporter ? opts.reporter : FullTerminalReporter();
  WarnUnwritableLogDir(env.remoteLogDir, *reporter);
  Launch launch(env, opts.beforeExitAtOnce);
  const std::string& logDir = env.remoteLogDir;
  SharedText jobSet;
  SharedText lastStatus;
  RunStages stages = opts.observe;
  stages.OnPolled = RecordStatus(lastStatus, opts.observe.OnPolled);
  stages.OnSubmitting = [&launch, observe = opts.observe.OnSubmitting] {
    if (launch.watch) launch.watch->SetExitAtOnce(false);
    if (observe) observe();
  };
  stages.OnSubmitted = [&jobSet, &cfg, &env, &reporter,
                        observe = opts.observe.OnSubmitted](const std::string& id) {
    jobSet.Set(id);
    PrintSubmitted(id);
    RecordSubmission(env, SubmissionEntry(env, cfg, id), *reporter);
    if (observe) observe(id);
  };
  stages.DetachAfterSubmit = opts.detach;
  auto runner = launch.Runner(opts, std::move(stages));
  if (!runner) return Fail(runner.error());

  Status result = (*runner)->RunTask(launch.ctx, cfg);
  RecordFinalStatus(env, jobSet.Get(), lastStatus.Get(), *reporter);
  if (!result && launch.Signal() != 0) {
    return Fail(
        InterruptedRun(launch.Signal(), logDir, jobSet.Get(), lastStatus.Get(), cfg.TaskOutput));
  }
  if (!result) {
    PrintLine("Workflow failed with error: " + result.error().text());
    ReportFailedRun(result.error(), logDir, jobSet.Get(), lastStatus.Get(), cfg.TaskOutput);
    return Fail(WithRunOutcome(result.error(), logDir, jobSet.Get(), lastStatus.Get()));
  }
  if (opts.detach) {
    PrintDetached(jobSet.Get(), cfg.TaskOutput);
    return Ok();
  }
  PrintLine("Workflow started successfully!");
  PrintLine(RunSuccessSummary(jobSet.Get(), cfg.TaskOutput, LogCopyText(logDir, jobSet.Get())));
  return Ok();
}

Status RunAttachLaunch(const std::string& jobSetID, const std::string& taskOutput,
                       const CommandEnvironment& env, const LaunchOptions& opts) {
  if (Status st = RequireWritableOutput(taskOutput); !st) return st;
  WarnUnwritableLogDir(env.remoteLogDir, opts.reporter ? *opts.reporter : *FullTerminalReporter());
  Launch launch(env, opts.beforeExitAtOnce);
  const std::string& logDir = env.remoteLogDir;
  SharedText lastStatus;
  RunStages stages = opts.observe;
  stages.OnPolled = RecordStatus(lastStatus, opts.observe.OnPolled);
  stages.DetachAfterSubmit = false;
  auto runner = launch.Runner(opts, std::move(stages));
  if (!runner) return Fail(runner.error());
  // From here on an interrupt stops the run cleanly, as after a submission.
  if (launch.watch) launch.watch->SetExitAtOnce(false);

  Status result = (*runner)->AttachTask(launch.ctx, jobSetID, taskOutput);
  RecordFinalStatus(env, jobSetID, lastStatus.Get(),
                    opts.reporter ? *opts.reporter : *FullTerminalReporter());
  if (!result && launch.Signal() != 0) {
    return Fail(InterruptedRun(launch.Signal(), logDir, jobSetID, lastStatus.Get(), taskOutput));
  }
  if (!result) {
    PrintLine("Workflow failed with error: " + result.error().text());
    ReportFailedRun(result.error(), logDir, jobSetID, lastStatus.Get(), taskOutput);
    Error failed = WithRunOutcome(result.error(), logDir, jobSetID, lastStatus.Get());
    if (PlatformUnavailable(result.error(), lastStatus.Get())) {
      RunOutcome outcome = *failed.find<RunOutcome>();
      outcome.ExitStatus = 1;
      failed = Error::Tagged(std::move(failed), std::move(outcome));
    }
    return Fail(std::move(failed));
  }
  PrintLine("Workflow finished successfully!");
  PrintLine(RunSuccessSummary(jobSetID, taskOutput, LogCopyText(logDir, jobSetID)));
  return Ok();
}

}  // namespace orvalo
