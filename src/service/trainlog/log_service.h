// Training log capture (implements LogService): every 10 seconds the job set's remote log is
// fetched and written over "<dir>/<jobSetID>.log" through a temporary file, a flush to
// stable storage and a rename, so a reader sees either the previous or the new copy.
//
// When the completion signal is given the capture makes one last copy and ends with that
// copy's outcome (so the file holds the whole log of a finished task). That copy is bounded
// by a short time-out (kLastCopyTimeout), since the run waits for it; when it fails the
// previous copy stays, its error is returned and "任务完成，服务停止" is not written. It ends early
// with the error of the first failed cycle (it then marks the signal ended, so the runner
// does not wait for it). The context is not watched.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "base/reporter.h"
#include "platform/platform_session.h"
#include "service/interfaces.h"
#include "service/trainlog/log_files.h"
#include "service/trainlog/log_follower.h"

namespace orvalo {

inline constexpr const char* kRemoteLogDir = "/remote-logs";
// The time-out of the last copy made after the completion signal (connect to last byte).
inline constexpr Duration kLastCopyTimeout = std::chrono::seconds(5);

// A log service with its own HTTP client on `baseURL` (300-second time-out), fetching with
// the token of `session` (a refused token renews the login for that one fetch). `clock` paces
// the cycles (the completion signal does the waiting, on its own clock, which should be the
// same); `logDir` is where the copies go. `clock` must outlive the service. The fetches are
// reported to `reporter` (requests as detail, a failed fetch as an error), and so is the
// end of the capture (a logger line: progress, or a warning when the run was interrupted).
std::shared_ptr<LogService> NewLogService(
    const std::string& baseURL, std::shared_ptr<PlatformSession> session,
    Clock& clock = RealClock(), std::string logDir = kRemoteLogDir,
    std::shared_ptr<Reporter> reporter = FullTerminalReporter());

// The same on given file operations. With a `follower`, every fetched log is also passed to
// it (before the copy is written), so a user can watch the log as it grows.
// `lastCopyTimeout` bounds the last copy after the completion signal.
std::shared_ptr<LogService> NewLogServiceWithFiles(
    const std::string& baseURL, std::shared_ptr<PlatformSession> session, Clock& clock,
    std::string logDir, std::shared_ptr<LogFiles> files,
    std::shared_ptr<LogFollower> follower = nullptr, Duration lastCopyTimeout = kLastCopyTimeout,
    std::shared_ptr<Reporter> reporter = FullTerminalReporter());

// Replaces "<dir>/<jobSetID>.log" by `content` through "<...>.log.tmp": create the
// directory (0755), write through a 4096-byte buffer, flush, sync, close, rename. On any
// failure the temporary file is removed and the destination keeps its previous content.
// A job set id holding "/" (or a NUL byte) is refused when the temporary file would be made.
[[nodiscard]] Status WriteLogFileAtomically(LogFiles& files, const std::string& dir,
                                            const std::string& jobSetID, std::string_view content);

}  // namespace orvalo
