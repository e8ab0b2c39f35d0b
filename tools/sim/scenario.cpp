/*
 * Turns a scenario written in YAML into a checked Scenario record. LoadScenario reads the file and
 * passes its text to ParseScenario, which converts it to JSON, checks its shape, decodes it over
 * the built-in defaults and validates the result as a whole. Failures travel back as error values
 * that name the offending setting, and the first one ends the work. An empty document yields the
 * defaults unchanged.
 */
#include "scenario.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "shape.h"

namespace orvalo::sim {

Scenario DefaultScenario() {
  Scenario s;
  // The seconds say how long each status lasts before the next: Pending from 0 to 3, Running from
  // 3 to 23, then Completed. The last status never ends, so its 0 is not a duration.
  s.statuses = {{"Pending", 3}, {"Running", 20}, {"Completed", 0}};
  s.inference_statuses = {{"Deploying", 2}, {"Running", 0}};
  s.clusters = {
      {"sim-cluster-1", "sim-adapter-1", "default", "Default cluster", "simulated CPU cluster"},
      {"sim-cluster-2", "sim-adapter-1", "gpu-a", "GPU cluster A", "simulated GPU cluster"}};
  // Presign accepts only ids from this list in copyTo, so by default only storage 23 can be named.
  s.storages = {23};
  return s;
}

namespace {

bool KnownExchange(const std::string& e) {
  for (const char* x : kExchanges) {
    if (e == x) return true;
  }
  return false;
}

bool NameTakenApplies(const std::string& e) {
  for (const char* x : kNameTakenExchanges) {
    if (e == x) return true;
  }
  return false;
}

// Times beyond about three years make no sense for a simulation and would overflow the
// nanosecond clock arithmetic.
constexpr double kMaxSeconds = 1e8;

Status CheckSeconds(double v, const std::string& what) {
  // The finiteness test is needed besides the range, because NaN makes both comparisons false and
  // would otherwise pass.
  if (!std::isfinite(v) || v < 0 || v > kMaxSeconds) {
    return Fail(what + ": must be a number of seconds from 0 to 1e8");
  }
  return Ok();
}

// Checks one timeline of statuses. A step ends either after its seconds or, when `until` is set,
// only by an advance, and the two may not be combined.
Status CheckSteps(const std::vector<StatusStep>& steps, const std::string& what) {
  if (steps.empty()) return Fail(what + ": needs at least one status");
  double total = 0;
  for (size_t i = 0; i < steps.size(); i++) {
    std::string at = what + "[" + std::to_string(i) + "]";
    if (steps[i].status.empty()) return Fail(at + ".status: must not be empty");
    Status st = CheckSeconds(steps[i].seconds, at + ".seconds");
    if (!st) return st;
    if (!steps[i].until.empty()) {
      if (!steps[i].held()) {
        return Fail(at + ".until: \"" + steps[i].until + "\" is not \"" + kUntilAdvanced + "\"");
      }
      if (i + 1 == steps.size()) {
        return Fail(at + ".until: the last status lasts for ever and cannot be advanced");
      }
      if (steps[i].seconds != 0) {
        return Fail(at + ": a status lasts either some seconds or until advanced, not both");
      }
    }
    total += steps[i].seconds;
  }
  // Each step may be within the limit while the sum is not: two steps of 6e7 seconds pass one by
  // one but reach 1.2e8 together.
  if (total > kMaxSeconds) return Fail(what + ": the statuses last more than 1e8 seconds in all");
  return Ok();
}

Result<Json> ScalarToJson(const YAML::Node& n) {
  const std::string& v = n.Scalar();
  if (n.Tag() == "!") return Json(v);  // quoted: always a text
  // Both patterns must match the whole scalar, so "10s" and "1.2.3" stay texts. They are static
  // because building a regex is costly and this runs for each scalar.
  static const std::regex kInt("[-+]?[0-9]+");
  static const std::regex kFloat("[-+]?([0-9]+\\.[0-9]*|\\.[0-9]+|[0-9]+)([eE][-+]?[0-9]+)?");
  if (v == "true" || v == "True" || v == "TRUE") return Json(true);
  if (v == "false" || v == "False" || v == "FALSE") return Json(false);
  if (v == "~" || v == "null" || v == "Null" || v == "NULL") return Json(nullptr);
  // Integers are tried first because kFloat matches plain digits too and would turn 20 into 20.0.
  if (std::regex_match(v, kInt)) {
    try {
      // Only negative numbers are read as signed, so values up to 18446744073709551615 fit. Both
      // calls read base 10: "010" is ten, not eight.
      if (v[0] == '-') return Json(std::stoll(v));
      return Json(std::stoull(v[0] == '+' ? v.substr(1) : v));
    } catch (const std::out_of_range&) {
      return Fail("number out of range: " + v);
    }
  }
  if (std::regex_match(v, kFloat)) return Json(std::stod(v));
  return Json(v);
}

Result<Json> NodeToJson(const YAML::Node& n, int depth) {
  // The root has depth 0, so 64 levels below it are allowed; the limit keeps the recursion from
  // exhausting the stack.
  if (depth > 64) return Fail("document nested too deeply");
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Json(nullptr);
    case YAML::NodeType::Scalar:
      return ScalarToJson(n);
    case YAML::NodeType::Sequence: {
      Json a = Json::array();
      for (const auto& e : n) {
        auto v = NodeToJson(e, depth + 1);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return a;
    }
    case YAML::NodeType::Map: {
      Json o = Json::object();
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) return Fail("map keys must be plain texts");
        auto v = NodeToJson(kv.second, depth + 1);
        if (!v) return v;
        // Keys are taken as written, without the typing that values get: a key 1 or true becomes
        // the text "1" or "true".
        o[kv.first.Scalar()] = std::move(*v);
      }
      return o;
    }
  }
  return Json(nullptr);
}

}  // namespace

