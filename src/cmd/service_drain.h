// The graceful stop of the whole service of the `server` command: the HTTP server
// (http/shutdown.h) and, with asynchronous tasks, this replica's workers. The workers stop
// claiming at once, their running tasks may finish within the same grace period, and what
// the replica still holds is then given back (AsyncTaskScheduler::ReleaseAll) so that
// another replica takes it up at once instead of after a lease.
#pragma once

#include <atomic>

#include "base/bounded_integer.h"
#include "base/clock.h"
#include "base/duration.h"
#include "http/http_server.h"
#include "http/shutdown.h"
#include "service/inference/async_task_scheduler.h"

namespace orvalo {

// How long a stopping replica keeps accepting connections after SIGTERM while /ready says it
// is not ready: the time a load balancer needs to see that and send no new connections to
// it (whole seconds, 0 to 300).
inline constexpr BoundedInteger kDrainDelaySetting{
    "ORVALO_DRAIN_DELAY", "drain delay", "whole seconds", 0, 300, 5};

// The first step of a stop: from now on /ready answers 503 (`stopping` is set). On SIGTERM,
// the signal of an orchestrator, connections are still accepted and served for `delay`
// so that none is refused while the replica is taken out of its service's endpoints; the
// log says so: "received SIGTERM: not ready; still accepting connections for 5s". SIGINT
// (an operator at a terminal) goes on at once. The wait runs on `clock`.
void AnnounceStop(std::atomic<bool>& stopping, int signo, Duration delay,
                  Clock& clock = RealClock());

// How long a task that is already submitting its job set is still waited for after the
// grace period (the submission exchange has a 10-second time-out of its own).
inline constexpr Duration kSubmittingGrace = std::chrono::seconds(15);

// Stops the claims of `tasks` (may be null), drains the server (DrainServer), waits for the
// running tasks in what is left of `grace`, then releases the rest and logs:
//   "asynchronous tasks: claiming nothing new; waiting up to 25s for 3 running tasks"
//   "asynchronous tasks: all finished"  or
//   "asynchronous tasks: grace period over: 2 given back to the queue, 0 ended FAILED
//    (credentials held only by this replica), 0 still submitting abandoned"
// Whether every request and task finished in time.
// Every wait runs on `clock`.
bool DrainService(HTTPServer& server, AsyncTaskScheduler* tasks, Duration grace, int signo,
                  Duration submittingGrace = kSubmittingGrace, Clock& clock = RealClock());

}  // namespace orvalo
