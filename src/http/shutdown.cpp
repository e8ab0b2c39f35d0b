/*
 * Takes SIGTERM and SIGINT synchronously and winds the server down within a time limit. The set
 * returned by BlockStopSignals() is the one to pass to WaitForStopSignal(), whose signal number
 * DrainServer() then uses only for its log line. ParseShutdownGrace() supplies the time limit from
 * text.
 */
#include "http/shutdown.h"

#include <pthread.h>
#include <string.h>

#include <string_view>

#include "base/output.h"
#include "http/serve_limits.h"

namespace orvalo {
namespace {

std::string SignalText(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal " + std::to_string(signo);
  }
}

}  // namespace

sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int WaitForStopSignal(const sigset_t& signals) {
  for (;;) {
    int signo = 0;
    // sigwait reports failure through its return value; the loop then waits again, so the caller
    // only gets a signal that was really taken.
    if (sigwait(&signals, &signo) == 0) return signo;
  }
}

Result<Duration> ParseShutdownGrace(const char* value) {
  auto seconds = ReadBoundedInteger(kShutdownGraceSetting, value);
  if (!seconds) return Fail(seconds.error());
  return std::chrono::seconds(*seconds);
}

bool DrainServer(HTTPServer& server, Duration grace, int signo, Clock& clock) {
  // Said before the listener closes: a client that finds it closed can tell from the log.
  Logf("received {}: no longer accepting connections; waiting up to {} for {} running requests",
       SignalText(signo), FormatDuration(grace), server.RunningRequests());
  server.StopAccepting();
  if (server.WaitIdle(grace, clock)) {
    Logf("all requests finished; exiting");
    return true;
  }
  // The count is read afresh here, so it can be lower than the one logged at the start.
  Logf("grace period of {} over: abandoning {} running requests; exiting", FormatDuration(grace),
       server.RunningRequests());
  return false;
}

}  // namespace orvalo
