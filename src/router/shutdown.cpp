/*
 * Carries the server from a stop signal to its exit. The stop signals are blocked and then
 * collected by a waiting thread, so the shutdown runs as ordinary code and not inside a signal
 * handler. Draining first closes the intake of connections and tasks, then waits for what is
 * running within one shared grace period, and finally releases the tasks that are left.
 */
#include "router/shutdown.h"

#include <pthread.h>
#include <string.h>

#include <string_view>

#include "base/output.h"
#include "router/serve_limits.h"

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

// Call this before other threads start: a new thread inherits the mask, and a thread without it
// could take the signal with its default action, ending the process before any draining.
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
    if (sigwait(&signals, &signo) == 0) return signo;
  }
}

Result<Duration> ParseShutdownGrace(const char* value) {
  auto seconds = ReadBoundedInteger(kShutdownGraceSetting, value);
  if (!seconds) return Fail(seconds.error());
  return std::chrono::seconds(*seconds);
}

bool DrainServer(HTTPServer& server, Duration grace, int signo, Clock& clock) {
  server.StopAccepting();
  Logf("received {}: no longer accepting connections; waiting up to {} for {} running requests",
       SignalText(signo), FormatDuration(grace), server.RunningRequests());
  if (server.WaitIdle(grace, clock)) {
    Logf("all requests finished; exiting");
    return true;
  }
  Logf("grace period of {} over: abandoning {} running requests; exiting", FormatDuration(grace),
       server.RunningRequests());
  return false;
}

bool DrainService(HTTPServer& server, AsyncTaskScheduler* tasks, Duration grace, int signo,
                  Duration submittingGrace, Clock& clock) {
  const auto start = clock.Now();
  // Claiming stops before the server is drained, so that wait does not let new tasks in.
  if (tasks != nullptr) tasks->StopClaiming();
  bool done = DrainServer(server, grace, signo, clock);
  if (tasks == nullptr) return done;
  // The tasks get what the requests left over: of a grace of 30 s with 12 s used, 18 s remain. An
  // overrun counts as zero.
  Duration left = grace - std::chrono::duration_cast<Duration>(clock.Now() - start);
  if (left < Duration::zero()) left = Duration::zero();
  Logf("asynchronous tasks: claiming nothing new; waiting up to {} for {} running tasks",
       FormatDuration(left), tasks->RunningTasks());
  bool idle = tasks->WaitIdle(left);
  AsyncTaskScheduler::Released r = tasks->ReleaseAll(submittingGrace);
  if (idle && r.failed == 0) {
    Logf("asynchronous tasks: all finished");
  } else {
    Logf(
        "asynchronous tasks: grace period over: {} given back to the queue, {} ended FAILED "
        "(credentials held only by this replica), {} still submitting abandoned",
        r.requeued, r.failed, r.unfinished);
  }
  // Tasks ended as FAILED change the log line but not this result.
  return done && idle && r.unfinished == 0;
}

}  // namespace orvalo
