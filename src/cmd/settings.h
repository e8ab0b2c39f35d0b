// Where the commands read the platform settings from: the configuration server named by
// NACOS_HOST / NACOS_PORT and the document that holds the settings. `train`, `attach`,
// `status`, the dry run and `server` all read the same document.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/reporter.h"
#include "cmd/environment.h"
#include "config/config.h"

namespace orvalo {

// The configuration-server settings the platform settings are read with.
[[nodiscard]] NacosConfig TrainingNacosConfig(const CommandEnvironment& env);

// An open settings reader and the platform settings it read.
struct PlatformSettings {
  std::shared_ptr<ConfigReader> reader;  // still open: Close() it when done
  std::shared_ptr<const APIConfig> api;  // never null
};

// Opens the reader with TrainingNacosConfig() and reads the platform settings; the reader's
// warnings go to `reporter`. Settings that cannot be read are logged as
// "初始化配置读取器失败: <cause>" or "获取API配置失败: <cause>" and returned as an error that
// ends the command with status 1.
[[nodiscard]] Result<PlatformSettings> ReadPlatformSettings(const ContextPtr& ctx,
                                                            const CommandEnvironment& env,
                                                            std::shared_ptr<Reporter> reporter);

}  // namespace orvalo
