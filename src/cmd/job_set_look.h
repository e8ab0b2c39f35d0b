// What the read-only commands on one job set (`status`, `logs`) share: one login on the
// platform settings, a channel for their exchanges, and the job set's details and training
// log asked once each. Nothing here waits or retries; the commands decide.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"
#include "config/config.h"
#include "models/workflow.h"
#include "platform/platform_session.h"

namespace orvalo {

// The job set's training job and its data-return job.
inline constexpr std::string_view kMainJob = "1";
inline constexpr std::string_view kDataReturnJob = "4";

// Logs in with the settings `api` and returns a channel on that login (10-second exchange
// time-out). The login's error is returned unchanged.
[[nodiscard]] Result<PlatformChannel> LogInForLook(const APIConfig& api, const ContextPtr& ctx,
                                                   const std::shared_ptr<Reporter>& reporter);

// The details of job `localJobID` of the job set. A refusal by the platform reads
// "job set <id>: <code>: <message>" and keeps the refusal as its cause.
[[nodiscard]] Result<TaskDetailResponse> JobSetDetails(const PlatformChannel& channel,
                                                       const ContextPtr& ctx,
                                                       const std::string& jobSetID,
                                                       std::string_view localJobID);

// The job set's whole training log so far, as the platform's log exchange gives it.
// Refusals read as for JobSetDetails.
[[nodiscard]] Result<std::string> JobSetLog(const PlatformChannel& channel, const ContextPtr& ctx,
                                            const std::string& jobSetID);

// True when `e` is the platform's refusal of an exchange (it answered, and said no), not a
// failed exchange that may go through when tried again.
[[nodiscard]] bool IsPlatformRefusal(const Error& e);

// Reports `e` on the error stream as "Error: <text>" (secrets masked) and returns the error
// that ends the command without another report: with status 2 when the platform does not
// know the job set, with 1 when the platform could not be reached or refused (the login, a
// failed exchange, any other refusal), so that a script can tell the two apart.
[[nodiscard]] Error ReportedLookFailure(const Error& e);

// The exit status of a command that could not look at a job set because of `e`: 2 for a
// job set the platform does not know, else 1.
[[nodiscard]] int LookFailureStatus(const Error& e);

}  // namespace orvalo
