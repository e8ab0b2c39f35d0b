#include "cmd/settings.h"

#include "cmd/exit_status.h"

namespace orvalo {

NacosConfig TrainingNacosConfig(const CommandEnvironment& env) {
  NacosConfig c;
  c.Host = env.nacosHost;
  c.Port = env.nacosPort;
  c.NamespaceID = "public";
  c.Group = "RIRE";
  c.DataID = "remote-task-config";
  c.LogDir = "/var/trainlog/nacos";
  c.CacheDir = "/tmp/nacos/cache";
  return c;
}

Result<PlatformSettings> ReadPlatformSettings(const ContextPtr& ctx, const CommandEnvironment& env,
                                              std::shared_ptr<Reporter> reporter) {
  auto reader = NewConfigReader(ctx, TrainingNacosConfig(env), std::move(reporter));
  if (!reader) return Fail(Reported("初始化配置读取器失败: " + reader.error().text(), 1));
  auto api = (*reader)->GetAPIConfig();
  if (!api) {
    (*reader)->Close();
    return Fail(Reported("获取API配置失败: " + api.error().text(), 1));
  }
  return PlatformSettings{*reader, *api};
}

}  // namespace orvalo
