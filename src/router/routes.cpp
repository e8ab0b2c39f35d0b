#include "handler/task_list.h"
#include "router/docs.h"
#include "router/router.h"

namespace orvalo {

using HandlerMethod = HTTPReply (Handler::*)(const ContextPtr&, std::string_view);

void RegisterRoutes(HTTPServer& server, std::shared_ptr<Handler> handler, ServiceProbes probes,
                    std::shared_ptr<AsyncTaskLister> tasks) {
  // The group "/api/v1": the router has no groups, so the prefix is part of each path.
  const std::string group = "/api/v1";
  // Uploads and synchronous submissions hold their request for the whole work: they are
  // counted against the server's limit of such work.
  auto post = [&](const char* path, HandlerMethod method, bool longWork = false) {
    auto route = [handler, method](const HTTPRequest& r) {
      return ((*handler).*method)(r.ctx, r.body);
    };
    if (longWork) {
      server.HandleLimited("POST", group + path, route);
    } else {
      server.Handle("POST", group + path, route);
    }
  };
  post("/uploadModel", &Handler::UploadModel, true);
  post("/uploadCode", &Handler::UploadCode, true);
  // The submissions take the caller's Idempotency-Key.
  using KeyedMethod = HTTPReply (Handler::*)(const ContextPtr&, std::string_view,
                                             const std::optional<std::string>&);
  auto keyed = [handler](KeyedMethod method) {
    return [handler, method](const HTTPRequest& r) {
      return ((*handler).*method)(r.ctx, r.body, r.idempotencyKey);
    };
  };
  server.HandleLimited("POST", group + "/submitTask", keyed(&Handler::SubmitInferenceTask));
  post("/getTaskStatus", &Handler::QueryStatus);
  post("/stopInferenceTask", &Handler::StopInferenceTask);
  server.Handle("POST", group + "/submitInferenceTaskAsync",
                keyed(&Handler::SubmitInferenceTaskAsync));
  post("/getInferenceTaskAsync", &Handler::GetInferenceTaskAsync);
  post("/cancelInferenceTaskAsync", &Handler::CancelInferenceTaskAsync);
  server.Handle("GET", group + "/tasks", [tasks](const HTTPRequest& r) {
    return ListAsyncTasks(tasks.get(), r.ctx, r.query);
  });
  // The probes and the documentation answer HEAD as they answer GET, without the body.
  auto shared = std::make_shared<const ServiceProbes>(std::move(probes));
  HTTPServer* self = &server;  // the routes live inside the server
  std::shared_ptr<TaskGauges> gauges = MakeTaskGauges(*shared);
  for (const char* method : {"GET", "HEAD"}) {
    // The liveness probe reads nothing, so it is answered on the I/O thread.
    server.HandleInline(method, "/health",
                        [handler](const HTTPRequest&) { return handler->HealthCheck(); });
    // The page's files are compiled in: sent as they lie, never copied per request.
    server.HandleStatic(method, "/swagger/*", FindDoc);
    // The usual addresses of an API page lead to it ("/swagger/" itself is the page).
    for (const char* path : {"/swagger", "/docs"}) {
      server.HandleInline(method, path, [](const HTTPRequest&) { return RedirectToDocs(); });
    }
    server.Handle(method, "/metrics", [self, gauges](const HTTPRequest& r) {
      return MetricsReply(self->Metrics(), gauges.get(), r.ctx);
    });
    server.Handle(method, "/ready",
                  [shared](const HTTPRequest& r) { return ReadyReply(*shared, r.ctx); });
  }
}

}  // namespace orvalo
