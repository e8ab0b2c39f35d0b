// The HTTP service of the `server` command: its route table and its start-up wiring.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "handler/handler.h"
#include "router/http_server.h"
#include "router/observe.h"
#include "service/inference/async_task_scheduler.h"
#include "storage/async_task_list.h"

namespace orvalo {

// Registers the route table, in order:
//   POST /api/v1/uploadModel, /uploadCode, /submitTask, /getTaskStatus, /stopInferenceTask,
//        /submitInferenceTaskAsync, /getInferenceTaskAsync  -> the Handler's methods
//   GET  /health                                             -> HealthCheck
//   GET  /swagger/*                                          -> the documentation page
//   GET  /metrics, /ready                                    -> observe.h, with `probes`
//   GET  /api/v1/tasks                                       -> handler/task_list.h, `tasks`
// `handler` is shared by all requests and kept alive by the routes; `tasks` is null
// without a database.
void RegisterRoutes(HTTPServer& server, std::shared_ptr<Handler> handler,
                    ServiceProbes probes = {}, std::shared_ptr<AsyncTaskLister> tasks = nullptr);

// Builds the whole HTTP service, not yet listening: reads the platform settings once from
// the configuration server and prints them (secrets masked), opens the asynchronous task
// store when the settings name a database, builds every service and registers the routes.
//
// Settings that cannot be read end the process with status 1 (logged with the cause). A
// database that cannot be opened is logged ("初始化MySQL失败: ...") and returned as the
// error; nothing is served then. Without a database the asynchronous routes answer with an
// error and everything else works.
//
// With a database, this replica's workers start claiming asynchronous tasks from the shared
// table at once (ORVALO_ASYNC_WORKERS, ORVALO_ASYNC_LEASE), and a line says so. `scheduler`,
// when given, receives the scheduler (for the graceful stop); it lives as long as the
// routes.
[[nodiscard]] Result<std::unique_ptr<HTTPServer>> SetupRouter(
    HTTPServerOptions options, std::shared_ptr<AsyncTaskScheduler>* scheduler = nullptr);

// The same from given settings (no configuration server).
[[nodiscard]] Result<std::unique_ptr<HTTPServer>> SetupRouterWithConfig(
    const APIConfig& apiCfg, HTTPServerOptions options,
    std::shared_ptr<AsyncTaskScheduler>* scheduler = nullptr);

// The platform settings from the configuration server, or the end of the process.
std::shared_ptr<const APIConfig> getAPIConfig();

}  // namespace orvalo
