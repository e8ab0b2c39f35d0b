#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fs_util.h"
#include "base/log_line.h"
#include "base/output.h"
#include "base/reporter.h"
#include "cmd/exit_status.h"
#include "cmd/server.h"
#include "cmd/service_drain.h"
#include "cmd/settings.h"
#include "cmd/summary.h"
#include "handler/handler.h"
#include "http/serve_limits.h"
#include "http/shutdown.h"
#include "router/api_token.h"
#include "router/router.h"
#include "service/auth/token_service.h"
#include "service/inference/inference_service.h"
#include "service/preparation/preparation_service.h"
#include "service/preparation/server_scratch.h"
#include "storage/async_task_store.h"
#include "storage/mysql.h"

namespace orvalo {

namespace {

// Where the service keeps its scratch entries ($TMPDIR, else /tmp) and the host keys its ssh
// clones are checked against (`knownHosts`, the value of kSshKnownHostsEnv; empty counts as
// unset), both as absolute paths. A known-hosts file ssh could not be given or that cannot
// be read is an error naming the variable.
Result<CallerSsh> ReadCallerSsh(const char* tmpdir, const char* knownHosts) {
  namespace fs = std::filesystem;
  std::error_code ec;
  CallerSsh ssh;
  const fs::path state = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  ssh.stateDir = fs::absolute(state, ec).lexically_normal().string();
  if (ec) ssh.stateDir = state.string();
  if (knownHosts == nullptr || *knownHosts == '\0') return ssh;
  ssh.knownHostsFile = fs::absolute(knownHosts, ec).lexically_normal().string();
  if (ec) ssh.knownHostsFile = knownHosts;
  if (std::string why = CheckSshPath(ssh.knownHostsFile); !why.empty()) {
    return Fail(fmt::format("{}: {}", kSshKnownHostsEnv, why));
  }
  if (::access(ssh.knownHostsFile.c_str(), R_OK) != 0) {
    return Fail(
        fsutil::PathError(std::string(kSshKnownHostsEnv) + ": read", ssh.knownHostsFile, errno));
  }
  return ssh;
}

// "host:port", with an IPv6 address in brackets.
std::string ListenAddress(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Builds the whole HTTP service, not yet listening, from the platform settings: prints them
// (secrets masked), opens the asynchronous task store when the settings name a database,
// builds every service and registers the routes.
//
// A database that cannot be opened is logged ("初始化MySQL失败: ...") and returned as the
// error; nothing is served then. Without a database the asynchronous routes answer with an
// error and everything else works.
//
// With a database, this replica's workers start claiming asynchronous tasks from the shared
// table at once (`asyncOptions`: workers and lease), and a line says so. `scheduler`
// receives the scheduler (for the graceful stop); it lives as long as the routes.
// Callers' code is cloned into directories of `ssh.stateDir` named after this process, and
// their ssh addresses are reached as `ssh` says.
Result<std::unique_ptr<HTTPServer>> BuildServer(const APIConfig& apiCfg, HTTPServerOptions options,
                                                AsyncTaskScheduler::Options asyncOptions,
                                                const CallerSsh& ssh,
                                                const std::shared_ptr<Reporter>& reporter,
                                                std::shared_ptr<const std::atomic<bool>> stopping,
                                                std::shared_ptr<AsyncTaskScheduler>* scheduler) {
  Printf("apiCfg is :  {}", TextValues(apiCfg));

  std::shared_ptr<AsyncTaskStore> store;
  std::shared_ptr<AsyncTaskLister> tasks;
  // The Idempotency-Keys of synchronous submissions: shared by the replicas in the database,
  // else kept by this process alone.
  std::shared_ptr<SubmissionKeys> keys;
  ServiceProbes probes;
  if (!apiCfg.MySQLDSN.empty()) {
    auto db = NewMySQL(apiCfg.MySQLDSN);
    Result<std::shared_ptr<AsyncTaskStore>> opened =
        db ? NewMySQLAsyncTaskStore(*db)
           : Result<std::shared_ptr<AsyncTaskStore>>(std::unexpected(db.error()));
    // The keys' rows name this replica as the scheduler's claims do, under the same lease.
    if (asyncOptions.replicaID.empty()) asyncOptions.replicaID = newAsyncReplicaID();
    Result<std::shared_ptr<SubmissionKeys>> keysOpened =
        opened ? NewMySQLSubmissionKeys(
                     *db, asyncOptions.idempotencyTTLSeconds, asyncOptions.replicaID,
                     asyncOptions.leaseSeconds.value_or(kDefaultAsyncLeaseSeconds))
               : Result<std::shared_ptr<SubmissionKeys>>(std::unexpected(opened.error()));
    if (!keysOpened) {
      Logf("初始化MySQL失败: {}", keysOpened.error().text());
      return Fail(keysOpened.error());
    }
    store = *opened;
    keys = *keysOpened;
    probes = TaskStoreProbes(store);
    tasks = NewMySQLAsyncTaskLister(*db);
  } else {
    LogLine("MySQLDSN 为空：异步推理提交将不可用");
    keys = NewMemorySubmissionKeys(asyncOptions.idempotencyTTLSeconds);
  }

  using std::chrono::seconds;
  // One login for every request and task of this replica, renewed by whichever exchange
  // sees its token refused.
  auto session = NewPlatformSessionFor(apiCfg, RealClock(), reporter);
  auto authService = NewTokenService(apiCfg, session, reporter);
  // Callers are other systems: a link in a model directory never takes an upload outside
  // it, and an ssh clone uses the caller's key, never this machine's.
  auto preparationService = NewPreparationService(apiCfg.BaseURL, seconds(14400), session,
                                                  /*modelLinksStayInside=*/true, ssh, reporter);
  const CodeDirMaker makeCodeDir = [stateDir = ssh.stateDir] {
    return MakeServerCodeDir(stateDir);
  };
  InferenceDeps deps = InferenceDepsFor(authService, preparationService, apiCfg.BaseURL, store,
                                        apiCfg, session, reporter);
  deps.asyncOptions = std::move(asyncOptions);
  deps.makeTempDir = makeCodeDir;
  auto inference = NewInferenceServiceAndTasks(std::move(deps));
  auto inferenceService = inference.service;
  if (store) {
    Logf("asynchronous tasks: replica {} runs up to {} at once from the shared table, lease {}s",
         inference.tasks->replicaID(), inference.tasks->workers(), inference.tasks->leaseSeconds());
  }
  *scheduler = inference.tasks;
  auto handler = NewHandler(authService, preparationService, inferenceService,
                            CallerRules::FromSettings(apiCfg), makeCodeDir, std::move(keys));

  probes.stopping = std::move(stopping);
  auto server = std::make_unique<HTTPServer>(std::move(options));
  RegisterRoutes(*server, handler, std::move(probes), std::move(tasks));
  return server;
}

}  // namespace

Status RunServer(const ServerOptions& opts, const EnvironmentLookup& env, bool* abandon) {
  // Before any thread exists: SIGTERM and SIGINT stay pending for the stop watcher below.
  const sigset_t stopSignals = BlockStopSignals();
  // The service's output is a log of what callers and peers sent it (request members,
  // platform replies, error texts of git and the database): their control characters are
  // printed escaped, so none of it can forge a line or reach the operator's terminal.
  EscapeControlInLines(true);

  const int64_t port = opts.port;
  // A port outside 0..65535 is a wrong command line, reported with the usage (status 2)
  // like any other bad option value, before anything is read or started.
  if (port < 0 || port > 65535) {
    return Fail(fmt::format("invalid port {}: must be between 0 and 65535", port));
  }
  HTTPServerOptions options;
  options.address = opts.host;
  options.port = static_cast<uint16_t>(port);
  // Every setting of the environment, read once: an invalid value is a wrong start, status
  // 2, with one line saying which variable, what value and what range.
  auto read = ReadServerEnvironment(env, options.maxBodyBytes);
  if (!read) return Fail(Reported("Server failed to start: " + read.error().text(), 2));
  const ServerEnvironment& settingsEnv = *read;
  SetLineFormat(settingsEnv.logFormat);
  InstallProcessSettings(settingsEnv.common);
  // ORVALO_PORT stands in for a missing -p/--port (a container sets the port once, for the
  // server and its health check alike).
  if (!opts.portGiven && settingsEnv.port) options.port = *settingsEnv.port;
  // ORVALO_HOST likewise stands in for a missing --host (a unit's environment file chooses
  // the interface without editing the unit).
  if (!opts.hostGiven && settingsEnv.host) options.address = *settingsEnv.host;
  if (options.address.empty()) {
    return Fail(Reported("Server failed to start: empty listen address (--host)", 1));
  }
  options.syncLimit = settingsEnv.syncLimit;
  options.maxRequestThreads = settingsEnv.requestThreads;
  options.headerTimeout = settingsEnv.limits.headerTimeout;
  options.bodyTimeout = settingsEnv.limits.bodyTimeout;
  options.idleTimeout = settingsEnv.limits.idleTimeout;
  options.bodyBudget = settingsEnv.limits.bodyBudget;
  // Request bodies are large, short-lived buffers: allocated from the system and given
  // back to it when freed, instead of kept by the allocator after the request (its
  // default raises this threshold as large blocks are freed, and the freed bodies then
  // stay in the process), so that the memory held follows the body budget.
  (void)mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Connections past the cap wait to be accepted instead of exhausting the descriptors
  // that requests need for their own work.
  options.maxConnections = ConnectionCap(RaiseDescriptorLimit());
  auto token =
      LoadAPIToken(opts.tokenFile, settingsEnv.token ? settingsEnv.token->c_str() : nullptr);
  if (!token && token.error().find<BlankTokenVariable>()) {
    // A wrong start command, like a bad option value: status 2, one line, no usage text.
    return Fail(Reported("Server failed to start: " + token.error().text(), 2));
  }
  if (!token) return Fail(Reported("Server failed to start: " + token.error().text(), 1));
  auto ssh = ReadCallerSsh(settingsEnv.common.tempDir.c_str(), settingsEnv.sshKnownHosts.c_str());
  if (!ssh) return Fail(Reported("Server failed to start: " + ssh.error().text(), 2));

  // The server prints everything its services report: its output is the operator's log.
  const std::shared_ptr<Reporter> reporter = NewTerminalReporter();
  // The settings are read once.
  auto settings = ReadPlatformSettings(Context::Background(), settingsEnv.common, reporter);
  if (!settings) return Fail(settings.error());
  settings->reader->Close();
  // The database address may come from the environment (a secret of the deployment) rather
  // than from the shared settings document; it is printed masked with the settings below.
  APIConfig apiCfg = *settings->api;
  if (settingsEnv.mysqlDsn) {
    apiCfg.MySQLDSN = *settingsEnv.mysqlDsn;
    Logf("mysqlDsn: from {}, over the settings document's", settingsEnv.mysqlDsnSource);
  }
  // Clone directories and key files of servers that were killed or crashed.
  RemoveAbandonedServerScratch(ssh->stateDir, *reporter);
  std::shared_ptr<AsyncTaskScheduler> tasks;
  AsyncTaskScheduler::Options asyncOptions;
  asyncOptions.workers = settingsEnv.asyncWorkers;
  asyncOptions.leaseSeconds = settingsEnv.asyncLeaseSeconds;
  asyncOptions.idempotencyTTLSeconds = settingsEnv.idempotencyTTLSeconds;
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  auto server =
      BuildServer(apiCfg, options, std::move(asyncOptions), *ssh, reporter, stopping, &tasks);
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
    // The address and port it was asked for, so a busy port or a wrong ORVALO_HOST is told
    // apart without reading the configuration.
    return Fail(
        Reported(fmt::format("Server failed to start: {} (listen address {})", st.error().text(),
                             ListenAddress(options.address, options.port)),
                 1));
  }
  // Only once the port is bound, so the line means the service can be reached.
  Printf("Starting HTTP server on {}\n", ListenAddress(options.address, (*server)->Port()));

