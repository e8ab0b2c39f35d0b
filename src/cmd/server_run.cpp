#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/output.h"
#include "cmd/server.h"
#include "router/api_token.h"
#include "router/router.h"
#include "router/serve_limits.h"
#include "router/shutdown.h"

namespace orvalo {

namespace {

// "host:port", with an IPv6 address in brackets.
std::string ListenAddress(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

Status RunServer(const ServerOptions& opts) {
  // Before any thread exists: SIGTERM and SIGINT stay pending for the stop watcher below.
  const sigset_t stopSignals = BlockStopSignals();

  const int64_t port = opts.port;
  // A port outside 0..65535 is a wrong command line, reported with the usage (status 2)
  // like any other bad option value, before anything is read or started.
  if (port < 0 || port > 65535) {
    return Fail(fmt::format("invalid port {}: must be between 0 and 65535", port));
  }
  HTTPServerOptions options;
  options.address = opts.host;
  options.port = static_cast<uint16_t>(port);
  if (opts.host.empty()) LogFatal("Server failed to start: empty listen address (--host)");
  auto grace = ParseShutdownGrace(std::getenv(kShutdownGraceEnv));
  if (!grace) LogFatal("Server failed to start: " + grace.error().text());
  auto syncLimit = ParseSyncLimit(std::getenv(kSyncLimitEnv));
  if (!syncLimit) LogFatal("Server failed to start: " + syncLimit.error().text());
  options.syncLimit = *syncLimit;
  // Connections past the cap wait to be accepted instead of exhausting the descriptors
  // that requests need for their own work.
  options.maxConnections = ConnectionCap(RaiseDescriptorLimit());
  auto token = LoadAPIToken(opts.tokenFile, std::getenv(kServerTokenEnv));
  if (!token) LogFatal("Server failed to start: " + token.error().text());

  std::shared_ptr<AsyncTaskScheduler> tasks;
  auto server = SetupRouter(options, &tasks);
  if (!server) return Fail(server.error());
  if (token->has_value()) {
    RequireBearerToken(**server, "/api/v1", std::move(**token));
  } else {
    Logf(
        "warning: no API token is set ({} or --token-file): the API under /api/v1 is open to "
        "anyone who can reach this port",
        kServerTokenEnv);
  }

  if (Status st = (*server)->Start(); !st) {
    LogFatal("Server failed to start: " + st.error().text());
  }
  // Only once the port is bound, so the line means the service can be reached.
  Printf("Starting HTTP server on {}\n", ListenAddress(opts.host, (*server)->Port()));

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
