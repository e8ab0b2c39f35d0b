#include "service/trainlog/log_service.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>

#include "base/fs_util.h"
#include "models/auth.h"
#include "platform/platform_session.h"

namespace orvalo {
namespace {

constexpr auto kPeriod = std::chrono::seconds(10);
constexpr auto kClientTimeout = std::chrono::seconds(300);
constexpr size_t kWriteBufferSize = 4096;

// A fixed-size write buffer in front of a file: small writes are gathered, a write larger
// than the free space fills and flushes the buffer or goes straight to the file.
class BufferedWriter {
 public:
  BufferedWriter(LogFiles& files, int fd, const std::string& path)
      : files_(files), fd_(fd), path_(path) {
    buf_.reserve(kWriteBufferSize);
  }

  Status Write(std::string_view p) {
    while (p.size() > kWriteBufferSize - buf_.size()) {
      size_t n;
      if (buf_.empty()) {
        // Nothing buffered: write the large piece directly.
        Status st = files_.Write(fd_, path_, p);
        if (!st) return st;
        n = p.size();
      } else {
        n = kWriteBufferSize - buf_.size();
        buf_.append(p.substr(0, n));
        Status st = Flush();
        if (!st) return st;
      }
      p.remove_prefix(n);
    }
    buf_.append(p);
    return Ok();
  }

  Status Flush() {
    if (buf_.empty()) return Ok();
    Status st = files_.Write(fd_, path_, buf_);
    if (!st) return st;
    buf_.clear();
    return Ok();
  }

 private:
  LogFiles& files_;
  int fd_;
  const std::string& path_;
  std::string buf_;
};

// A failure for want of rights or of a writable file system, not of the log itself.
bool NotAllowed(const Error& e) {
  const fsutil::SystemError* sys = e.find<fsutil::SystemError>();
  return sys != nullptr && (sys->Errno == EACCES || sys->Errno == EPERM || sys->Errno == EROFS);
}

class logService : public LogService {
 public:
  logService(const std::string& baseURL, std::shared_ptr<PlatformSession> session, Clock& clock,
             std::string logDir, std::shared_ptr<LogFiles> files,
             std::shared_ptr<LogFollower> follower, Duration lastCopyTimeout,
             std::shared_ptr<Reporter> reporter)
      : platform_{NewPlatformAPI(baseURL, kClientTimeout, reporter), session},
        lastCopyPlatform_{NewPlatformAPI(baseURL, lastCopyTimeout, reporter), session},
        clock_(clock),
        logDir_(std::move(logDir)),
        files_(std::move(files)),
        follower_(std::move(follower)),
        reporter_(std::move(reporter)) {}

  // Ticks come at start + k * period. A cycle that outlasts a period has one tick waiting
  // when it ends (served at once); further missed ticks are dropped.
  Status RecordLogToFile(const ContextPtr& ctx, const AuthData& authData,
                         const std::string& jobSetID, CompletionSignal& done) override {
    const Clock::TimePoint start = clock_.Now();
    Clock::TimePoint lastTick = start;
    for (;;) {
      Clock::TimePoint now = clock_.Now();
      Clock::TimePoint next = lastTick + kPeriod;
      Duration wait{0};
      if (now >= next) {
        lastTick = start + ((now - start) / kPeriod) * kPeriod;
      } else {
        wait = next - now;
        lastTick = next;
      }
      if (done.WaitBetweenCycles(wait)) {
        // One last copy, so the file holds the log as it stood when the task ended; without
        // it the final seconds of the log (or all of it, for a short task) would be lost.
        // The run waits for it, so it has a short time-out of its own; when it fails the
        // earlier copy stays and the failure is the capture's outcome (the run's own
        // outcome does not depend on it), and the capture does not claim a finished copy.
        Status last = doRecordFile(ctx, lastCopyPlatform_, authData, jobSetID);
        if (!last) return last;
        // The context ends during a run only when the run was interrupted: then nothing
        // has finished, only the capture stops.
        if (ctx != nullptr && ctx->Done()) {
          reporter_->LoggerLine(ReportLevel::kWarning,
                                "log capture stopped: the run was interrupted");
        } else {
          reporter_->LoggerLine(ReportLevel::kProgress, "任务完成，服务停止");
        }
        return Ok();
      }
      Status st = doRecordFile(ctx, platform_, authData, jobSetID);
      if (!st) {
        done.MarkEnded();
        return st;
      }
    }
  }

