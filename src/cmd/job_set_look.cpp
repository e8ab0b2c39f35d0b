/*
 * Every exchange here runs through Call on the channel that LogInForLook returns, so a login has
 * to come first. JobSetDetails and JobSetLog pass their failures through LookError, which rewords
 * a refusal but wraps the original error. IsPlatformRefusal and LookFailureStatus therefore
 * classify by what the error carries, not by its text, and ReportedLookFailure turns it into a
 * printed line and an exit status.
 */
#include "cmd/job_set_look.h"

#include <fmt/format.h>

#include <chrono>

#include "base/clock.h"
#include "base/output.h"
#include "cmd/exit_status.h"
#include "cmd/secret_text.h"
#include "platform/platform_api.h"
#include "service/auth/token_service.h"

namespace orvalo {
namespace {

constexpr auto kLookTimeout = std::chrono::seconds(10);

// A refusal names the job set and what the platform said; any other failure is kept.
Error LookError(const std::string& jobSetID, const Error& e) {
  if (const auto* refusal = e.find<PlatformRefusal>()) {
    return Error::Wrapped(
        fmt::format("job set {}: {}: {}", jobSetID, refusal->Code, refusal->Message), e);
  }
  return e;
}

}  // namespace

Result<PlatformChannel> LogInForLook(const APIConfig& api, const ContextPtr& ctx,
                                     const std::shared_ptr<Reporter>& reporter) {
  auto session = NewPlatformSessionFor(api, RealClock(), reporter);
  // Only success is checked here, and the token itself is not passed on. The token service and the
  // returned channel hold the same session, which is how later exchanges run on this login.
  auto login = NewTokenService(api, session, reporter)->GetToken(ctx);
  if (!login) return Fail(login.error());
  return PlatformChannel{NewPlatformAPI(api.BaseURL, kLookTimeout, reporter), session};
}

Result<TaskDetailResponse> JobSetDetails(const PlatformChannel& channel, const ContextPtr& ctx,
                                         const std::string& jobSetID, std::string_view localJobID) {
  auto replied = Call(channel, ctx, exchange::kJobSetDetails,
                      Query{{"jobSetID", jobSetID}, {"localJobID", std::string(localJobID)}});
  if (!replied) return Fail(LookError(jobSetID, replied.error()));
  return std::move(replied->reply);
}

Result<std::string> JobSetLog(const PlatformChannel& channel, const ContextPtr& ctx,
                              const std::string& jobSetID) {
  // Asks for the log of the main job alone, so output of the data-return job is not part of the
  // result.
  auto replied = Call(channel, ctx, exchange::kJobLogs,
                      Query{{"jobSetID", jobSetID}, {"localJobID", std::string(kMainJob)}});
  if (!replied) return Fail(LookError(jobSetID, replied.error()));
  return std::move(replied->reply.Data);
}

bool IsPlatformRefusal(const Error& e) { return e.find<PlatformRefusal>() != nullptr; }

int LookFailureStatus(const Error& e) {
  return FailureOf(e) == ExchangeFailure::kJobSetUnknown ? 2 : 1;
}

Error ReportedLookFailure(const Error& e) {
  WriteStderr("Error: " + MaskSecretsInText(e.text()) + "\n");
  return Error::WithPayload(e.text(), ExitWithStatus{LookFailureStatus(e)});
}

}  // namespace orvalo
