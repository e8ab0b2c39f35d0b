// The configuration server of the simulator: the settings document, generated from the
// options or served verbatim.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cmath>

#include "platform_state.h"

namespace orvalo::sim {

namespace fs = std::filesystem;
using namespace platform_internal;

// Answers a configuration request with a YAML document, either the text given in the options or
// one generated from defaults. Config checks the request's dataId, group and tenant, then has
// ConfigDocument produce the body. The generated document is built anew for each request: a list
// of defaults, overlaid with the scenario's own entries and written out as one map.
std::string Platform::ConfigDocument() const {
  if (!opts_.config_doc.empty()) return opts_.config_doc;
  const Scenario& s = opts_.scenario;
  std::vector<std::pair<std::string, Json>> doc = {
      {"authUrl", opts_.login_path},
      {"username", opts_.user},
      {"password", opts_.password},
      {"baseUrl", opts_.base_url},
      {"testUrl", opts_.base_url + std::string(kHealthPath).substr(1)},
      {"timeout", 30},
      {"tokenTtl", s.token_ttl_seconds > 0 ? static_cast<int64_t>(std::ceil(s.token_ttl_seconds))
                                           : int64_t{3600}},
      {"hostPath", (opts_.state_dir / "host-models").string()},
      {"subPath", ""},
      {"mysqlDsn", ""},
  };
  for (const auto& [k, v] : s.config) {
    // An entry with a known key replaces the default in its place, and a new key goes to the end,
    // so a scenario can set timeout to 5 without moving it.
    auto it = std::find_if(doc.begin(), doc.end(), [&](const auto& e) { return e.first == k; });
    if (it != doc.end())
      it->second = v;
    else
      doc.emplace_back(k, v);
  }
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [k, v] : doc) {
    out << YAML::Key << k << YAML::Value;
    // Quoting keeps a string such as "30" or "true" a string when the YAML is read back. Arrays,
    // objects and null all come out as null.
    if (v.is_string())
      out << YAML::DoubleQuoted << v.get<std::string>();
    else if (v.is_boolean())
      out << v.get<bool>();
    else if (v.is_number_integer())
      out << v.get<int64_t>();
    else if (v.is_number())
      out << v.get<double>();
    else
      out << YAML::Null;
  }
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

SimReply Platform::Config(const SimRequest& req) {
  auto data_id = req.query.find("dataId");
  auto group = req.query.find("group");
  if (data_id == req.query.end() || group == req.query.end()) {
    SimReply r = FailureReply("config", 400, Json(), "dataId and group are required");
    r.note = "no dataId or group";
    return r;
  }
  auto tenant = req.query.find("tenant");
  // A missing tenant, an empty one and "public" are treated alike.
  bool tenant_ok =
      tenant == req.query.end() || tenant->second.empty() || tenant->second == "public";
  if (data_id->second != kDataID || group->second != kGroup || !tenant_ok) {
    SimReply r = FailureReply("config", 404, Json(), "config data not exist");
    r.note = "unknown document " + data_id->second + "/" + group->second;
    return r;
  }
  SimReply r;
  r.content_type = "text/plain;charset=UTF-8";
  r.body = ConfigDocument();
  return r;
}

}  // namespace orvalo::sim
