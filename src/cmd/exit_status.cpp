#include "cmd/exit_status.h"

#include "base/output.h"
#include "cmd/interrupt.h"

namespace orvalo {

Error Reported(const std::string& line, int status) {
  LogLineAt("error", line);
  return Error::WithPayload(line, ExitWithStatus{status});
}

int ExitStatusOf(const Status& result) {
  if (result) return 0;
  if (const Interrupted* i = result.error().find<Interrupted>()) return i->ExitStatus;
  if (const ExitWithStatus* e = result.error().find<ExitWithStatus>()) return e->Status;
  return 2;
}

}  // namespace orvalo