 private:
  Status doRecordFile(const ContextPtr& ctx, const PlatformChannel& platform,
                      const AuthData& authData, const std::string& jobSetID) {
    auto logs = getTaskLogs(ctx, platform, authData, jobSetID);
    if (!logs) return Fail(logs.error());
    if (follower_) follower_->Update(*logs);
    Status st = WriteLogFileAtomically(*files_, logDir_, jobSetID, *logs);
    if (!st) {
      Error err = Wrap("写入日志文件失败", st.error());
      if (NotAllowed(st.error())) {
        // Typical for a user without the right to the default directory at the root.
        err = Error::Wrapped(
            err.text() + " (set ORVALO_REMOTE_LOG_DIR to a directory you can write)", err);
      }
      return Fail(err);
    }
    return Ok();
  }

  // The capture does not watch the run's context (an interrupted run still gets its last
  // copy), and neither does the login its fetch may need.
  Result<std::string> getTaskLogs(const ContextPtr&, const PlatformChannel& platform,
                                  const AuthData&, const std::string& jobSetID) {
    auto replied = Call(platform, Context::Background(), exchange::kJobLogs,
                        Query{{"jobSetID", jobSetID}, {"localJobID", "1"}});
    if (replied) return std::move(replied->reply.Data);
    const Error& e = replied.error();
    if (const auto* refusal = e.find<PlatformRefusal>()) {
      Error err(fmt::format("get task logs failed: {}", refusal->Code));
      reporter_->Linef(ReportLevel::kError, "Get task logs failed:  {}", err.text());
      return Fail(err);
    }
    if (e.find<UnreadableReply>()) {
      reporter_->Linef(ReportLevel::kError, "Get task logs response unmarshal failed:  {}",
                       e.text());
    } else {
      reporter_->Linef(ReportLevel::kError, "Get task logs failed:  {}", e.text());
    }
    return Fail(e);
  }

  PlatformChannel platform_;
  PlatformChannel lastCopyPlatform_;  // the same exchange, with a short time-out
  Clock& clock_;
  std::string logDir_;
  std::shared_ptr<LogFiles> files_;
  std::shared_ptr<LogFollower> follower_;
  std::shared_ptr<Reporter> reporter_;
};

}  // namespace

Status WriteLogFileAtomically(LogFiles& files, const std::string& dir, const std::string& jobSetID,
                              std::string_view content) {
  if (Status st = files.MkdirAll(dir, 0755); !st) return Fail(Wrap("创建日志目录失败", st.error()));
  const std::string dest = fsutil::JoinPath(dir, jobSetID + ".log");
  const std::string tmp = dest + ".tmp";
  // The copy must lie directly in the log directory.
  if (jobSetID.find('/') != std::string::npos || jobSetID.find('\0') != std::string::npos) {
    return Fail(Wrap("创建临时文件失败",
                     fsutil::PathError("open", dir + "/" + jobSetID + ".log.tmp", EINVAL)));
  }
  auto fd = files.Create(tmp, 0644);
  if (!fd) return Fail(Wrap("创建临时文件失败", fd.error()));
  auto abandon = [&](const char* msg, const Error& cause, bool close) {
    if (close) (void)files.Close(*fd, tmp);
    files.Remove(tmp);
    return Fail(Wrap(msg, cause));
  };
  BufferedWriter writer(files, *fd, tmp);
  if (Status st = writer.Write(content); !st) return abandon("写入临时文件失败", st.error(), true);
  if (Status st = writer.Flush(); !st) return abandon("刷新缓冲区失败", st.error(), true);
  if (Status st = files.Sync(*fd, tmp); !st) return abandon("同步到磁盘失败", st.error(), true);
  if (Status st = files.Close(*fd, tmp); !st) return abandon("关闭临时文件失败", st.error(), false);
  if (Status st = files.Rename(tmp, dest); !st) return abandon("重命名文件失败", st.error(), false);
  return Ok();
}

std::shared_ptr<LogService> NewLogService(const std::string& baseURL,
                                          std::shared_ptr<PlatformSession> session, Clock& clock,
                                          std::string logDir, std::shared_ptr<Reporter> reporter) {
  return NewLogServiceWithFiles(baseURL, std::move(session), clock, std::move(logDir),
                                PosixLogFiles(), nullptr, kLastCopyTimeout, std::move(reporter));
}

std::shared_ptr<LogService> NewLogServiceWithFiles(
    const std::string& baseURL, std::shared_ptr<PlatformSession> session, Clock& clock,
    std::string logDir, std::shared_ptr<LogFiles> files, std::shared_ptr<LogFollower> follower,
    Duration lastCopyTimeout, std::shared_ptr<Reporter> reporter) {
  return std::make_shared<logService>(baseURL, std::move(session), clock, std::move(logDir),
                                      std::move(files), std::move(follower), lastCopyTimeout,
                                      std::move(reporter));
}

}  // namespace orvalo
