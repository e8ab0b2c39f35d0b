/*
 * Reads settings from environment variables through a lookup function, so the process environment
 * can be replaced by another source. ReadServerEnvironment starts with ReadCommandEnvironment and
 * adds the server's own settings; both stop at the first setting they refuse. Reading changes no
 * process state: InstallProcessSettings later applies the common values and prints the collected
 * warnings. Text that may hold credentials is masked before it is shown or left out of messages.
 */
#include "cmd/environment.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/escape.h"
#include "base/fs_util.h"
#include "base/mask.h"
#include "base/output.h"
#include "base/unique_fd.h"
#include "cmd/history.h"
#include "cmd/service_drain.h"
#include "config/config.h"
#include "http/shutdown.h"
#include "router/api_token.h"
#include "service/inference/async_task_scheduler.h"
#include "service/preparation/git_clone.h"
#include "service/trainlog/log_service.h"

namespace orvalo {
namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string TextOr(const char* value, const char* fallback) {
  return (value != nullptr && *value != '\0') ? std::string(value) : std::string(fallback);
}

// The first non-empty of two spellings of a variable.
std::string EitherCase(const EnvironmentLookup& env, const char* upper, const char* lower) {
  // The upper-case name wins when both are set; an empty upper-case value lets the lower-case one
  // through.
  for (const char* name : {upper, lower}) {
    const char* v = env(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// Keeps only the cause's text and attaches InvalidSetting, so a caller can recognise a refused
// setting by its payload instead of its wording.
Error Invalid(const Error& cause) { return Error::WithPayload(cause.text(), InvalidSetting{}); }

// The cast to T is unchecked, so the bounds in `spec` must fit T. On failure `*out` keeps its
// value.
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

// The content of a small file (a secret mounted as a file), up to 64 KiB; nullopt and the
// errno value in *err when it cannot be read.
std::optional<std::string> ReadSmallFile(const char* path, int* err) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so a file that never ends cannot grow `out` without bound. Exactly
    // 65536 bytes are accepted, one more is refused.
    if (out.size() > 64 * 1024) {
      *err = EFBIG;
      return std::nullopt;
    }
  }
}

// A database address that the environment gives over the settings document's: the variable
// itself or the content of the file it names. An address must be one non-blank line; the
// errors name the variable (and the file), never the address.
Status ReadMySQLDSN(const EnvironmentLookup& env, ServerEnvironment* out) {
  const char* value = env(kMySQLDSNEnv);
  const char* file = env(kMySQLDSNFileEnv);
  // Being set is what counts here, even to an empty value, unlike in TextOr: an empty variable
  // next to a set one is still a conflict.
  if (value != nullptr && file != nullptr) {
    return Fail(Invalid(Error(fmt::format("{} and {} are both set: set only one of them",
                                          kMySQLDSNEnv, kMySQLDSNFileEnv))));
  }
  if (value == nullptr && file == nullptr) return Ok();
  std::string dsn;
  std::string source;
  if (value != nullptr) {
    dsn = value;
    source = kMySQLDSNEnv;
  } else {
    source = fmt::format("{} ({})", kMySQLDSNFileEnv, file);
    // Caught before the open, so the message can say that the variable is empty instead of
    // reporting a path that does not exist.
    if (*file == '\0') {
      return Fail(
          Invalid(Error(fmt::format("{}: set but empty (unset it to use the settings "
                                    "document's mysqlDsn)",
                                    kMySQLDSNFileEnv))));
    }
    int err = 0;
    std::optional<std::string> text = ReadSmallFile(file, &err);
    if (!text) {
      return Fail(Invalid(fsutil::PathError(std::string(kMySQLDSNFileEnv) + ": read", file, err)));
    }
    dsn = std::move(*text);
    // A file written with `echo` or by an editor ends with a line end.
    if (dsn.ends_with("\n")) dsn.pop_back();
    // At most one line end goes, LF first and then CR, so "\r\n" disappears whole. A second line
    // end stays and is refused below as several lines. Blanks around the address are kept.
    if (dsn.ends_with("\r")) dsn.pop_back();
  }
  if (dsn.find_first_not_of(" \t") == std::string::npos) {
    return Fail(
        Invalid(Error(fmt::format("{}: the database address is empty (unset the variable "
                                  "to use the settings document's mysqlDsn)",
                                  source))));
  }
  if (dsn.find_first_of("\r\n") != std::string::npos) {
    return Fail(
        Invalid(Error(fmt::format("{}: the database address spans several lines", source))));
  }
  // Both fields are written only after all checks have passed, so an address never appears without
  // its source.
  out->mysqlDsn = std::move(dsn);
  out->mysqlDsnSource = std::move(source);
  return Ok();
}

}  // namespace

// The pointers belong to the process environment and may become invalid when it is changed, so a
// value that is kept has to be copied.
EnvironmentLookup ProcessEnvironment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

Result<CommandEnvironment> ReadCommandEnvironment(const EnvironmentLookup& env) {
  CommandEnvironment out;
  out.nacosHost = NacosHostFrom(env("NACOS_HOST"));
  bool fellBack = false;
  out.nacosPort = NacosPortFrom(env("NACOS_PORT"), &fellBack);
  // A bad port is only a warning and the run goes on with the replacement, whereas a bad git
  // timeout below is an error. The warning waits in the result until InstallProcessSettings prints
  // it.
  if (fellBack) {
    out.warnings.push_back(fmt::format("NACOS_PORT: \"{}\" is not a port number; using {}",
                                       env("NACOS_PORT"), out.nacosPort));
  }
  out.remoteLogDir = TextOr(env("ORVALO_REMOTE_LOG_DIR"), kRemoteLogDir);
  out.historyFile = HistoryFilePath(env);
  out.tempDir = TextOr(env("TMPDIR"), "/tmp");
  int64_t gitSeconds = 0;
  if (Status st = ReadInto(env, kGitTimeoutSetting, &gitSeconds); !st) return Fail(st.error());
  out.gitTimeout = std::chrono::seconds(gitSeconds);
  // The fields are filled by position, so the order of HTTP, HTTPS and exclusion values must
  // follow the struct.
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
  // The common part comes first, so its errors are reported ahead of the server's own.
  out.common = std::move(*common);
  int64_t graceSeconds = 0;
  if (Status st = ReadInto(env, kShutdownGraceSetting, &graceSeconds); !st) {
    return Fail(st.error());
  }
  out.shutdownGrace = std::chrono::seconds(graceSeconds);
  int64_t delaySeconds = 0;
  if (Status st = ReadInto(env, kDrainDelaySetting, &delaySeconds); !st) return Fail(st.error());
  out.drainDelay = std::chrono::seconds(delaySeconds);
  if (Status st = ReadInto(env, kSyncLimitSetting, &out.syncLimit); !st) return Fail(st.error());
  if (Status st = ReadInto(env, kRequestThreadsSetting, &out.requestThreads); !st) {
    return Fail(st.error());
  }
  auto limits = ReadConnectionLimits(env, maxBodyBytes);
  if (!limits) return Fail(Invalid(limits.error()));
  out.limits = *limits;
  if (Status st = ReadInto(env, kAsyncWorkersSetting, &out.asyncWorkers); !st) {
    return Fail(st.error());
  }
  if (Status st = ReadInto(env, kAsyncLeaseSetting, &out.asyncLeaseSeconds); !st) {
    return Fail(st.error());
  }
  if (Status st = ReadInto(env, kIdempotencyTTLSetting, &out.idempotencyTTLSeconds); !st) {
    return Fail(st.error());
  }
  if (const char* token = env(kServerTokenEnv)) out.token = std::string(token);
  out.sshKnownHosts = TextOr(env("ORVALO_SSH_KNOWN_HOSTS"), "");
  int64_t port = 0;
  if (Status st = ReadInto(env, kServerPortSetting, &port); !st) return Fail(st.error());
  // Zero leaves `out.port` as it was. The cast relies on the setting's upper bound fitting 16
  // bits.
  if (port != 0) out.port = static_cast<uint16_t>(port);
  if (const char* host = env(kServerHostEnv); host != nullptr && *host != '\0') {
    out.host = std::string(host);
  }
  if (Status st = ReadMySQLDSN(env, &out); !st) return Fail(st.error());
  auto format = ReadLogFormat(env);
  // Passed on without Invalid, because ReadLogFormat has already attached that payload.
  if (!format) return Fail(format.error());
  out.logFormat = *format;
  return out;
}

Result<LineFormat> ReadLogFormat(const EnvironmentLookup& env) {
  const char* value = env(kLogFormatEnv);
  if (value == nullptr || *value == '\0') return LineFormat::kText;
  if (std::optional<LineFormat> format = ParseLineFormat(value)) return *format;
  // The value is the operator's own setting, but it is quoted escaped: it lands in a line.
  return Fail(Invalid(Error(fmt::format("{}: invalid format \"{}\" (text or json)", kLogFormatEnv,
                                        EscapeControl(value)))));
}

std::vector<std::string> ProxyLines(const EnvironmentLookup& env) {
  std::vector<std::string> lines = {"===== Environment Variables ====="};
  // All four names are printed even when unset, with nothing after the colon, so the block has the
  // same number of lines in every environment.
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    const char* value = env(name);
    lines.push_back(std::string(name) + ": " + MaskProxy(value != nullptr ? value : ""));
  }
  return lines;
}

// These settings are process-wide, so this must run before the work that relies on them, such as
// creating temporary directories, running git or making HTTP requests. Each call prints the
// warnings again.
void InstallProcessSettings(const CommandEnvironment& env) {
  fsutil::SetTempRoot(env.tempDir);
  http::SetProxySettings(env.proxies);
  SetGitTimeout(env.gitTimeout);
  for (const std::string& line : env.warnings) WriteStderr(line + "\n");
}

}  // namespace orvalo