  // Two ways the service ends: a stop signal (drain: requests, then asynchronous tasks,
  // which are given back to the shared queue when they cannot finish in time; status 0),
  // or the listener failing (status 1). Each is awaited on a thread of its own; the first
  // to come decides. Either way threads may still use the services afterwards (requests
  // abandoned after the grace period, the other waiter), so the process then ends without
  // destroying them.
  struct Ending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> outcome;
    void Set(Status st) {
      std::lock_guard lock(mu);
      if (!outcome) outcome = std::move(st);
      cv.notify_all();
    }
  };
  auto ending = std::make_shared<Ending>();
  HTTPServer* serving = server->get();
  std::thread([serving, tasks, stopSignals, stopping, grace = settingsEnv.shutdownGrace,
               delay = settingsEnv.drainDelay, ending] {
    int signo = WaitForStopSignal(stopSignals);
    AnnounceStop(*stopping, signo, delay);
    (void)DrainService(*serving, tasks.get(), grace, signo);
    ending->Set(Ok());
  }).detach();
  std::thread([serving, ending] {
    serving->Wait();
    // Serving ends on its own only when the listener fails.
    ending->Set(Fail(Reported("Server failed to start: the listener stopped", 1)));
  }).detach();

  std::unique_lock lock(ending->mu);
  ending->cv.wait(lock, [&] { return ending->outcome.has_value(); });
  *abandon = true;
  (void)server->release();  // still used by the threads above; never destroyed
  return *ending->outcome;
}

}  // namespace orvalo
