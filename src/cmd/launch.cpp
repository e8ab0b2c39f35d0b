#include "cmd/launch.h"

#include <chrono>
#include <cstdlib>

#include "base/context.h"
#include "base/output.h"
#include "config/config.h"
#include "runners/task_runner.h"
#include "service/auth/token_service.h"
#include "service/preparation/preparation_service.h"
#include "service/task/task_service.h"
#include "service/trainlog/log_service.h"

namespace orvalo {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// The configuration-server settings shared by both commands.
NacosConfig TrainingNacosConfig() {
  NacosConfig c;
  c.Host = GetNacosHost();
  c.Port = GetNacosPort();
  c.NamespaceID = "public";
  c.Group = "RIRE";
  c.DataID = "remote-task-config";
  c.LogDir = "/var/trainlog/nacos";
  c.CacheDir = "/tmp/nacos/cache";
  return c;
}

// Where the training log copies go. ORVALO_REMOTE_LOG_DIR moves them (used by the test
// suites so they leave the machine's own directory alone).
std::string RemoteLogDir() {
  const char* dir = std::getenv("ORVALO_REMOTE_LOG_DIR");
  return (dir != nullptr && *dir != '\0') ? std::string(dir) : std::string(kRemoteLogDir);
}

}  // namespace

Status RunTrainingLaunch(const RunConfig& cfg) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  auto reader = NewConfigReader(ctx, TrainingNacosConfig());
  if (!reader) LogFatal("初始化配置读取器失败: " + reader.error().text());
  auto apiConfig = (*reader)->GetAPIConfig();
  if (!apiConfig) LogFatal("获取API配置失败: " + apiConfig.error().text());
  const APIConfig& api = **apiConfig;

  PrintLine("orvalo service config: &" + TextValues(api));

  auto tokenService = NewTokenService(api);
  auto preparationService = NewPreparationService(api.BaseURL, hours(4));
  auto taskService = NewTaskService(api.BaseURL, seconds(10));
  auto logService = NewLogService(api.BaseURL, RealClock(), RemoteLogDir());
  auto runner = NewTaskRunner(tokenService, preparationService, taskService, logService);

  Status result = runner->RunTask(ctx, cfg);
  if (!result) {
    PrintLine("Workflow failed with error: " + result.error().text());
    (*reader)->Close();
    cancel();
    return result;
  }
  PrintLine("Workflow started successfully!");
  (*reader)->Close();
  cancel();
  return Ok();
}

}  // namespace orvalo
