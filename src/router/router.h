// The HTTP service of the `server` command: its route table, registered on the server of
// http/http_server.h. The services behind it are built by the command (cmd/server_run.cpp)
// and handed in through the Handler.
#pragma once

#include <memory>

#include "base/error.h"
#include "handler/handler.h"
#include "http/http_server.h"
#include "router/observe.h"
#include "storage/async_task_list.h"

namespace orvalo {

// Registers the route table, in order:
//   POST /api/v1/uploadModel, /uploadCode, /submitTask, /getTaskStatus, /stopInferenceTask,
//        /submitInferenceTaskAsync, /getInferenceTaskAsync,
//        /cancelInferenceTaskAsync                          -> the Handler's methods
//        (/submitTask and /submitInferenceTaskAsync with the Idempotency-Key header)
//   GET  /health                                             -> HealthCheck
//   GET  /swagger/*  (/swagger, /docs redirect to it)        -> the documentation page
//   GET  /metrics, /ready                                    -> observe.h, with `probes`
//   HEAD on each of these GET routes                         -> the same reply without its body
//   GET  /api/v1/tasks                                       -> handler/task_list.h, `tasks`
// `handler` is shared by all requests and kept alive by the routes; `tasks` is null
// without a database.
void RegisterRoutes(HTTPServer& server, std::shared_ptr<Handler> handler, ServiceProbes probes = {},
                    std::shared_ptr<AsyncTaskLister> tasks = nullptr);

}  // namespace orvalo
