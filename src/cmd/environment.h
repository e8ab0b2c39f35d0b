// What the commands take from the process environment, read once at the start of a command
// (its composition root) into one record, before any work. Nothing below the commands reads
// the environment: the roots hand these values to the services they build, and install the
// few process-wide ones (temporary directory, proxies, clone time-out) with
// InstallProcessSettings().
//
// Every whole-number ORVALO_* setting goes through ReadBoundedInteger (base/bounded_integer.h):
// an invalid or out-of-range value is an error naming the variable, the value and the range,
// and the command ends with status 2 before doing anything, like an invalid option value.
// NACOS_PORT keeps its fallback to 31203 for a value that is not a number, and the record
// carries a warning line that says so.
//
// The database address of `server` may come from the environment instead of the settings
// document (ORVALO_MYSQL_DSN, or ORVALO_MYSQL_DSN_FILE for a file mounted from a secret
// store); it holds a password, so no error about it ever quotes it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bounded_integer.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log_line.h"
#include "client/http_util.h"
#include "http/serve_limits.h"

namespace orvalo {

// Looks a variable up: its value, or null when unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The process's own environment.
[[nodiscard]] EnvironmentLookup ProcessEnvironment();

// What every command reads: `train`, `attach`, `status`, the dry run and `server`.
struct CommandEnvironment {
  std::string nacosHost;              // NACOS_HOST, default 127.0.0.1
  uint64_t nacosPort = 0;             // NACOS_PORT, default 31203
  std::string remoteLogDir;           // ORVALO_REMOTE_LOG_DIR, default /remote-logs
  std::string historyFile;            // from XDG_STATE_HOME or HOME (cmd/history.h); empty: none
  std::string tempDir;                // TMPDIR, default /tmp
  Duration gitTimeout{};              // ORVALO_GIT_TIMEOUT
  http::ProxySettings proxies;        // HTTP_PROXY / HTTPS_PROXY / NO_PROXY (either case)
  std::vector<std::string> warnings;  // lines for the error stream (a fallen-back value)
};

// The port `server` listens on when -p/--port is not given. Unset or empty: the option's
// default.
inline constexpr BoundedInteger kServerPortSetting{"ORVALO_PORT", "port", "a whole number", 1,
                                                   65535,         0};
// The address `server` listens on when --host is not given. Unset or empty: the option's
// default (all interfaces).
inline constexpr const char* kServerHostEnv = "ORVALO_HOST";
// The database address for `server`'s asynchronous tasks, over the settings document's
// `mysqlDsn`: the value itself, or a file holding it (one line; a trailing line end is
// dropped). Setting both is refused.
inline constexpr const char* kMySQLDSNEnv = "ORVALO_MYSQL_DSN";
inline constexpr const char* kMySQLDSNFileEnv = "ORVALO_MYSQL_DSN_FILE";

// The form of every line `server` prints (base/log_line.h): "text" (the default, also when
// unset or empty) or "json".
inline constexpr const char* kLogFormatEnv = "ORVALO_LOG_FORMAT";

// What `server` reads besides.
struct ServerEnvironment {
  CommandEnvironment common;
  Duration shutdownGrace{};          // ORVALO_SHUTDOWN_GRACE
  Duration drainDelay{};             // ORVALO_DRAIN_DELAY
  size_t syncLimit = 0;              // ORVALO_SYNC_LIMIT
  size_t requestThreads = 0;         // ORVALO_REQUEST_THREADS
  ConnectionLimits limits{};         // ORVALO_HEADER/BODY/IDLE_TIMEOUT, ORVALO_BODY_BUDGET
  int asyncWorkers = 0;              // ORVALO_ASYNC_WORKERS
  int asyncLeaseSeconds = 0;         // ORVALO_ASYNC_LEASE
  int idempotencyTTLSeconds = 0;     // ORVALO_IDEMPOTENCY_TTL
  std::optional<std::string> token;  // ORVALO_SERVER_TOKEN as set (blank included); nullopt: unset
  std::string sshKnownHosts;         // ORVALO_SSH_KNOWN_HOSTS; empty: unset
  std::optional<uint16_t> port;      // ORVALO_PORT; nullopt: unset
  std::optional<std::string> host;   // ORVALO_HOST, the listen address; nullopt: unset or empty
  // The database address from ORVALO_MYSQL_DSN or ORVALO_MYSQL_DSN_FILE (named by
  // mysqlDsnSource); nullopt: neither is set, the settings document's `mysqlDsn` stands.
  std::optional<std::string> mysqlDsn;
  std::string mysqlDsnSource;
  LineFormat logFormat = LineFormat::kText;  // ORVALO_LOG_FORMAT
};

// Payload of an error about a setting of the environment: the command ends with status 2.
struct InvalidSetting {};

// Reads the record of the client commands. The error (payload InvalidSetting) names the
// first invalid value.
[[nodiscard]] Result<CommandEnvironment> ReadCommandEnvironment(const EnvironmentLookup& env);

// Reads the record of `server`; `maxBodyBytes` is the largest body one request may have
// (the body budget must hold at least one).
[[nodiscard]] Result<ServerEnvironment> ReadServerEnvironment(const EnvironmentLookup& env,
                                                              uint64_t maxBodyBytes);

// The line format ORVALO_LOG_FORMAT names; the error (payload InvalidSetting) names the
// variable, the value and the two accepted ones.
[[nodiscard]] Result<LineFormat> ReadLogFormat(const EnvironmentLookup& env);

// The proxy lines printed at start: a title line, then "HTTP_PROXY: <value>",
// "HTTPS_PROXY: ...", "http_proxy: ...", "https_proxy: ..." (empty when unset), with
// credentials inside a proxy address masked.
[[nodiscard]] std::vector<std::string> ProxyLines(const EnvironmentLookup& env);

// Sets the process-wide values of the record: the temporary directory, the proxies and the
// clone time-out. Writes its warnings to the error stream.
void InstallProcessSettings(const CommandEnvironment& env);

}  // namespace orvalo
