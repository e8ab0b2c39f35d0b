/*
 * Assembles an HTTP server from the service's settings. These come from Nacos or from the caller,
 * and the MySQL connection string in them decides whether task storage, database probes and task
 * listing exist. The token and preparation services are built once and shared by the inference
 * service and the request handler. Routes are registered before the server is returned, and
 * starting it is left to the caller.
 */
#include "router/router.h"

#include <chrono>

#include "base/output.h"
#include "service/auth/token_service.h"
#include "service/inference/inference_service.h"
#include "service/preparation/preparation_service.h"
#include "storage/async_task_store.h"
#include "storage/mysql.h"

namespace orvalo {

std::shared_ptr<const APIConfig> getAPIConfig() {
  NacosConfig nacos;
  nacos.Host = GetNacosHost();
  nacos.Port = GetNacosPort();
  nacos.NamespaceID = "public";
  nacos.Group = "RIRE";
  nacos.DataID = "remote-task-config";
  nacos.LogDir = "/var/trainlog/nacos";
  nacos.CacheDir = "/tmp/nacos/cache";

  auto reader = NewConfigReader(Context::Background(), nacos);
  // The next lines dereference the reader, so this relies on LogFatal not returning.
  if (!reader) LogFatal("初始化配置读取器失败: " + reader.error().text());
  auto cfg = (*reader)->GetAPIConfig();
  (*reader)->Close();
  // Checked after Close(), so the reader is closed whether or not the settings could be read.
  if (!cfg) LogFatal("获取API配置失败: " + cfg.error().text());
  return *cfg;
}

Result<std::unique_ptr<HTTPServer>> SetupRouterWithConfig(
    const APIConfig& apiCfg, HTTPServerOptions options,
    std::shared_ptr<AsyncTaskScheduler>* scheduler) {
  Printf("apiCfg is :  {}", TextValues(apiCfg));

  std::shared_ptr<AsyncTaskStore> store;
  std::shared_ptr<AsyncTaskLister> tasks;
  ServiceProbes probes;
  if (!apiCfg.MySQLDSN.empty()) {
    auto db = NewMySQL(apiCfg.MySQLDSN);
    Result<std::shared_ptr<AsyncTaskStore>> opened =
        db ? NewMySQLAsyncTaskStore(*db)
           : Result<std::shared_ptr<AsyncTaskStore>>(std::unexpected(db.error()));
    // A failed connection and a failed store both land here. A configured database that cannot be
    // opened stops the setup; only an empty DSN lets the service run without one.
    if (!opened) {
      Logf("初始化MySQL失败: {}", opened.error().text());
      return Fail(opened.error());
    }
    store = *opened;
    probes = DatabaseProbes(*db);
    tasks = NewMySQLAsyncTaskLister(*db);
  } else {
    LogLine("MySQLDSN 为空：异步推理提交将不可用");
  }

  using std::chrono::seconds;
  auto authService = NewTokenService(apiCfg);
  // Callers are other systems: a link in a model directory never takes an upload outside it.
  auto preparationService =
      NewPreparationService(apiCfg.BaseURL, seconds(14400), /*modelLinksStayInside=*/true);
  auto inference = NewInferenceServiceAndTasks(
      InferenceDepsFor(authService, preparationService, apiCfg.BaseURL, store, apiCfg));
  auto inferenceService = inference.service;
  if (store) {
    Logf("asynchronous tasks: replica {} runs up to {} at once from the shared table, lease {}s",
         inference.tasks->replicaID(), inference.tasks->workers(),
         inference.tasks->leaseSeconds());
  }
  // Reached only once the database step has succeeded, so after a database error the caller's
  // pointer is unchanged.
  if (scheduler != nullptr) *scheduler = inference.tasks;
  auto handler = NewHandler(authService, preparationService, inferenceService,
                            CallerRules::FromSettings(apiCfg));

  auto server = std::make_unique<HTTPServer>(std::move(options));
  RegisterRoutes(*server, handler, std::move(probes), std::move(tasks));
  return server;
}

Result<std::unique_ptr<HTTPServer>> SetupRouter(HTTPServerOptions options,
                                                std::shared_ptr<AsyncTaskScheduler>* scheduler) {
  // Failing to read the settings ends in LogFatal, so an error returned from here comes from
  // opening the database.
  std::shared_ptr<const APIConfig> apiCfg = getAPIConfig();
  return SetupRouterWithConfig(*apiCfg, std::move(options), scheduler);
}

}  // namespace orvalo
