/*
 * Keeps track of how a run goes and reports it at the end, as one line of JSON on standard output
 * or as a summary file. Both RunIdentity and RunSummary learn of progress through RunStages
 * callbacks, store it under a mutex and build their object from it on demand. For the file,
 * StartRunReport checks the path and removes an older summary before the run, the callbacks note
 * the time of each stage, and FinishRunReport writes the outcome through WriteFileAtomically. The
 * file is written at most once, by whichever ending comes first.
 */
#include "cmd/summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/fs_util.h"
#include "base/output.h"
#include "client/transfer_totals.h"
#include "cmd/cli_support.h"
#include "cmd/interrupt.h"
#include "cmd/launch.h"
#include "cmd/secret_text.h"
#include "service/preparation/file_list.h"

namespace orvalo {
namespace {

// Statuses after which a job set counts as running rather than waiting for its turn.
bool IsRunningOrEnded(const std::string& status) {
  // An ended status counts too, because a short job may go from waiting to ended between two polls
  // and never be seen as "Running".
  return status == "Running" || IsCompleted(status);
}

// "out.json" gives ".", "/out.json" gives "/" and "a/b.json" gives "a", so the result is never
// empty and can go straight to stat or open.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Wraps two callbacks of `next` and passes the others on unchanged. The wrappers hold `this`, so
// this object must outlive the returned stages. Each stores its value first and then calls the
// wrapped callback, if there is one.
RunStages RunIdentity::Observe(RunStages next) {
  RunStages s = next;
  s.OnSubmitted = [this, observe = std::move(next.OnSubmitted)](const std::string& id) {
    SetJobSetID(id);
    if (observe) observe(id);
  };
  s.OnPolled = [this, observe = std::move(next.OnPolled)](const std::string& status) {
    {
      // The lock ends with this block, before observe runs, so a callback that uses this object
      // again does not meet a held mutex.
      std::lock_guard lock(mu_);
      lastStatus_ = status;
    }
    if (observe) observe(status);
  };
  return s;
}

void RunIdentity::SetJobSetID(const std::string& id) {
  std::lock_guard lock(mu_);
  jobSetID_ = id;
}

void RunIdentity::SetOutcome(const Status& result) {
  // Success stores an empty reason, which also clears one set earlier.
  SetReason(result ? std::string() : RunFailureReason(result.error()));
}

void RunIdentity::SetReason(const std::string& reason) {
  std::lock_guard lock(mu_);
  // Masking happens on the way in, so ToJson has only the masked text to give.
  reason_ = MaskSecretsInText(reason);
}

Json RunIdentity::ToJson() const {
  std::lock_guard lock(mu_);
  Json j = Json::object();
  if (jobSetID_.empty()) {
    j["job_set_id"] = nullptr;
    j["status"] = nullptr;
    j["attach_command"] = nullptr;
  } else {
    j["job_set_id"] = jobSetID_;
    // With an id but no poll so far, the status reads "submitted" rather than being empty.
    j["status"] = lastStatus_.empty() ? "submitted" : lastStatus_;
    // A job set that has ended leaves nothing to follow.
    if (IsCompleted(lastStatus_)) {
      j["attach_command"] = nullptr;
    } else {
      j["attach_command"] = AttachCommandLine(jobSetID_, taskOutput_);
    }
  }
  j["reason"] = reason_;
  return j;
}

void RunIdentity::Write() const {
  // An indent of -1 keeps the object on a single line, and the replace handler keeps bytes that
  // are not UTF-8 from throwing.
  WriteStdout(ToJson().dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

void AddRunJsonOption(CLI::App& cmd, bool* json) {
  cmd.add_flag("--json", *json,
               "at the end, print {job_set_id, status, attach_command, reason} as one JSON "
               "object on standard output, and every other line on the error stream");
}

void AddReportOptions(CLI::App& cmd, bool* quiet, std::string* summaryPath) {
  cmd.add_flag("-q,--quiet", *quiet,
               "leave the request dumps and the per-poll lines out of the output");
  AddTextOption(cmd, "--summary-json", summaryPath,
                "at the end, write the run's outcome as one JSON object to this file");
}

// The clock is held by reference and must outlive the summary. The start is taken twice: as date
// text for "started_at" and as a clock point from which durations are measured.
RunSummary::RunSummary(std::string command, std::string path, std::string taskOutput,
                       std::string logDir, Clock& clock)
    : command_(std::move(command)),
      path_(std::move(path)),
      taskOutput_(std::move(taskOutput)),
      logDir_(std::move(logDir)),
      clock_(clock),
      startedAt_(DateTimeNow().text),
      start_(clock.Now()) {}

// The callbacks hold `this`, so the summary must live as long as the stages are in use. Each locks
// for itself, so ToJson can be called while a run is still reporting.
RunStages RunSummary::Stages() {
  RunStages s;
  s.OnSubmitting = [this] {
    std::lock_guard lock(mu_);
    prepareEnd_ = clock_.Now();
  };
  s.OnSubmitted = [this](const std::string& id) {
    std::lock_guard lock(mu_);
    jobSetID_ = id;
    submitted_ = clock_.Now();
  };
  s.OnPolled = [this](const std::string& status) {
    std::lock_guard lock(mu_);
    lastStatus_ = status;
    auto now = clock_.Now();
    // Only the first matching poll sets each point, and both use the same `now`. A job first seen
    // already ended therefore has a run phase of 0 seconds, and its time up to then counts as
    // queue.
    if (!runStart_ && IsRunningOrEnded(status)) runStart_ = now;
    if (!runEnd_ && IsCompleted(status)) runEnd_ = now;
  };
  s.OnFetchingResult = [this] {
    std::lock_guard lock(mu_);
    fetchStart_ = clock_.Now();
  };
  return s;
}

void RunSummary::SetJobSetID(const std::string& id) {
  std::lock_guard lock(mu_);
  jobSetID_ = id;
}

void RunSummary::SetDetached() {
  std::lock_guard lock(mu_);
  detached_ = true;
}

double RunSummary::Seconds(Clock::TimePoint from, Clock::TimePoint to) {
  double s = std::chrono::duration<double>(to - from).count();
  // Negative spans become 0 and the rest is rounded to milliseconds: 1.23456 s becomes 1234.56,
  // then 1235, then 1.235.
  return std::round(std::max(s, 0.0) * 1000.0) / 1000.0;
}

Json RunSummary::ToJson(int exitStatus, const std::optional<std::string>& error) {
  std::lock_guard lock(mu_);
  const auto end = clock_.Now();
  auto phase = [&](const std::optional<Clock::TimePoint>& from,
                   const std::optional<Clock::TimePoint>& to) -> Json {
    // A phase that never began is null, and one still open is measured up to now. Submitted at 10
    // s, running at 40 s and ended at 100 s gives a queue of 30 and a run of 60.
    if (!from) return nullptr;
    return Seconds(*from, to ? *to : end);
  };
  // The queue phase starts at the submission, or, for attach, when following began.
  std::optional<Clock::TimePoint> queueStart = submitted_;
  if (!queueStart && command_ == "attach") queueStart = start_;

  Json phases = Json::object();
  phases["prepare"] = command_ == "train" ? phase(start_, prepareEnd_) : Json(nullptr);
  // A detached run stops watching after the submission, so no queue time can be given.
  phases["queue"] = detached_ ? Json(nullptr) : phase(queueStart, runStart_ ? runStart_ : runEnd_);
  phases["run"] = phase(runStart_, runEnd_);
  phases["download"] = phase(fetchStart_, std::nullopt);

  std::string outcome = "succeeded";
  if (exitStatus != 0) outcome = "failed";
  // Later tests override earlier ones: status 1 stays "failed", while 130 with an error becomes
  // "interrupted". "detached" needs status 0, so it cannot hide a failure.
  if (error && exitStatus >= 128) outcome = "interrupted";
  if (exitStatus == 0 && detached_) outcome = "detached";
  std::string interruptedPhase;
  if (outcome == "interrupted") {
    // The latest phase that began, as the phase times below count them.
    interruptedPhase = "queue";
    // The tests go from the earliest phase to the latest, and the last that holds wins. An
    // interrupt during the download passes through "run" and ends as "download".
    if (command_ == "train" && !prepareEnd_) interruptedPhase = "prepare";
    if (runStart_ || runEnd_) interruptedPhase = "run";
    if (fetchStart_) interruptedPhase = "download";
  }

  TransferTotals bytes = CurrentTransferTotals();
  Json j = Json::object();
  j["command"] = command_;
  j["job_set_id"] = jobSetID_.empty() ? Json(nullptr) : Json(jobSetID_);
  j["status"] = lastStatus_.empty() ? Json(nullptr) : Json(lastStatus_);
  j["outcome"] = outcome;
  j["exit_status"] = exitStatus;
  j["error"] = error ? Json(MaskSecretsInText(*error)) : Json(nullptr);
  if (!interruptedPhase.empty()) j["interrupted_phase"] = interruptedPhase;
  j["started_at"] = startedAt_;
  j["finished_at"] = DateTimeNow().text;
  j["duration_seconds"] = Seconds(start_, end);
  j["phases_seconds"] = std::move(phases);
  j["bytes_uploaded"] = bytes.Uploaded;
  j["bytes_downloaded"] = bytes.Downloaded;
  auto outDir =
      taskOutput_.empty() ? Result<std::string>(std::string()) : AbsolutePath(taskOutput_);
  // If the absolute path cannot be found, the directory is given as the user wrote it.
  j["output_dir"] = taskOutput_.empty() ? Json(nullptr) : Json(outDir ? *outDir : taskOutput_);
  j["log_copy"] =
      jobSetID_.empty() || detached_ ? Json(nullptr) : Json(RemoteLogCopyPath(logDir_, jobSetID_));
  return j;
}

// The first caller wins. The flag is set under the lock before any writing, so when an interrupt
// and the normal end both arrive here, the second returns Ok and leaves the file alone. The lock
// is not held during the file work.
Status RunSummary::Write(const Json& object) {
  {
    std::lock_guard lock(mu_);
    if (written_) return Ok();
    written_ = true;
  }
  // Paths and error texts come from the user and the platform and need not be UTF-8: such
  // bytes are written as U+FFFD instead of ending the program.
  const std::string text = object.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  if (Status st = WriteFileAtomically(path_, text); !st) {
    WriteStderr("cannot write the run summary " + path_ + ": " + st.error().text() + "\n");
    return st;
  }
  return Ok();
}

Status RunSummary::Finish(Status result) {
  int status = ExitStatusOf(result);
  std::optional<std::string> error;
  if (!result) error = RunErrorText(result.error());
  Status written = Write(ToJson(status, error));
  // A lost summary turns a successful run into exit status 1. A run that failed already keeps its
  // own error, which matters more.
  if (!written && result) {
    return Fail(Error::WithPayload("the run summary was not written", ExitWithStatus{1}));
  }
  return result;
}

// Takes the same way as a normal end, with a made-up failure that carries the signal's exit
// status. It locks a mutex and allocates memory, so it belongs on an ordinary thread and not
// inside a signal handler.
void RunSummary::FinishInterrupted(int signo) {
  std::string text = "interrupted (" + SignalName(signo) + ")";
  (void)Finish(Fail(Error::WithPayload(text, Interrupted{InterruptExitStatus(signo)})));
}

Status CheckSummaryPath(const std::string& path) {
  if (path.empty()) return Fail("--summary-json needs a file name");
  if (path.back() == '/')
    return Fail("--summary-json " + path + ": a file name is needed, not a directory");
  // For "out/run.json" this is "out", which must already exist, since no directory is created
  // here.
  std::string dir = DirectoryOf(path);
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    return Fail("--summary-json " + path + ": directory " + dir + ": " + fsutil::ErrnoText(errno));
  }
  if (!S_ISDIR(st.st_mode))
    return Fail("--summary-json " + path + ": " + dir + " is not a directory");
  // A failing stat is fine at this point: the file normally does not exist yet.
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail("--summary-json " + path + ": is a directory");
  }
  // The file is written at the end by a rename from a temporary file beside it: try that
  // now, so that a directory that takes no new file is found before the run, not after.
  std::string probe = path + ".tmp-XXXXXX";
  // mkstemp replaces the X characters in place, so it needs a writable buffer, and `probe` then
  // holds the real name for unlink.
  int fd = mkstemp(probe.data());
  if (fd < 0) {
    return Fail("--summary-json " + path + ": directory " + dir +
                " cannot be written: " + fsutil::ErrnoText(errno));
  }
  close(fd);
  unlink(probe.c_str());
  return Ok();
}

// Readers of `path` see either the old content or the whole new text, never a part. On failure the
// temporary file is removed and `path` is left as it was.
Status WriteFileAtomically(const std::string& path, std::string_view text) {
  // The temporary file lies beside the target because rename cannot move a file between file
  // systems.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return Fail(fsutil::PathError("create", tmp, errno));
  // The error number comes in as an argument, read before close and unlink can change errno.
  auto fail = [&](const char* op, int err) {
    close(fd);
    unlink(tmp.c_str());
    return Fail(fsutil::PathError(op, tmp, err));
  };
  // mkstemp creates the file readable by its owner alone. fchmod opens it to other readers and is
  // not reduced by the umask.
  if (fchmod(fd, 0644) != 0) return fail("chmod", errno);
  for (size_t done = 0; done < text.size();) {
    // write may take fewer bytes than asked: if 4 of 10 are taken, the next round starts at byte 4
    // with 6 left.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (fsync(fd) != 0) return fail("fsync", errno);
  // The `fail` helper is not used here, because it would close the descriptor a second time.
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Fail(fsutil::PathError("close", tmp, err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Fail(fsutil::PathError("rename", path, err));
  }
  // The rename itself is made durable with the directory.
  int dfd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Done as far as possible only: the new file is already in place, so a failure here is not
  // reported.
  if (dfd >= 0) {
    (void)fsync(dfd);
    close(dfd);
  }
  return Ok();
}

// An empty summaryPath gives a null pointer, meaning no summary was asked for. The path is checked
// before the old file is removed, so a refused path costs the user nothing.
Result<std::shared_ptr<RunSummary>> StartRunReport(const std::string& command,
                                                   const std::string& summaryPath,
                                                   const std::string& taskOutput,
                                                   const std::string& logDir) {
  if (summaryPath.empty()) return std::shared_ptr<RunSummary>();
  if (Status st = CheckSummaryPath(summaryPath); !st) return Fail(st.error());
  // An older run's summary never stands for this run, whatever way this one ends.
  if (unlink(summaryPath.c_str()) != 0 && errno != ENOENT) {
    return Fail("--summary-json " + summaryPath +
                ": cannot remove the older summary: " + fsutil::ErrnoText(errno));
  }
  return std::make_shared<RunSummary>(command, summaryPath, taskOutput, logDir);
}

Status FinishRunReport(const std::shared_ptr<RunSummary>& summary, Status result) {
  // Callers can pass on whatever StartRunReport gave them, as a null summary leaves the result
  // untouched.
  if (!summary) return result;
  return summary->Finish(std::move(result));
}

}  // namespace orvalo
