/*
 * Turns the host and port texts and one YAML document into the settings a run works with.
 * NewConfigReader builds the client with a check that guards its cache, then
 * NewConfigReaderWithClient has the reader fetch and decode the document before anyone receives
 * it. Decoding is driven by the field table of APIConfig, so a new setting needs only a member and
 * an entry there. Failures travel up as error values, with YAML exceptions caught where they
 * arise.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <mutex>
#include <tuple>

namespace orvalo {
namespace {

constexpr const char* kDefaultNacosHost = "127.0.0.1";
constexpr uint64_t kDefaultNacosPort = 31203;
constexpr int64_t kDefaultTokenTTL = 3600;

std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "mapping";
    case YAML::NodeType::Scalar:
      return "scalar";
    case YAML::NodeType::Null:
      return "null";
    default:
      return "undefined";
  }
}

std::string Position(const YAML::Node& n) {
  YAML::Mark m = n.Mark();
  if (m.is_null()) return "";
  return fmt::format("line {}, column {}: ", m.line + 1, m.column + 1);
}

// Decodes one scalar into a settings member; a null node leaves the zero value.
template <class T>
Status DecodeValue(const YAML::Node& node, T& out, const char* key) {
  // A key written without a value counts as not set: "timeout:" gives 0 instead of a conversion
  // error.
  if (node.IsNull()) {
    out = T{};
    return Ok();
  }
  if (!node.IsScalar()) {
    return Fail(fmt::format("yaml: {}cannot decode {} into field \"{}\"", Position(node),
                            KindName(node), key));
  }
  try {
    out = node.as<T>();
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("{} (field \"{}\")", e.what(), key));
  }
  return Ok();
}

}  // namespace

std::string NacosHostFrom(const char* v) {
  if (v == nullptr || *v == '\0') return kDefaultNacosHost;
  return v;
}

uint64_t NacosPortFrom(const char* v, bool* fellBack) {
  if (fellBack != nullptr) *fellBack = false;
  if (v == nullptr || *v == '\0') return kDefaultNacosPort;
  auto fallBack = [fellBack] {
    if (fellBack != nullptr) *fellBack = true;
    return kDefaultNacosPort;
  };
  uint64_t port = 0;
  for (const char* p = v; *p != '\0'; ++p) {
    // Signs, spaces and a trailing unit all end here, so "-1" and "80 " give the default port.
    if (*p < '0' || *p > '9') return fallBack();
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. At port
    // 1844674407370955161 a next digit 5 still fits (the limit is that same number), while 6
    // lowers the limit to 1844674407370955160 and falls back.
    if (port > (UINT64_MAX - digit) / 10) return fallBack();
    port = port * 10 + digit;
  }
  // The range is not narrowed to real ports: "70000" is returned as it is, and NewNacosClient
  // refuses it, as it does 0.
  return port;
}

Result<APIConfig> ParseAPIConfig(const std::string& yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
  APIConfig cfg;
  if (root.IsNull()) return cfg;  // blank lines or only comments: all defaults
  if (!root.IsMap()) {
    return Fail(
        fmt::format("yaml: {}cannot decode {} into APIConfig", Position(root), KindName(root)));
  }
  try {
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string key = it->first.Scalar();
      Status st = Ok();
      // Keys match exactly (letter case included); unknown keys are ignored.
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  // Testing st first keeps the first error, since the fold still visits the
                  // remaining fields after a failure.
                  if (st && key == f.key) st = DecodeValue(it->second, cfg.*(f.member), f.key);
                }(),
                ...);
          },
          APIConfig::fields());
      if (!st) return Fail(st.error());
    }
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
  return cfg;
}

// dataID_ and group_ are read from nacosConfig_ because cfg has already been moved from; this
// relies on nacosConfig_ being declared before them in the class.
ConfigReader::ConfigReader(std::unique_ptr<ConfigClient> client, NacosConfig cfg,
                           std::shared_ptr<Reporter> reporter)
    : client_(std::move(client)),
      nacosConfig_(std::move(cfg)),
      dataID_(nacosConfig_.DataID),
      group_(nacosConfig_.Group),
      reporter_(std::move(reporter)) {}

Result<std::shared_ptr<const APIConfig>> ConfigReader::GetAPIConfig() const {
  std::shared_lock lock(mu_);
  if (!config_) return Fail("配置未加载");
  // The caller gets its own reference, so its record outlives a later loadConfig that replaces
  // config_.
  return config_;
}

void ConfigReader::Close() {
  Status st = client_->CancelListenConfig(dataID_, group_);
  if (!st) reporter_->Linef(ReportLevel::kWarning, "取消配置监听失败: {}\n", st.error().text());
}

Status ConfigReader::loadConfig() {
  auto text = client_->GetConfig(dataID_, group_);
  if (!text) return Fail(Wrap("获取Nacos配置失败", text.error()));
  // Stopped before decoding, as ParseAPIConfig would accept empty text and yield a record of
  // defaults.
  if (text->empty()) return Fail("从Nacos获取的配置为空");
  auto cfg = ParseAPIConfig(*text);
  // The decoder's error names the key and the line; the document itself holds the
  // platform password and the database password and is never quoted.
  if (!cfg) return Fail(Wrap("解析配置失败", cfg.error()));
  if (cfg->TokenTTL == 0) cfg->TokenTTL = kDefaultTokenTTL;
  auto loaded = std::make_shared<const APIConfig>(std::move(*cfg));
  // Locked only for the swap, so readers never wait for the fetch, and a failed load leaves the
  // previous record in place.
  std::unique_lock lock(mu_);
  config_ = std::move(loaded);
  return Ok();
}

Result<std::shared_ptr<ConfigReader>> NewConfigReader(const ContextPtr& ctx, const NacosConfig& cfg,
                                                      std::shared_ptr<Reporter> reporter) {
  // Only a document that decodes and names the platform (baseUrl and authUrl) is cached, so
  // the fallback for an unreachable server is always settings that can serve a run. An
  // empty user name or password is a valid setting and is kept.
  auto client = NewNacosClient(
      cfg,
      [](const std::string& text) -> Status {
        // This decode only decides about caching and its result is dropped; a refused document is
        // still returned by GetConfig, and loadConfig decodes it again.
        auto parsed = ParseAPIConfig(text);
        if (!parsed) return Fail(parsed.error());
        if (parsed->BaseURL.empty()) return Fail("baseUrl is empty or missing");
        if (parsed->AuthURL.empty()) return Fail("authUrl is empty or missing");
        return Ok();
      },
      reporter);
  if (!client) return Fail(Wrap("创建Nacos客户端失败", client.error()));
  return NewConfigReaderWithClient(ctx, std::move(*client), cfg, std::move(reporter));
}

Result<std::shared_ptr<ConfigReader>> NewConfigReaderWithClient(
    const ContextPtr&, std::unique_ptr<ConfigClient> client, const NacosConfig& cfg,
    std::shared_ptr<Reporter> reporter) {
  auto reader = std::make_shared<ConfigReader>(std::move(client), cfg, std::move(reporter));
  if (Status st = reader->loadConfig(); !st) return Fail(Wrap("初始化配置加载失败", st.error()));
  return reader;
}

}  // namespace orvalo
