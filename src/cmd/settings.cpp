#include "cmd/settings.h"

#include "base/output.h"

namespace orvalo {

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

PlatformSettings ReadPlatformSettings(const ContextPtr& ctx) {
  auto reader = NewConfigReader(ctx, TrainingNacosConfig());
  if (!reader) LogFatal("初始化配置读取器失败: " + reader.error().text());
  auto api = (*reader)->GetAPIConfig();
  if (!api) {
    (*reader)->Close();
    LogFatal("获取API配置失败: " + api.error().text());
  }
  return PlatformSettings{*reader, *api};
}

}  // namespace orvalo
