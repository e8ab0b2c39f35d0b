#include "cmd/environment.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/fs_util.h"
#include "base/mask.h"
#include "base/output.h"
#include "config/config.h"
#include "http/shutdown.h"
#include "router/api_token.h"
#include "service/inference/async_task_scheduler.h"
#include "service/preparation/git_clone.h"
#include "service/trainlog/log_service.h"

namespace orvalo {
namespace {

std::string TextOr(const char* value, const char* fallback) {
  return (value != nullptr && *value != '\0') ? std::string(value) : std::string(fallback);
}

// The first non-empty of two spellings of a variable.
std::string EitherCase(const EnvironmentLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = env(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

Error Invalid(const Error& cause) { return Error::WithPayload(cause.text(), InvalidSetting{}); }

template <class T>
Status ReadInto(const EnvironmentLookup& env, const BoundedInteger& spec, T* out) {
  auto n = ReadBoundedInteger(spec, env(spec.name));
  if (!n) return Fail(Invalid(n.error()));
  *out = static_cast<T>(*n);
  return Ok();
}

// A proxy address may carry "user:password@"; with or without a scheme, the password is
// masked.
std::string MaskProxy(const std::string& value) {
  if (value.find('@') == std::string::npos) return value;
  if (value.find("://") != std::string::npos) return MaskURLCredentials(value);
  std::string masked = MaskURLCredentials("http://" + value);
  return masked.substr(7);
}

}  // namespace

EnvironmentLookup ProcessEnvironment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

Result<CommandEnvironment> ReadCommandEnvironment(const EnvironmentLookup& env) {
  CommandEnvironment out;
  out.nacosHost = NacosHostFrom(env("NACOS_HOST"));
  bool fellBack = false;
  out.nacosPort = NacosPortFrom(env("NACOS_PORT"), &fellBack);
  if (fellBack) {
    out.warnings.push_back(fmt::format("NACOS_PORT: \"{}\" is not a port number; using {}",
                                       env("NACOS_PORT"), out.nacosPort));
  }
  out.remoteLogDir = TextOr(env("ORVALO_REMOTE_LOG_DIR"), kRemoteLogDir);
  out.tempDir = TextOr(env("TMPDIR"), "/tmp");
  int64_t gitSeconds = 0;
  if (Status st = ReadInto(env, kGitTimeoutSetting, &gitSeconds); !st) return Fail(st.error());
  out.gitTimeout = std::chrono::seconds(gitSeconds);
  out.proxies = http::ProxySettings{EitherCase(env, "HTTP_PROXY", "http_proxy"),
                                    EitherCase(env, "HTTPS_PROXY", "https_proxy"),
                                    EitherCase(env, "NO_PROXY", "no_proxy")};
  return out;
}

Result<ServerEnvironment> ReadServerEnvironment(const EnvironmentLookup& env,
                                                uint64_t maxBodyBytes) {
  ServerEnvironment out;
  auto common = ReadCommandEnvironment(env);
  if (!common) return Fail(common.error());
  out.common = std::move(*common);
  int64_t graceSeconds = 0;
  if (Status st = ReadInto(env, kShutdownGraceSetting, &graceSeconds); !st) {
    return Fail(st.error());
  }
  out.shutdownGrace = std::chrono::seconds(graceSeconds);
  if (Status st = ReadInto(env, kSyncLimitSetting, &out.syncLimit); !st) return Fail(st.error());
  auto limits = ReadConnectionLimits(env, maxBodyBytes);
  if (!limits) return Fail(Invalid(limits.error()));
  out.limits = *limits;
  if (Status st = ReadInto(env, kAsyncWorkersSetting, &out.asyncWorkers); !st) {
    return Fail(st.error());
  }
  if (Status st = ReadInto(env, kAsyncLeaseSetting, &out.asyncLeaseSeconds); !st) {
    return Fail(st.error());
  }
  if (const char* token = env(kServerTokenEnv)) out.token = std::string(token);
  out.sshKnownHosts = TextOr(env("ORVALO_SSH_KNOWN_HOSTS"), "");
  return out;
}

std::vector<std::string> ProxyLines(const EnvironmentLookup& env) {
  std::vector<std::string> lines = {"===== Environment Variables ====="};
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    const char* value = env(name);
    lines.push_back(std::string(name) + ": " + MaskProxy(value != nullptr ? value : ""));
  }
  return lines;
}

void InstallProcessSettings(const CommandEnvironment& env) {
  fsutil::SetTempRoot(env.tempDir);
  http::SetProxySettings(env.proxies);
  SetGitTimeout(env.gitTimeout);
  for (const std::string& line : env.warnings) WriteStderr(line + "\n");
}

}  // namespace orvalo
