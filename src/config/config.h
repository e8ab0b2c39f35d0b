// Platform settings read from the configuration server.
//
// NewConfigReader fetches one YAML document (by data id and group) from the configuration
// server once, decodes it into an APIConfig and keeps it; the record is never reloaded.
// The client keeps the last fetched document that decodes in its cache directory, per server
// address, and uses it, with a warning, only when that server cannot be reached at all.
//
// Thread-safety: GetAPIConfig may be called from any thread; the record it hands out is
// shared and read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"
#include "models/record.h"

namespace orvalo {

// Where the configuration server is and which document to read. Built in code only.
struct NacosConfig {
  std::string Host;
  uint64_t Port = 0;
  std::string NamespaceID;  // kept only: the server's default namespace is used
  std::string Group;
  std::string DataID;
  std::string Username;  // kept only: no credentials are sent
  std::string Password;  // kept only
  std::string LogDir;
  std::string CacheDir;

  static constexpr const char* kName = "NacosConfig";
  static constexpr auto fields() {
    using C = NacosConfig;
    return std::make_tuple(
        Field(&C::Host, "Host", "host"), Field(&C::Port, "Port", "port"),
        Field(&C::NamespaceID, "NamespaceID", "namespaceId"), Field(&C::Group, "Group", "group"),
        Field(&C::DataID, "DataID", "dataId"), Field(&C::Username, "Username", "username"),
        Field(&C::Password, "Password", "password", kSecret), Field(&C::LogDir, "LogDir", "logDir"),
        Field(&C::CacheDir, "CacheDir", "cacheDir"));
  }
};

// The platform settings: the decoded configuration document (exact-case YAML keys).
struct APIConfig {
  std::string AuthURL;
  std::string Username;
  std::string Password;
  std::string BaseURL;
  std::string TestURL;
  int64_t TokenTTL = 0;  // 3600 when missing or 0
  int64_t Timeout = 0;   // seconds; 0 = no time-out
  std::string HostPath;
  std::string SubPath;
  std::string MySQLDSN;

  static constexpr const char* kName = "APIConfig";
  static constexpr auto fields() {
    using C = APIConfig;
    return std::make_tuple(
        Field(&C::AuthURL, "AuthURL", "authUrl"), Field(&C::Username, "Username", "username"),
        Field(&C::Password, "Password", "password", kSecret),
        Field(&C::BaseURL, "BaseURL", "baseUrl"), Field(&C::TestURL, "TestURL", "testUrl"),
        Field(&C::TokenTTL, "TokenTTL", "tokenTtl"), Field(&C::Timeout, "Timeout", "timeout"),
        Field(&C::HostPath, "HostPath", "hostPath"), Field(&C::SubPath, "SubPath", "subPath"),
        Field(&C::MySQLDSN, "MySQLDSN", "mysqlDsn", kSecretDSN));
  }
};

// The configuration server's host from the text of "NACOS_HOST" (null: unset), or the
// built-in default "127.0.0.1" when unset or empty.
[[nodiscard]] std::string NacosHostFrom(const char* value);
// The port from the text of "NACOS_PORT" (null: unset): an unsigned decimal of up to 64
// bits; unset or empty gives 31203. A text that is not such a number also gives 31203, and
// sets `*fellBack` (when given) so that the command can say so.
[[nodiscard]] uint64_t NacosPortFrom(const char* value, bool* fellBack = nullptr);

// The configuration server's client: the three operations the reader needs.
class ConfigClient {
 public:
  virtual ~ConfigClient() = default;
  // The document's text (possibly empty), or the failure.
  [[nodiscard]] virtual Result<std::string> GetConfig(const std::string& dataID,
                                                      const std::string& group) = 0;
  // Stops listening for changes of the document.
  [[nodiscard]] virtual Status CancelListenConfig(const std::string& dataID,
                                                  const std::string& group) = 0;
};

// Whether a fetched document is fit to be kept as the cached copy (its error says why not).
using DocumentCheck = std::function<Status(const std::string& text)>;

// A client over the server's HTTP interface at host:port (context path "/nacos"), with a
// 5-second request time-out, its diagnostic log in cfg.LogDir (created; left out when it
// cannot be) and its document cache in cfg.CacheDir. A fetched document replaces the cached
// copy only when `keepIf` (if given) accepts it: the copy is what an unreachable server is
// replaced by later, so a document its reader cannot use must never displace a good one.
// Warnings (a cache not written, the cached copy used instead of the server) go to
// `reporter`.
[[nodiscard]] Result<std::unique_ptr<ConfigClient>> NewNacosClient(
    const NacosConfig& cfg, DocumentCheck keepIf = {},
    std::shared_ptr<Reporter> reporter = FullTerminalReporter());

// The name of a document's cached copy inside the cache directory: the server's host and
// port, the data id and the group, each escaped so that none can leave the directory.
std::string CacheFileName(const std::string& host, uint64_t port, const std::string& dataID,
                          const std::string& group);

class ConfigReader {
 public:
  // A failure to stop listening is reported to `reporter` (a warning).
  ConfigReader(std::unique_ptr<ConfigClient> client, NacosConfig cfg,
               std::shared_ptr<Reporter> reporter = FullTerminalReporter());
  ConfigReader(const ConfigReader&) = delete;
  ConfigReader& operator=(const ConfigReader&) = delete;

  // The loaded record (shared, read-only); an error only for a reader that has none.
  [[nodiscard]] Result<std::shared_ptr<const APIConfig>> GetAPIConfig() const;

  // Stops listening for changes; reports the failure, if any. The record stays valid.
  void Close();

  // Fetches and decodes the document and makes it the current record.
  [[nodiscard]] Status loadConfig();

 private:
  std::unique_ptr<ConfigClient> client_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const APIConfig> config_;
  NacosConfig nacosConfig_;
  std::string dataID_;
  std::string group_;
  std::shared_ptr<Reporter> reporter_;
};

// Opens the client, loads the document and returns the reader, or the error. The client's
// and the reader's warnings go to `reporter`.
[[nodiscard]] Result<std::shared_ptr<ConfigReader>> NewConfigReader(
    const ContextPtr& ctx, const NacosConfig& cfg,
    std::shared_ptr<Reporter> reporter = FullTerminalReporter());

// The same with a given client (for other transports and for tests).
[[nodiscard]] Result<std::shared_ptr<ConfigReader>> NewConfigReaderWithClient(
    const ContextPtr& ctx, std::unique_ptr<ConfigClient> client, const NacosConfig& cfg,
    std::shared_ptr<Reporter> reporter = FullTerminalReporter());

// Decodes a configuration document (exact-case keys; blank text gives the defaults).
[[nodiscard]] Result<APIConfig> ParseAPIConfig(const std::string& yaml);

}  // namespace orvalo
