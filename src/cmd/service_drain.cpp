#include "cmd/service_drain.h"

#include <signal.h>

#include "base/context.h"
#include "base/output.h"

namespace orvalo {

void AnnounceStop(std::atomic<bool>& stopping, int signo, Duration delay, Clock& clock) {
  stopping = true;
  if (signo != SIGTERM || delay <= Duration::zero()) return;
  Logf("received SIGTERM: not ready; still accepting connections for {}", FormatDuration(delay));
  (void)clock.Sleep(Context::Background(), delay);
}

bool DrainService(HTTPServer& server, AsyncTaskScheduler* tasks, Duration grace, int signo,
                  Duration submittingGrace, Clock& clock) {
  const auto start = clock.Now();
  if (tasks != nullptr) tasks->StopClaiming();
  bool done = DrainServer(server, grace, signo, clock);
  if (tasks == nullptr) return done;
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
  return done && idle && r.unfinished == 0;
}

}  // namespace orvalo
