#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/output.h"
#include "cmd/server.h"
#include "router/router.h"
#include "router/serve_limits.h"
#include "router/shutdown.h"

namespace orvalo {

Status RunServer(int port) {
  // Before any thread exists: SIGTERM and SIGINT stay pending for the stop watcher below.
  const sigset_t stopSignals = BlockStopSignals();

  // A port outside 0..65535 is a wrong command line, reported with the usage (status 2)
  // like any other bad option value, before anything is read or started.
  if (port < 0 || port > 65535) {
    return Fail(fmt::format("invalid port {}: must be between 0 and 65535", port));
  }
  HTTPServerOptions options;
  options.address = "0.0.0.0";
  options.port = static_cast<uint16_t>(port);
  auto grace = ParseShutdownGrace(std::getenv(kShutdownGraceEnv));
  if (!grace) LogFatal("Server failed to start: " + grace.error().text());
  auto syncLimit = ParseSyncLimit(std::getenv(kSyncLimitEnv));
  if (!syncLimit) LogFatal("Server failed to start: " + syncLimit.error().text());
  options.syncLimit = *syncLimit;
  // Connections past the cap wait to be accepted instead of exhausting the descriptors
  // that requests need for their own work.
  options.maxConnections = ConnectionCap(RaiseDescriptorLimit());

  std::shared_ptr<AsyncTaskScheduler> tasks;
  auto server = SetupRouter(options, &tasks);
  if (!server) return Fail(server.error());

  std::string addr = fmt::format("0.0.0.0:{}", port);
  Printf("Starting HTTP server on {}\n", addr);
  if (Status st = (*server)->Start(); !st) {
    LogFatal("Server failed to start: " + st.error().text());
  }

  // The stop watcher: on SIGTERM or SIGINT, drain (requests, then asynchronous tasks, which
  // are given back to the shared queue when they cannot finish in time) and end the process
  // with status 0. It ends the process itself (without running destructors), because
  // request threads abandoned after the grace period may still be using the services.
  HTTPServer* serving = server->get();
  std::thread([serving, tasks, stopSignals, grace = *grace] {
    int signo = WaitForStopSignal(stopSignals);
    (void)DrainService(*serving, tasks.get(), grace, signo);
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();

  (*server)->Wait();
  // Serving ends only when the listener fails.
  LogFatal("Server failed to start: the listener stopped");
}

}  // namespace orvalo
