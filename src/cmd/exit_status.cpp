/*
 * Builds the errors a command's run function returns, and maps a result back to an exit status by
 * looking for known payloads.
 */
#include "cmd/exit_status.h"

#include "base/output.h"
#include "cmd/interrupt.h"

namespace orvalo {

Error Reported(const std::string& line, int status) {
  LogLineAt("error", line);
  return Error::WithPayload(line, ExitWithStatus{status});
}

Error NothingSubmitted(Error error) {
  if (error.find<RunOutcome>() != nullptr) return error;
  // Taken before error is moved from, since the outcome uses the text twice.
  const std::string reason = error.text();
  return Error::Tagged(std::move(error),
                       RunOutcome{"orvalo: no job set submitted: " + reason, reason});
}

std::string RunFailureReason(const Error& error) {
  if (const RunOutcome* outcome = error.find<RunOutcome>()) return outcome->Reason;
  return error.text();
}

int ExitStatusOf(const Status& result) {
  if (result) return 0;
  // Tested first, so an error carrying both this and a RunOutcome ends with the signal's status.
  if (const Interrupted* i = result.error().find<Interrupted>()) return i->ExitStatus;
  if (const ExitWithStatus* e = result.error().find<ExitWithStatus>()) return e->Status;
  if (const RunOutcome* o = result.error().find<RunOutcome>()) return o->ExitStatus;
  return 2;
}

}  // namespace orvalo
