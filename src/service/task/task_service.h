// The task service: submits training job sets (through a TaskSubmitter of type "AI"),
// reads the status of a job set's main job and fetches its results — it waits until the
// platform reports a result package, downloads it into the output directory, unpacks it
// there (extract.h) and deletes the archive.
//
// The service owns its platform channel (shared with its submitter) and its own
// storage-transfer service with a 48-hour client; every exchange goes with the token of the
// command's session. Waits go through the given clock. Thread-safe: it holds no changing
// state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "base/clock.h"
#include "base/duration.h"
#include "base/reporter.h"
#include "platform/platform_session.h"
#include "service/common/task_submitter.h"
#include "service/interfaces.h"
#include "service/updown/updown.h"

namespace orvalo {

// Deletes the file at `path`, with the contract of std::filesystem::remove: true when it
// was removed, false when there was none, false with `ec` set when it could not be.
using RemoveFile = std::function<bool(const std::string& path, std::error_code& ec)>;

// A task service with its own client on `baseURL` with `timeout` (10 s as wired), a
// submitter of type "AI" on that client, and its own storage-transfer service, all reporting
// to `reporter`: each status and result-detail reply and each poll before the result as
// detail, the result found as progress, failed queries as warnings, a failed fetch as an
// error.
std::shared_ptr<TaskService> NewTaskService(
    const std::string& baseURL, Duration timeout, std::shared_ptr<PlatformSession> session,
    Clock& clock = RealClock(), std::shared_ptr<Reporter> reporter = FullTerminalReporter());

// The same with its collaborators given (the clock must outlive the service). The
// downloaded archive is deleted after unpacking with `removeArchive`; empty, as wired, is
// std::filesystem::remove (tests pass one that fails).
std::shared_ptr<TaskService> NewTaskServiceWith(
    PlatformChannel platform, std::shared_ptr<TaskSubmitter> taskSubmitter,
    std::shared_ptr<UpDownService> updownService, Clock& clock,
    std::shared_ptr<Reporter> reporter = FullTerminalReporter(), RemoveFile removeArchive = {});

}  // namespace orvalo
