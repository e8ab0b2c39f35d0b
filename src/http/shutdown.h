// The graceful stop of the HTTP service on SIGTERM or SIGINT.
//
// The signals are taken by a thread that waits for them (sigwait) instead of by a handler:
// BlockStopSignals() must run in the serving command before it starts any thread, so that
// every later thread inherits the blocked mask and the signals stay pending until
// WaitForStopSignal() takes one. The mask is per command run; nothing process-wide is
// installed.
//
// DrainServer() then stops accepting connections, lets the running requests finish within
// the grace period and says in the log how the wait ended; the caller ends the process
// with status 0 either way (requests still running after the grace period are abandoned).
//
// The `server` command drains its asynchronous tasks along with the server in the same
// grace period (cmd/service_drain.h).
//
// The grace period is a setting of the environment: kShutdownGraceSetting, whole seconds
// (default 30; 0 waits for nothing).
#pragma once

#include <signal.h>

#include "base/bounded_integer.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "http/http_server.h"

namespace orvalo {

inline constexpr const char* kShutdownGraceEnv = "ORVALO_SHUTDOWN_GRACE";
inline constexpr Duration kDefaultShutdownGrace = std::chrono::seconds(30);
inline constexpr BoundedInteger kShutdownGraceSetting{
    kShutdownGraceEnv, "grace period", "whole seconds", 0, 86400, 30};

// Blocks SIGTERM and SIGINT in the calling thread; the set of the two.
sigset_t BlockStopSignals();

// Waits on the calling thread until one of `signals` (blocked) arrives; its number.
int WaitForStopSignal(const sigset_t& signals);

// The grace period from the text of kShutdownGraceEnv: null or empty gives the default;
// otherwise a whole number of seconds from 0 to 86400, else an error naming the value.
[[nodiscard]] Result<Duration> ParseShutdownGrace(const char* value);

// Stops accepting, waits up to `grace` for the running requests and logs the outcome:
//   "received SIGTERM: no longer accepting connections; waiting up to 30s for 2 running requests"
//   "all requests finished; exiting"  or
//   "grace period of 30s over: abandoning 1 running requests; exiting"
// Whether every request finished.
bool DrainServer(HTTPServer& server, Duration grace, int signo, Clock& clock = RealClock());
}  // namespace orvalo