// The YAML library reports errors by throwing; they are turned into an error value here, so that
// callers need only test the result.
Result<Json> YamlToJson(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    return NodeToJson(root, 0);
  } catch (const YAML::Exception& e) {
    return Fail(std::string("invalid YAML: ") + e.what());
  }
}

Status ValidateScenario(const Scenario& s) {
  Status st = CheckSteps(s.statuses, "statuses");
  if (!st) return st;
  if (!(st = CheckSteps(s.inference_statuses, "inference_statuses"))) return st;
  if (!(st = CheckSeconds(s.empty_subtasks_seconds, "empty_subtasks_seconds"))) return st;
  if (!(st = CheckSeconds(s.result_delay_seconds, "result_delay_seconds"))) return st;
  if (!(st = CheckSeconds(s.token_ttl_seconds, "token_ttl_seconds"))) return st;
  if (!std::isfinite(s.log_interval_seconds) || s.log_interval_seconds < 0.001 ||
      s.log_interval_seconds > kMaxSeconds) {
    return Fail("log_interval_seconds: must be a number of seconds from 0.001 to 1e8");
  }
  // ArchiveOf and Download treat anything but "zip" as tar.gz, so a misspelled format has to be
  // stopped here.
  if (s.result_format != "zip" && s.result_format != "tar.gz") {
    return Fail("result_format: must be \"zip\" or \"tar.gz\", not \"" + s.result_format + "\"");
  }
  if (!s.result_archive.empty()) {
    std::error_code ec;
    // The error_code overload reports a path that cannot be examined as false instead of throwing.
    // A relative path is resolved against the working directory of the process.
    if (!std::filesystem::is_regular_file(s.result_archive, ec)) {
      return Fail("result_archive: \"" + s.result_archive + "\" is not a readable file");
    }
  }
  std::set<std::string> ids;
  for (size_t i = 0; i < s.clusters.size(); i++) {
    const auto& c = s.clusters[i];
    std::string at = "clusters[" + std::to_string(i) + "]";
    if (c.id.empty() || c.name.empty()) return Fail(at + ": needs an id and a name");
    if (!ids.insert(c.id).second) return Fail(at + ".id: duplicate id " + c.id);
  }
  for (size_t i = 0; i < s.faults.size(); i++) {
    const auto& f = s.faults[i];
    std::string at = "faults[" + std::to_string(i) + "]";
    if (!KnownExchange(f.exchange)) {
      std::string all;
      for (const char* x : kExchanges) all += std::string(all.empty() ? "" : ", ") + x;
      return Fail(at + ".exchange: \"" + f.exchange + "\" is none of " + all);
    }
    if (f.kind != "http_500" && f.kind != "bad_code" && f.kind != "malformed" && f.kind != "slow" &&
        f.kind != "hold" && f.kind != "cut" && f.kind != "name_taken" && f.kind != "refused") {
      return Fail(at + ".kind: \"" + f.kind +
                  "\" is none of http_500, bad_code, malformed, slow, hold, cut, name_taken, "
                  "refused");
    }
    if (f.kind == "refused" && (f.exchange == "config" || f.exchange == "login")) {
      return Fail(at + ": " + f.exchange + " carries no token to refuse");
    }
    if (f.count < 1 || f.count > 1000000000) return Fail(at + ".count: must lie in 1..1e9");
    if (!(st = CheckSeconds(f.seconds, at + ".seconds"))) return st;
    // CheckSeconds lets 0 through, so the kinds that need a positive time, or none at all, are
    // checked separately here.
    if (f.kind == "slow" && f.seconds <= 0)
      return Fail(at + ".seconds: a slow reply needs seconds > 0");
    if (f.kind == "hold" && f.seconds != 0) {
      return Fail(at + ".seconds: a held reply waits for its release, not for seconds");
    }
    if (f.kind == "bad_code" && (f.exchange == "download" || f.exchange == "config")) {
      return Fail(at + ": " + f.exchange + " replies carry no code; use http_500 or malformed");
    }
    if (f.kind == "name_taken" && !NameTakenApplies(f.exchange)) {
      std::string all;
      for (const char* x : kNameTakenExchanges) all += std::string(all.empty() ? "" : ", ") + x;
      return Fail(at + ": " + f.exchange + " creates nothing named; name_taken applies to " + all);
    }
    // A null code means that none was given; numbers with a fraction are refused.
    if (!f.code.is_null() && !f.code.is_string() && !f.code.is_number_integer()) {
      return Fail(at + ".code: must be a text or an integer");
    }
  }
  for (const auto& [k, v] : s.config) {
    if (!v.is_null() && !v.is_string() && !v.is_number() && !v.is_boolean()) {
      return Fail("config." + k + ": must be a plain value");
    }
  }
  return Ok();
}

Result<Scenario> ParseScenario(const std::string& text) {
  auto json = YamlToJson(text);
  if (!json) return Fail(json.error());
  // Decoding starts from the defaults, and validation comes last, so that it judges the combined
  // settings and not just those in the text.
  Scenario s = DefaultScenario();
  if (json->is_null()) return s;
  Status st = CheckShape<Scenario>(*json, ShapeMode::kKnownKeysOnly);
  if (!st) return Fail(st.error());
  st = FromJson(*json, s);
  if (!st) return Fail(st.error());
  st = ValidateScenario(s);
  if (!st) return Fail(st.error());
  return s;
}

Result<Scenario> LoadScenario(const std::string& path) {
  // Binary mode hands the bytes to the parser as they are, without newline translation on
  // platforms that do it.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("scenario " + path + ": cannot be read");
  std::stringstream ss;
  ss << in.rdbuf();
  auto s = ParseScenario(ss.str());
  if (!s) return Fail(Wrap("scenario " + path, s.error()));
  return s;
}

}  // namespace orvalo::sim
