#include "platform.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <random>
#include <restinio/helpers/http_field_parsers/content-disposition.hpp>
#include <restinio/helpers/http_field_parsers/content-type.hpp>
#include <restinio/helpers/multipart_body.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "archive_writer.h"
#include "base/output.h"
#include "sha256.h"
#include "shape.h"

namespace orvalo::sim {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- state records

struct Platform::Package {
  PackageInfo info;
  int64_t user_id = 0;
  std::string kind;  // the bucket's kind: "code", "dataset", "model", "result", ...
  std::vector<StoredObject> objects;
  std::vector<std::string> copied;
  fs::path dir;  // the files live below dir / "files"
};

struct Platform::Binding {
  int64_t id = 0;
  std::string kind;  // "code", "dataset" or "model"
  int64_t user_id = 0;
  int64_t package_id = 0;
  std::string name;
  int64_t bootstrap_object = 0;
  int64_t image_id = 0;
  std::string cluster_id;
};

struct Platform::JobSet {
  std::string id;
  bool inference = false;
  int64_t user_id = 0;
  std::string name;
  std::string type;
  std::string cluster_id;
  int64_t image_id = 0;
  std::map<std::string, std::string> envs;
  std::map<std::string, std::string> params;
  std::vector<ResourceLine> resources;
  Json job_resources;
  int64_t code_binding = 0;
  int64_t dataset_binding = 0;
  int64_t model_binding = 0;
  int64_t sub_model_binding = 0;
  std::string start_command;
  Clock::TimePoint submitted;
  DateTime submitted_at;
  std::optional<Clock::TimePoint> stopped;
  int64_t result_package = 0;
};

struct Platform::Ticket {
  bool upload = false;
  int64_t user_id = 0;
  PresignParams params;
  std::string kind;  // bucket kind of an upload
  Clock::TimePoint expires;
};

// ---------------------------------------------------------------- helpers

namespace {

constexpr const char* kClustersPath = "/qtx/v1/adapter/cluster/getClusterBaseInfo";
constexpr const char* kPresignPath = "/wuq/v2/storage/presign";
constexpr const char* kLogsPath = "/wuq/v2/jobs/logs";
constexpr const char* kBindPath = "/apis/wuq/v2/app/submit";
constexpr const char* kSubmitPath = "/wuq/v2/jobs/submit";
constexpr const char* kDetailsPath = "/wuq/v2/jobs/details";
constexpr const char* kResultsPath = "/wuq/v2/jobs/results";
constexpr const char* kRecordNotFound = "query qtx job: record not found";
constexpr auto kTicketLifetime = std::chrono::hours(1);
constexpr size_t kMaxLogLines = 100000;

Duration Seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

double ToSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

std::string RandomHex(size_t n) {
  static std::mutex mu;
  static std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::lock_guard<std::mutex> lock(mu);
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    unsigned v = rd();
    for (int i = 0; i < 8 && out.size() < n; i++, v >>= 4) out.push_back(kHex[v & 0xf]);
  }
  return out;
}

template <class R>
SimReply JsonReply(const R& record, int status = 200) {
  SimReply r;
  r.status = status;
  r.body = ToJsonText(record);
  return r;
}

std::string TextCodeFor(int http_status) {
  switch (http_status) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 200:
      return "Failed";
    default:
      return "InternalError";
  }
}

// Parses a JSON body; the error names the problem for the 400 reply.
Result<Json> ParseBody(const SimRequest& req) {
  auto j = ParseJsonText(*req.body);
  if (!j) return Fail("body is not valid JSON: " + j.error().text());
  return j;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A wall-clock time as RFC 3339 in UTC, whole seconds.
std::string RFC3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The status at `elapsed` along `steps`; the last step lasts for ever.
std::string StatusAt(const std::vector<StatusStep>& steps, Duration elapsed) {
  Duration start{0};
  for (size_t i = 0; i + 1 < steps.size(); i++) {
    Duration end = start + Seconds(steps[i].seconds);
    if (elapsed < end) return steps[i].status;
    start = end;
  }
  return steps.back().status;
}

// When the last step begins.
Duration FinalStart(const std::vector<StatusStep>& steps) {
  Duration start{0};
  for (size_t i = 0; i + 1 < steps.size(); i++) start += Seconds(steps[i].seconds);
  return start;
}

std::string ObjectListing(const std::vector<StoredObject>& objects) {
  std::string out;
  for (const auto& o : objects) {
    out += fmt::format("  {}  {} bytes  sha256:{}\n", o.path, o.size, o.fileHash);
  }
  return out;
}

// The checksum of a package's listing: sha256 over "path size hash" lines in order.
std::string ListingChecksum(const std::vector<StoredObject>& objects) {
  Sha256 h;
  for (const auto& o : objects) h.Update(fmt::format("{} {} {}\n", o.path, o.size, o.fileHash));
  return h.HexDigest();
}

// A Content-Disposition value for `name`: a plain quoted name when it is safe, else an
// ASCII stand-in plus the RFC 5987 form.
std::string DispositionFor(const std::string& name, const std::string& fallback) {
  bool safe = !name.empty();
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) safe = false;
  }
  if (safe) return "attachment; filename=\"" + name + "\"";
  std::string pct;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_')
      pct.push_back(static_cast<char>(c));
    else
      pct += fmt::format("%{:02X}", c);
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + pct;
}

Status WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return Fail("cannot create " + p.string());
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return Fail("cannot write " + p.string());
  return Ok();
}

int64_t MaxNumericName(const fs::path& dir, std::string_view suffix) {
  int64_t best = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (!suffix.empty()) {
      if (n.size() <= suffix.size() || n.substr(n.size() - suffix.size()) != suffix) continue;
      n.resize(n.size() - suffix.size());
    }
    if (n.empty() || n.size() > 15 ||
        !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    best = std::max<int64_t>(best, std::stoll(n));
  }
  return best;
}

}  // namespace

std::string NormalizePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

Result<std::string> UnescapePathSegment(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) {
      return Fail("bad escape at position " + std::to_string(i));
    }
    out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
    i += 2;
  }
  return out;
}

bool SafeRelativePath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// ---------------------------------------------------------------- construction

Platform::Platform(PlatformOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? opts_.clock : &RealClock()) {
  buckets_.HPCSlurm = 100;
  buckets_.code = 101;
  buckets_.dataset = 102;
  buckets_.image = 103;
  buckets_.model = 104;
  buckets_.result = 105;
}

Platform::~Platform() = default;

Result<std::unique_ptr<Platform>> Platform::New(PlatformOptions opts) {
  std::unique_ptr<Platform> p(new Platform(std::move(opts)));
  Status st = p->Init();
  if (!st) return Fail(st.error());
  return p;
}

Status Platform::Init() {
  for (const char* sub : {"packages", "bindings", "jobsets", "archives", "host-models"}) {
    std::error_code ec;
    fs::create_directories(opts_.state_dir / sub, ec);
    if (ec)
      return Fail("state directory " + (opts_.state_dir / sub).string() + ": " + ec.message());
  }
  // Ids continue above whatever an earlier run left in the state directory, so nothing
  // of it is overwritten.
  next_package_ = std::max(next_package_, MaxNumericName(opts_.state_dir / "packages", "") + 1);
  next_binding_ =
      std::max(next_binding_, MaxNumericName(opts_.state_dir / "bindings", ".json") + 1);
  next_job_set_ = std::max(next_job_set_, MaxNumericName(opts_.state_dir / "jobsets", ".json") + 1);
  return Ok();
}

void Platform::Persist(const fs::path& file, const Json& j) const {
  Status st = WriteFile(file, j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  if (!st) LogLine("orvalo-sim: keeping state: " + st.error().text());
}

// ---------------------------------------------------------------- routing and envelopes

std::string Platform::ExchangeOf(const SimRequest& req) const {
  const std::string& p = req.path;
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  if (p == kConfigPath && get) return "config";
  if (p == kHealthPath && get) return "health";
  if (p == opts_.login_path && post) return "login";
  if (p == kClustersPath && get) return "clusters";
  if (p == kPresignPath && post) return "presign";
  if (StartsWith(p, kUploadPrefix) && post) return "upload";
  if (StartsWith(p, kDownloadPrefix) && get) return "download";
  if (p == kLogsPath && get) return "logs";
  if (p == kBindPath && post) return "bind";
  if (p == kDetailsPath && get) return "details";
  if (p == kResultsPath && post) return "results";
  if (StartsWith(p, kInferPrefix) && (get || post)) return "infer";
  if (p == kSubmitPath && post) {
    auto j = ParseJsonText(*req.body);
    if (j && j->is_object()) {
      auto set = j->find("jobSetInfo");
      if (set != j->end() && set->is_object()) {
        auto jobs = set->find("jobs");
        if (jobs != set->end() && jobs->is_array() && !jobs->empty() && (*jobs)[0].is_object() &&
            (*jobs)[0].value("type", Json()) == "StopInference") {
          return "stop";
        }
      }
    }
    return "submit";
  }
  return "";
}

SimReply Platform::FailureReply(const std::string& exchange, int http_status, const Json& code,
                                const std::string& message) const {
  auto int_code = [&]() -> int64_t {
    if (code.is_number_integer()) return code.get<int64_t>();
    if (code.is_string()) {
      try {
        return std::stoll(code.get<std::string>());
      } catch (...) {
      }
    }
    return http_status == 200 ? 500 : http_status;
  };
  auto text_code = [&]() -> std::string {
    if (code.is_string()) return code.get<std::string>();
    if (code.is_number_integer()) return std::to_string(code.get<int64_t>());
    return TextCodeFor(http_status);
  };
  SimReply r;
  r.status = http_status;
  r.note = message;
  if (exchange == "login") {
    r.body = ToJsonText(LoginEnvelope{int_code(), message, Json()});
  } else if (exchange == "clusters") {
    r.body = ToJsonText(AdapterEnvelope{int_code(), message, Json()});
  } else if (exchange == "config") {
    r.content_type = "text/plain;charset=UTF-8";
    r.body = message + "\n";
  } else if (exchange == "bind" && http_status == 200) {
    r.body = ToJsonText(BindReply{text_code(), ToJsonText(BindOutcome{0, message}), ""});
  } else {
    r.body = ToJsonText(TextEnvelope{text_code(), message, Json()});
  }
  return r;
}

SimReply Platform::MalformedReply(const std::string& exchange) const {
  SimReply r;
  if (exchange == "config") {
    r.content_type = "text/plain;charset=UTF-8";
    r.body = "authUrl: [unclosed\nbaseUrl: {\n";
  } else if (exchange == "download") {
    r.content_type = "application/zip";
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"broken.zip\"");
    r.body = std::string("PK\x03\x04", 4) + "this is not an archive";
  } else {
    r.body = R"({"code": "OK", "message": "", "data": {"trunc)";
  }
  return r;
}

std::optional<SimReply> Platform::CheckToken(const std::string& exchange, const SimRequest& req,
                                             int64_t* user_id) {
  const std::string& auth = req.authorization;
  if (!StartsWith(auth, "Bearer ") || auth.size() == 7) {
    SimReply r = FailureReply(exchange, 401, Json(), "missing bearer token");
    r.note = "no bearer token";
    return r;
  }
  std::string token = auth.substr(7);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) {
    SimReply r = FailureReply(exchange, 401, Json(), "invalid token");
    r.note = "unknown token";
    return r;
  }
  double ttl = opts_.scenario.token_ttl_seconds;
  if (ttl > 0 && clock_->Now() - it->second.issued >= Seconds(ttl)) {
    SimReply r = FailureReply(exchange, 401, Json(), "token expired");
    r.note = "expired token";
    return r;
  }
  *user_id = it->second.user_id;
  return std::nullopt;
}

SimReply Platform::Handle(const std::string& exchange, const SimRequest& req) {
  if (exchange.empty()) {
    static const char* kKnown[] = {kConfigPath, kHealthPath, kClustersPath, kPresignPath, kLogsPath,
                                   kBindPath,   kSubmitPath, kDetailsPath,  kResultsPath};
    bool known = req.path == opts_.login_path || StartsWith(req.path, kUploadPrefix) ||
                 StartsWith(req.path, kDownloadPrefix) || StartsWith(req.path, kInferPrefix);
    for (const char* k : kKnown) known = known || req.path == k;
    if (known) return FailureReply("", 405, Json(), "method not allowed: " + req.method);
    return FailureReply("", 404, Json(), "no such route: " + req.method + " " + req.path);
  }
  if (exchange == "config") return Config(req);
  if (exchange == "health") {
    SimReply r;
    r.body = R"({"status":"ok"})";
    return r;
  }
  if (exchange == "infer") return Infer(req);
  if (exchange == "login") return Login(req);
  int64_t uid = 0;
  if (auto r = CheckToken(exchange, req, &uid)) return *r;
  if (exchange == "clusters") return Clusters(req);
  if (exchange == "presign") return Presign(req, uid);
  if (exchange == "upload") return Upload(req, uid);
  if (exchange == "download") return Download(req, uid);
  if (exchange == "bind") return Bind(req, uid);
  if (exchange == "submit") return Submit(req, uid);
  if (exchange == "stop") return Stop(req, uid);
  if (exchange == "details") return Details(req, uid);
  if (exchange == "logs") return Logs(req, uid);
  if (exchange == "results") return Results(req, uid);
  return FailureReply(exchange, 500, Json(), "exchange not implemented: " + exchange);
}

// ---------------------------------------------------------------- configuration server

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

// ---------------------------------------------------------------- login and clusters

SimReply Platform::Login(const SimRequest& req) {
  auto j = ParseBody(req);
  if (!j) return FailureReply("login", 400, Json(), j.error().text());
  auto body = DecodeStrict<LoginRequest>(*j);
  if (!body) return FailureReply("login", 400, Json(), body.error().text());
  if (body->username != opts_.user || body->password != opts_.password) {
    SimReply r = FailureReply("login", 200, 401, "invalid user name or password");
    r.note = "wrong credentials for \"" + body->username + "\"";
    return r;
  }
  std::string token = RandomHex(48);
  {
    std::lock_guard<std::mutex> lock(mu_);
    tokens_[token] = TokenInfo{kUserID, clock_->Now()};
  }
  int64_t ttl = static_cast<int64_t>(std::ceil(opts_.scenario.token_ttl_seconds));
  LoginReply reply;
  reply.code = 200;
  reply.message = "success";
  reply.data.tokenHead = "Bearer";
  reply.data.expiresIn = ttl;
  reply.data.wuqUserInfo = StorageUserReply{"OK", "", StorageUser{kUserID, buckets_}};
  reply.data.tokenTimeout = ttl;
  reply.data.token = token;
  return JsonReply(reply);
}

SimReply Platform::Clusters(const SimRequest& req) {
  auto num = [&](const char* key) -> int64_t {
    auto it = req.query.find(key);
    if (it == req.query.end() || it->second.empty() || it->second.size() > 6 ||
        !std::all_of(it->second.begin(), it->second.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return 0;
    }
    return std::stoll(it->second);
  };
  int64_t page = num("pageNum"), size = num("pageSize");
  if (page < 1 || size < 1) {
    return FailureReply("clusters", 400, Json(),
                        "pageNum and pageSize must be positive integers in the query");
  }
  const auto& all = opts_.scenario.clusters;
  ClusterReply reply;
  reply.code = 200;
  reply.msg = "success";
  reply.traceId = RandomHex(16);
  reply.data.total = static_cast<int64_t>(all.size());
  reply.data.pageNum = page;
  reply.data.pageSize = size;
  uint64_t first = static_cast<uint64_t>(page - 1) * static_cast<uint64_t>(size);
  for (uint64_t i = first; i < all.size() && i < first + static_cast<uint64_t>(size); i++) {
    reply.data.list.push_back(all[i]);
  }
  return JsonReply(reply);
}

const ClusterEntry* Platform::FindCluster(const std::string& id) const {
  for (const auto& c : opts_.scenario.clusters) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// ---------------------------------------------------------------- storage

SimReply Platform::Presign(const SimRequest& req, int64_t user_id) {
  auto j = ParseBody(req);
  if (!j) return FailureReply("presign", 400, Json(), j.error().text());
  auto body = DecodeStrict<PresignRequest>(*j);
  if (!body) return FailureReply("presign", 400, Json(), body.error().text());
  auto refuse = [&](const std::string& code, const std::string& msg) {
    return FailureReply("presign", 200, code, msg);
  };
  if (body->userID != user_id) {
    return refuse("PermissionDenied",
                  fmt::format("userID {} is not the logged-in user {}", body->userID, user_id));
  }
  const PresignParams& p = body->info.params;
  auto ticket = std::make_shared<Ticket>();
  ticket->user_id = user_id;
  ticket->params = p;
  ticket->expires = clock_->Now() + kTicketLifetime;
  std::string prefix;
  if (body->info.type == "createUpload") {
    const std::pair<int64_t, const char*> kinds[] = {
        {buckets_.code, "code"},   {buckets_.dataset, "dataset"},
        {buckets_.model, "model"}, {buckets_.result, "result"},
        {buckets_.image, "image"}, {buckets_.HPCSlurm, "HPCSlurm"}};
    for (const auto& [id, kind] : kinds) {
      if (id == p.bucketID) ticket->kind = kind;
    }
    if (ticket->kind.empty()) {
      return refuse("BucketNotFound",
                    fmt::format("bucket {} does not belong to user {}", p.bucketID, user_id));
    }
    if (p.name.empty() || p.name.size() > 255) {
      return refuse("InvalidArgument", "params.name: a package needs a name of 1 to 255 bytes");
    }
    if (p.packageID != 0 || p.zip) {
      return refuse("InvalidArgument", "params.packageID and params.zip belong to downloads");
    }
    if (p.copyTo.size() != p.copyToPath.size()) {
      return refuse("InvalidArgument",
                    fmt::format("params.copyTo has {} entries but params.copyToPath has {}",
                                p.copyTo.size(), p.copyToPath.size()));
    }
    for (size_t i = 0; i < p.copyTo.size(); i++) {
      const auto& st = opts_.scenario.storages;
      if (std::find(st.begin(), st.end(), p.copyTo[i]) == st.end()) {
        return refuse("StorageNotFound",
                      fmt::format("params.copyTo[{}]: no storage {}", i, p.copyTo[i]));
      }
      if (p.copyToPath[i].empty()) {
        return refuse("InvalidArgument", fmt::format("params.copyToPath[{}] is empty", i));
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, pkg] : packages_) {
      if (pkg->info.bucketID == p.bucketID && pkg->info.name == p.name) {
        return refuse("PackageExists", fmt::format("bucket {} already holds a package named {}",
                                                   p.bucketID, p.name));
      }
    }
    ticket->upload = true;
    prefix = kUploadPrefix;
  } else if (body->info.type == "batchDownload") {
    if (!p.zip) return refuse("InvalidArgument", "params.zip: only whole-package archives");
    std::lock_guard<std::mutex> lock(mu_);
    auto it = packages_.find(p.packageID);
    if (it == packages_.end() || it->second->user_id != user_id) {
      return refuse("PackageNotFound", fmt::format("no package {}", p.packageID));
    }
    prefix = kDownloadPrefix;
  } else {
    return refuse("InvalidArgument", "info.type: \"" + body->info.type +
                                         "\" is neither createUpload nor batchDownload");
  }
  std::string id = RandomHex(32);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Forget expired addresses so that unused ones do not pile up.
    auto now = clock_->Now();
    std::erase_if(tickets_, [&](const auto& e) { return e.second->expires <= now; });
    tickets_[id] = ticket;
  }
  PresignReply reply;
  reply.code = "OK";
  reply.data.presignUrl = opts_.base_url + std::string(prefix).substr(1) + id;
  return JsonReply(reply);
}

namespace {

struct UploadPart {
  std::string rel;
  std::string_view data;
};

// Splits a multipart/form-data body into its file parts ("files") and the optional
// "info" text field. An error names what is wrong for the 400 reply.
Status ParseUploadForm(const SimRequest& req, std::vector<UploadPart>* files,
                       std::optional<std::string>* info) {
  namespace hfp = restinio::http_field_parsers;
  auto ct = hfp::content_type_value_t::try_parse(req.content_type);
  if (!ct || ct->media_type.type != "multipart" || ct->media_type.subtype != "form-data") {
    return Fail("Content-Type must be multipart/form-data");
  }
  std::string boundary;
  for (const auto& [k, v] : ct->media_type.parameters) {
    if (k == "boundary") boundary = v;
  }
  if (boundary.empty()) return Fail("Content-Type has no boundary");
  const std::string delim = "--" + boundary;
  std::string_view body = *req.body;
  auto parts = restinio::multipart_body::split_multipart_body(body, delim);
  if (parts.empty()) {
    // Only a form with no part at all may come out empty; anything else is a broken body
    // whose files would silently be lost.
    std::string_view t = body;
    while (!t.empty() && (t.front() == '\r' || t.front() == '\n')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
    if (t != delim + "--") return Fail("multipart body is malformed or incomplete");
    return Ok();
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < parts.size(); i++) {
    auto part = restinio::multipart_body::try_parse_part(parts[i]);
    if (!part) return Fail(fmt::format("part {} cannot be parsed", i));
    auto disp = part->fields.opt_value_of(restinio::http_field::content_disposition);
    if (!disp) return Fail(fmt::format("part {} has no Content-Disposition", i));
    auto cd = hfp::content_disposition_value_t::try_parse(*disp);
    if (!cd || cd->value != "form-data") {
      return Fail(fmt::format("part {}: Content-Disposition is not form-data", i));
    }
    std::optional<std::string> name, filename, filename_star;
    for (const auto& [k, v] : cd->parameters) {
      if (k == "name")
        name = v;
      else if (k == "filename")
        filename = v;
      else if (k == "filename*")
        filename_star = v;
    }
    if (!name) return Fail(fmt::format("part {} has no field name", i));
    if (*name == "info" && !filename && !filename_star) {
      if (*info) return Fail("the form has two \"info\" fields");
      *info = std::string(part->body);
      continue;
    }
    if (*name != "files") return Fail(fmt::format("part {}: unknown form field \"{}\"", i, *name));
    std::string escaped;
    if (filename) {
      escaped = *filename;
    } else if (filename_star) {
      auto pos = filename_star->find("''");
      if (pos == std::string::npos) return Fail(fmt::format("part {}: bad filename*", i));
      escaped = filename_star->substr(pos + 2);
    } else {
      return Fail(fmt::format("part {} of \"files\" has no file name", i));
    }
    auto rel = UnescapePathSegment(escaped);
    if (!rel)
      return Fail(fmt::format("part {}: file name \"{}\": {}", i, escaped, rel.error().text()));
    if (!SafeRelativePath(*rel)) {
      return Fail(fmt::format("part {}: file name \"{}\" is not a relative path inside the package",
                              i, *rel));
    }
    if (!seen.insert(*rel).second) return Fail("file \"" + *rel + "\" appears twice");
    files->push_back(UploadPart{std::move(*rel), part->body});
  }
  return Ok();
}

}  // namespace

SimReply Platform::Upload(const SimRequest& req, int64_t user_id) {
  std::string id = req.path.substr(std::string_view(kUploadPrefix).size());
  std::shared_ptr<Ticket> ticket;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tickets_.find(id);
    if (it != tickets_.end()) {
      ticket = it->second;
      tickets_.erase(it);  // an address serves one request, whatever its outcome
    }
  }
  if (!ticket || !ticket->upload || ticket->expires <= clock_->Now()) {
    return FailureReply("upload", 404, Json(), "presigned address unknown, used or expired");
  }
  if (ticket->user_id != user_id) {
    return FailureReply("upload", 403, Json(), "the address was issued to another user");
  }
  std::vector<UploadPart> parts;
  std::optional<std::string> info;
  Status st = ParseUploadForm(req, &parts, &info);
  if (!st) {
    return FailureReply("upload", 400, Json(), st.error().text());
  }
  const PresignParams& p = ticket->params;
  if (info) {
    auto j = ParseJsonText(*info);
    if (!j) return FailureReply("upload", 400, Json(), "info: not valid JSON");
    auto rec = DecodeStrict<UploadInfoField>(*j);
    if (!rec) return FailureReply("upload", 400, Json(), "info." + rec.error().text());
    if (rec->userID != user_id || rec->bucketID != p.bucketID || rec->name != p.name) {
      return FailureReply(
          "upload", 400, Json(),
          fmt::format("info names user {}, bucket {}, package \"{}\" but the "
                      "address is for user {}, bucket {}, package \"{}\"",
                      rec->userID, rec->bucketID, rec->name, user_id, p.bucketID, p.name));
    }
  }

  int64_t package_id = 0;
  int64_t first_object = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    package_id = next_package_++;
    first_object = next_object_;
    next_object_ += static_cast<int64_t>(parts.size());
  }
  const fs::path final_dir = opts_.state_dir / "packages" / std::to_string(package_id);
  const fs::path staging = opts_.state_dir / "packages" / (std::to_string(package_id) + ".partial");
  auto fail = [&](int status, const std::string& msg) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    return FailureReply("upload", status, Json(), msg);
  };
  const DateTime now = DateTimeNow();
  auto pkg = std::make_shared<Package>();
  pkg->info = PackageInfo{package_id, p.name, p.bucketID, now, "Normal"};
  pkg->user_id = user_id;
  pkg->kind = ticket->kind;
  pkg->dir = final_dir;
  for (size_t i = 0; i < parts.size(); i++) {
    fs::path dest = staging / "files" / parts[i].rel;
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec || fs::exists(dest)) {
      return fail(400, "file \"" + parts[i].rel + "\" clashes with another file of the package");
    }
    Status w = WriteFile(dest, parts[i].data);
    if (!w) return fail(500, w.error().text());
    StoredObject o;
    o.objectID = first_object + static_cast<int64_t>(i);
    o.packageID = package_id;
    o.path = parts[i].rel;
    o.size = static_cast<int64_t>(parts[i].data.size());
    o.fileHash = Sha256Hex(parts[i].data);
    o.redundancy.type = "none";
    o.createTime = now;
    o.updateTime = now;
    pkg->objects.push_back(std::move(o));
  }
  for (size_t i = 0; i < p.copyTo.size(); i++) {
    pkg->copied.push_back(fmt::format("/sim-storage/{}/{}", p.copyTo[i], p.copyToPath[i]));
  }
  {
    std::error_code ec;
    fs::create_directories(staging / "files", ec);
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id2, other] : packages_) {
      if (other->info.bucketID == p.bucketID && other->info.name == p.name) {
        return fail(200, "bucket already holds a package named " + p.name);
      }
    }
    fs::rename(staging, final_dir, ec);
    if (ec) return fail(500, "storing the package: " + ec.message());
    packages_[package_id] = pkg;
  }
  UploadReply reply;
  reply.code = "OK";
  reply.data.package = pkg->info;
  reply.data.objects = pkg->objects;
  reply.data.copiedToFullPaths = pkg->copied;
  Persist(final_dir / "package.json", ToJson(reply.data));
  SimReply r = JsonReply(reply);
  r.note = fmt::format("package {} \"{}\" with {} files", package_id, p.name, parts.size());
  return r;
}

Result<fs::path> Platform::ArchiveOf(int64_t package_id, std::string* file_name) {
  std::shared_ptr<Package> pkg;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = packages_.find(package_id);
    if (it == packages_.end()) return Fail(fmt::format("no package {}", package_id));
    pkg = it->second;
  }
  const std::string& format = opts_.scenario.result_format;
  const std::string ext = format == "zip" ? ".zip" : ".tar.gz";
  *file_name = pkg->info.name + ext;
  // A benchmark's large result: one prepared archive stands for every result package.
  if (pkg->kind == "result" && !opts_.scenario.result_archive.empty()) {
    return fs::path(opts_.scenario.result_archive);
  }
  fs::path out = opts_.state_dir / "archives" / (std::to_string(package_id) + ext);
  std::lock_guard<std::mutex> build(archive_mu_);
  if (fs::exists(out)) return out;  // packages never change once stored
  std::vector<std::string> rels;
  for (const auto& o : pkg->objects) rels.push_back(o.path);
  fs::path tmp = out;
  tmp += ".partial";
  Status st = WriteArchive(pkg->dir / "files", rels, format, tmp);
  if (!st) return Fail(st.error());
  std::error_code ec;
  fs::rename(tmp, out, ec);
  if (ec) return Fail("archive: " + ec.message());
  return out;
}

SimReply Platform::Download(const SimRequest& req, int64_t user_id) {
  std::string id = req.path.substr(std::string_view(kDownloadPrefix).size());
  std::shared_ptr<Ticket> ticket;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tickets_.find(id);
    if (it != tickets_.end()) {
      ticket = it->second;
      tickets_.erase(it);
    }
  }
  if (!ticket || ticket->upload || ticket->expires <= clock_->Now()) {
    return FailureReply("download", 404, Json(), "presigned address unknown, used or expired");
  }
  if (ticket->user_id != user_id) {
    return FailureReply("download", 403, Json(), "the address was issued to another user");
  }
  std::string name;
  auto path = ArchiveOf(ticket->params.packageID, &name);
  if (!path) {
    return FailureReply("download", 500, Json(), path.error().text());
  }
  SimReply r;
  r.content_type = opts_.scenario.result_format == "zip" ? "application/zip" : "application/gzip";
  r.headers.emplace_back(
      "Content-Disposition",
      DispositionFor(name,
                     fmt::format("package-{}{}", ticket->params.packageID,
                                 opts_.scenario.result_format == "zip" ? ".zip" : ".tar.gz")));
  r.file = path->string();
  r.note = fmt::format("package {} as {}", ticket->params.packageID, name);
  return r;
}

// ---------------------------------------------------------------- bindings

SimReply Platform::Bind(const SimRequest& req, int64_t user_id) {
  auto j = ParseBody(req);
  if (!j) return FailureReply("bind", 400, Json(), j.error().text());
  auto body = DecodeStrict<BindRequest>(*j);
  if (!body) return FailureReply("bind", 400, Json(), body.error().text());
  if (body->appSetInfo.apps.size() != 1) {
    return FailureReply("bind", 400, Json(),
                        fmt::format("appSetInfo.apps: expected exactly one application, got {}",
                                    body->appSetInfo.apps.size()));
  }
  const BindApp& app = body->appSetInfo.apps[0];
  const std::string at = "appSetInfo.apps[0].info";
  std::string kind;
  if (app.info.is_object()) {
    auto bi = app.info.find("bindingInfo");
    if (bi != app.info.end() && bi->is_object()) {
      auto t = bi->find("type");
      if (t != bi->end() && t->is_string()) kind = t->get<std::string>();
    }
  }
  auto refuse = [&](const std::string& msg) { return FailureReply("bind", 200, "Failed", msg); };
  auto binding = std::make_shared<Binding>();
  binding->kind = kind;
  binding->user_id = user_id;
  binding->name = app.name;
  std::vector<int64_t> object_ids;
  std::string info_type, local_path, binding_name;
  std::vector<std::string> cluster_ids;
  std::vector<int64_t> copied_to;
  if (kind == "code") {
    auto d = DecodeStrict<CodeAppDetail>(app.info);
    if (!d) return FailureReply("bind", 400, Json(), at + "." + d.error().text());
    info_type = d->type, local_path = d->localPath, binding_name = d->bindingInfo.name;
    object_ids = d->objectIDs;
    binding->package_id = d->bindingInfo.packageID;
    binding->bootstrap_object = d->bindingInfo.bootstrapObjectID;
    binding->image_id = d->bindingInfo.imageID;
    binding->cluster_id = d->bindingInfo.clusterID;
    cluster_ids.push_back(d->bindingInfo.clusterID);
    if (d->bindingInfo.imageID <= 0)
      return refuse("bindingInfo.imageID: no image " + std::to_string(d->bindingInfo.imageID));
  } else if (kind == "dataset") {
    auto d = DecodeStrict<DatasetAppDetail>(app.info);
    if (!d) return FailureReply("bind", 400, Json(), at + "." + d.error().text());
    info_type = d->type, local_path = d->localPath, binding_name = d->bindingInfo.name;
    object_ids = d->objectIDs;
    binding->package_id = d->bindingInfo.packageID;
    cluster_ids = d->bindingInfo.clusterIDs;
  } else if (kind == "model") {
    auto d = DecodeStrict<ModelAppDetail>(app.info);
    if (!d) return FailureReply("bind", 400, Json(), at + "." + d.error().text());
    info_type = d->type, local_path = d->localPath, binding_name = d->bindingInfo.name;
    object_ids = d->objectIDs;
    binding->package_id = d->bindingInfo.packageID;
    cluster_ids = d->bindingInfo.clusterIDs;
    copied_to = d->copiedTo;
    if (cluster_ids.empty()) return refuse("bindingInfo.clusterIDs: a model needs a cluster");
  } else {
    return FailureReply("bind", 400, Json(),
                        at + ".bindingInfo.type: expected \"code\", \"dataset\" or \"model\"");
  }
  if (body->userID != user_id) {
    return refuse(fmt::format("userID {} is not the logged-in user {}", body->userID, user_id));
  }
  if (body->appInstanceID != 2) {
    return refuse(
        fmt::format("appInstanceID {}: no such application instance", body->appInstanceID));
  }
  if (app.type != "sceneAPI") return refuse("apps[0].type: unknown application type " + app.type);
  if (app.name.empty()) return refuse("apps[0].name: an application needs a name");
  if (info_type != "binding") return refuse("info.type: expected \"binding\", got " + info_type);
  if (local_path != "/") return refuse("info.localPath: expected \"/\", got " + local_path);
  if (binding_name != app.name) {
    return refuse("bindingInfo.name \"" + binding_name + "\" differs from the application name \"" +
                  app.name + "\"");
  }
  for (const auto& c : cluster_ids) {
    if (!FindCluster(c)) return refuse("no cluster " + c);
  }
  for (int64_t s : copied_to) {
    const auto& st = opts_.scenario.storages;
    if (std::find(st.begin(), st.end(), s) == st.end())
      return refuse(fmt::format("no storage {}", s));
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = packages_.find(binding->package_id);
  if (it == packages_.end() || it->second->user_id != user_id) {
    return refuse(fmt::format("bindingInfo.packageID: no package {}", binding->package_id));
  }
  const Package& pkg = *it->second;
  if (pkg.kind != kind) {
    return refuse(fmt::format("package {} lies in the {} bucket, not in the {} bucket",
                              pkg.info.packageID, pkg.kind, kind));
  }
  auto in_package = [&](int64_t oid) {
    return std::any_of(pkg.objects.begin(), pkg.objects.end(),
                       [&](const StoredObject& o) { return o.objectID == oid; });
  };
  for (int64_t oid : object_ids) {
    if (!in_package(oid)) {
      return refuse(
          fmt::format("objectIDs: object {} is not in package {}", oid, pkg.info.packageID));
    }
  }
  if (kind == "code" && !in_package(binding->bootstrap_object)) {
    return refuse(fmt::format("bindingInfo.bootstrapObjectID: object {} is not in package {}",
                              binding->bootstrap_object, pkg.info.packageID));
  }
  binding->id = next_binding_++;
  bindings_[binding->id] = binding;
  Json record = Json::object();
  record["bindingID"] = binding->id;
  record["request"] = *j;
  Persist(opts_.state_dir / "bindings" / (std::to_string(binding->id) + ".json"), record);
  SimReply r = JsonReply(BindReply{"OK", ToJsonText(BindOutcome{binding->id, ""}), ""});
  r.note = fmt::format("{} binding {} of package {}", kind, binding->id, pkg.info.packageID);
  return r;
}

// ---------------------------------------------------------------- job sets

SimReply Platform::Submit(const SimRequest& req, int64_t user_id) {
  auto j = ParseBody(req);
  if (!j) return FailureReply("submit", 400, Json(), j.error().text());
  auto body = DecodeStrict<SubmitRequest>(*j);
  if (!body) return FailureReply("submit", 400, Json(), body.error().text());
  auto refuse = [&](const std::string& msg) {
    return FailureReply("submit", 200, "InvalidArgument", msg);
  };
  const auto& jobs = body->jobSetInfo.jobs;
  if (jobs.empty()) return FailureReply("submit", 400, Json(), "jobSetInfo.jobs: no job");
  if (body->userID != user_id) {
    return refuse(fmt::format("userID {} is not the logged-in user {}", body->userID, user_id));
  }
  const JobSpec& main = jobs[0];
  const bool inference = main.type == "QTX_Inference";
  if (main.type != "AI" && !inference) {
    return refuse("jobs[0].type: unsupported job type \"" + main.type + "\"");
  }
  if (main.localJobID != "1") return refuse("jobs[0].localJobID: the main job must be \"1\"");
  if (main.name.empty()) return refuse("jobs[0].name: a job needs a name");
  if (!main.jobSetID.empty()) return refuse("jobs[0].jobSetID: a new job set has no id yet");
  if (!main.files) return FailureReply("submit", 400, Json(), "jobSetInfo.jobs[0].files: missing");
  if (!main.jobResources) {
    return FailureReply("submit", 400, Json(), "jobSetInfo.jobs[0].jobResources: missing");
  }
  if (inference) {
    if (jobs.size() != 1) return refuse("an inference job set has exactly one job");
    if (!main.onlyCreate) return refuse("jobs[0].onlyCreate: an inference job must be create-only");
  } else {
    if (main.onlyCreate)
      return refuse("jobs[0].onlyCreate: a training job runs, it is not create-only");
    if (jobs.size() != 2)
      return refuse("a training job set has the main job and a data-return job");
    const JobSpec& ret = jobs[1];
    if (ret.localJobID != "4" || ret.type != "DataReturn") {
      return refuse("jobs[1]: expected the data-return job \"4\" of type DataReturn");
    }
    if (ret.targetJob.size() != 1 || ret.targetJob[0].targetJobID != "1") {
      return refuse("jobs[1].targetJob: must name the main job \"1\"");
    }
    if (ret.files || ret.jobResources || !ret.name.empty()) {
      return refuse("jobs[1]: a data-return job carries no name, files or resources");
    }
  }
  const JobResourcesSpec& res = *main.jobResources;
  if (res.scheduleStrategy.empty())
    return refuse("jobResources.scheduleStrategy: missing strategy");
  if (res.clusters.size() != 1)
    return refuse("jobResources.clusters: expected exactly one cluster");
  const JobCluster& cl = res.clusters[0];
  if (!FindCluster(cl.clusterID))
    return refuse("jobResources.clusters[0].clusterID: no cluster " + cl.clusterID);
  const JobFilesSpec& files = *main.files;
  if (files.image.type != "Image" || files.image.imageID <= 0) {
    return refuse("files.image: expected type \"Image\" and an image id > 0");
  }
  if (cl.code.type != "Binding") return refuse("clusters[0].code.type: expected \"Binding\"");
  auto js = std::make_shared<JobSet>();
  std::lock_guard<std::mutex> lock(mu_);
  auto check_binding = [&](const FileBindingRef& ref, const char* where, const char* kind,
                           bool required) -> std::optional<std::string> {
    if (ref.type != "Binding") return std::string(where) + ".type: expected \"Binding\"";
    if (ref.bindingID == 0) {
      if (required) return std::string(where) + ".bindingID: a " + kind + " binding is required";
      return std::nullopt;
    }
    auto it = bindings_.find(ref.bindingID);
    if (it == bindings_.end() || it->second->user_id != user_id) {
      return fmt::format("{}.bindingID: no binding {}", where, ref.bindingID);
    }
    if (it->second->kind != kind) {
      return fmt::format("{}.bindingID: binding {} is a {} binding, not a {} binding", where,
                         ref.bindingID, it->second->kind, kind);
    }
    return std::nullopt;
  };
  if (auto e = check_binding(cl.code, "clusters[0].code", "code", true)) return refuse(*e);
  if (auto e = check_binding(files.dataset, "files.dataset", "dataset", !inference))
    return refuse(*e);
  if (auto e = check_binding(files.model, "files.model", "model", inference)) return refuse(*e);
  if (auto e = check_binding(files.sub_model, "files.sub_model", "model", false)) return refuse(*e);
  const Binding& code = *bindings_[cl.code.bindingID];
  if (code.cluster_id != cl.clusterID) {
    return refuse(fmt::format("code binding {} was made for cluster {}, the job runs on {}",
                              code.id, code.cluster_id, cl.clusterID));
  }
  auto pkg = packages_.find(code.package_id);
  if (pkg != packages_.end()) {
    for (const auto& o : pkg->second->objects) {
      if (o.objectID == code.bootstrap_object) js->start_command = o.path;
    }
  }
  js->id = std::to_string(next_job_set_++);
  js->inference = inference;
  js->user_id = user_id;
  js->name = main.name;
  js->type = main.type;
  js->cluster_id = cl.clusterID;
  js->image_id = files.image.imageID;
  js->envs = cl.runtime.envs;
  js->params = cl.runtime.params;
  js->resources = cl.resources;
  js->job_resources = (*j)["jobSetInfo"]["jobs"][0]["jobResources"];
  js->code_binding = cl.code.bindingID;
  js->dataset_binding = files.dataset.bindingID;
  js->model_binding = files.model.bindingID;
  js->sub_model_binding = files.sub_model.bindingID;
  js->submitted = clock_->Now();
  js->submitted_at = DateTimeNow();
  job_sets_[js->id] = js;
  Json record = Json::object();
  record["jobSetID"] = js->id;
  record["request"] = *j;
  Persist(opts_.state_dir / "jobsets" / (js->id + ".json"), record);
  SubmitReply reply;
  reply.code = "OK";
  reply.data.jobSetID = js->id;
  SimReply r = JsonReply(reply);
  r.note = fmt::format("{} job set {}", inference ? "inference" : "training", js->id);
  return r;
}

SimReply Platform::Stop(const SimRequest& req, int64_t user_id) {
  auto j = ParseBody(req);
  if (!j) return FailureReply("stop", 400, Json(), j.error().text());
  auto body = DecodeStrict<SubmitRequest>(*j);
  if (!body) return FailureReply("stop", 400, Json(), body.error().text());
  const auto& jobs = body->jobSetInfo.jobs;
  if (jobs.size() != 1) return FailureReply("stop", 400, Json(), "a stop request has one job");
  const JobSpec& job = jobs[0];
  if (job.files || job.jobResources || !job.name.empty() || !job.targetJob.empty() ||
      job.onlyCreate) {
    return FailureReply(
        "stop", 400, Json(),
        "jobSetInfo.jobs[0]: a stop job carries only localJobID, type and jobSetID");
  }
  auto refuse = [&](const std::string& msg) {
    return FailureReply("stop", 200, "InvalidArgument", msg);
  };
  if (body->userID != user_id) {
    return refuse(fmt::format("userID {} is not the logged-in user {}", body->userID, user_id));
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = job_sets_.find(job.jobSetID);
  if (it == job_sets_.end() || it->second->user_id != user_id) {
    return refuse("no job set \"" + job.jobSetID + "\"");
  }
  if (job.localJobID != "1")
    return refuse("job set " + job.jobSetID + " has no job " + job.localJobID);
  if (!it->second->stopped) it->second->stopped = clock_->Now();
  SubmitReply reply;
  reply.code = "OK";
  reply.data.jobSetID = job.jobSetID;
  reply.data.message = "stopped";
  SimReply r = JsonReply(reply);
  r.note = "stopped job set " + job.jobSetID;
  return r;
}

std::string Platform::StatusOf(const JobSet& js, Clock::TimePoint now) const {
  if (js.stopped && *js.stopped <= now) return "Stopped";
  const auto& steps = js.inference ? opts_.scenario.inference_statuses : opts_.scenario.statuses;
  return StatusAt(steps, now - js.submitted);
}

bool Platform::ResultReady(const JobSet& js, Clock::TimePoint now) const {
  if (js.inference) return false;
  const auto& steps = opts_.scenario.statuses;
  const std::string& final_status = steps.back().status;
  if (final_status != "Completed" && final_status != "Succeed") return false;
  Clock::TimePoint done = js.submitted + FinalStart(steps);
  if (js.stopped && *js.stopped < done) return false;
  return now >= done + Seconds(opts_.scenario.result_delay_seconds);
}

std::string Platform::InferURL(const std::string& job_set_id) const {
  return opts_.base_url + std::string(kInferPrefix).substr(1) + job_set_id;
}

std::string Platform::LogOf(const JobSet& js, Clock::TimePoint now) const {
  const auto& steps = js.inference ? opts_.scenario.inference_statuses : opts_.scenario.statuses;
  Duration elapsed = now - js.submitted;
  Duration stop_at = Duration::max();
  if (js.stopped) stop_at = *js.stopped - js.submitted;
  Duration horizon = std::min(elapsed, stop_at);
  std::string out;
  out += fmt::format("[sim] job set {} accepted: {} ({}) on cluster {}\n", js.id, js.name, js.type,
                     js.cluster_id);
  out += fmt::format("[sim] image {}, start command {}\n", js.image_id,
                     js.start_command.empty() ? "(none)" : js.start_command);
  std::string args;
  for (const auto& [k, v] : js.envs) args += " " + k + "=" + v;
  out += "[sim] run arguments:" + (args.empty() ? std::string(" (none)") : args) + "\n";
  Duration start{0};
  const Duration interval = Seconds(opts_.scenario.log_interval_seconds);
  size_t lines = 0;
  int64_t step = 0;
  for (size_t i = 0; i < steps.size() && start <= horizon; i++) {
    bool last = i + 1 == steps.size();
    Duration end = last ? Duration::max() : start + Seconds(steps[i].seconds);
    out += fmt::format("[sim] +{:.1f}s status {}\n", ToSeconds(start), steps[i].status);
    if (steps[i].status == "Running") {
      for (Duration t = start + interval; t <= horizon && t <= end; t += interval) {
        if (++lines > kMaxLogLines) {
          out += "[sim] (further progress lines left out)\n";
          break;
        }
        ++step;
        out += fmt::format("step {}: loss={:.4f} (+{:.1f}s)\n", step, 2.0 / (1.0 + 0.15 * step),
                           ToSeconds(t));
      }
      if (lines > kMaxLogLines) break;
    }
    if (last) break;
    start = end;
  }
  if (js.stopped && stop_at <= elapsed) {
    out += fmt::format("[sim] +{:.1f}s stopped on request\n", ToSeconds(stop_at));
  }
  return out;
}

namespace {

struct JobQuery {
  std::string job_set_id;
  std::string local_job_id;
};

std::optional<JobQuery> QueryOf(const SimRequest& req) {
  auto a = req.query.find("jobSetID");
  auto b = req.query.find("localJobID");
  if (a == req.query.end() || b == req.query.end() || a->second.empty() || b->second.empty()) {
    return std::nullopt;
  }
  return JobQuery{a->second, b->second};
}

}  // namespace

SimReply Platform::Details(const SimRequest& req, int64_t user_id) {
  auto q = QueryOf(req);
  if (!q) return FailureReply("details", 400, Json(), "jobSetID and localJobID are required");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = job_sets_.find(q->job_set_id);
  if (it == job_sets_.end() || it->second->user_id != user_id) {
    return FailureReply("details", 200, "NotFound", "no job set \"" + q->job_set_id + "\"");
  }
  const JobSet& js = *it->second;
  const auto now = clock_->Now();
  const std::string status = StatusOf(js, now);
  const ClusterEntry* cluster = FindCluster(js.cluster_id);
  SubTask sub;
  sub.id = js.id + "-" + q->local_job_id;
  sub.name = js.name;
  sub.clusterId = js.cluster_id;
  sub.clusterName = cluster ? cluster->name : "";
  sub.workDir = "/sim/work/" + js.id;
  sub.status = status;
  if (auto b = bindings_.find(js.code_binding); b != bindings_.end()) sub.appName = b->second->name;
  if (js.inference) {
    if (q->local_job_id != "1") {
      return FailureReply("details", 200, "NotFound",
                          "job set " + js.id + " has no job " + q->local_job_id);
    }
    InferenceDetailsReply reply;
    reply.code = "OK";
    reply.data.type = js.type;
    InferenceInstance& in = reply.data.instance;
    in.InstanceName = js.name;
    in.InstanceId = "inst-" + js.id;
    in.ModelName = fmt::format("model-binding-{}", js.model_binding);
    in.ModelType = "image_classification";
    in.InferCard = "sim-card";
    in.InferUrl = status == "Stopped" ? "" : InferURL(js.id);
    in.ClusterName = sub.clusterName;
    in.ClusterType = "sim";
    in.Status = status;
    in.CreatedTime = js.submitted_at.text;
    sub.inferUrl = in.InferUrl;
    reply.data.subTaskInfos.push_back(sub);
    SimReply r = JsonReply(reply);
    r.note = "status " + status;
    return r;
  }
  if (q->local_job_id == "4") {
    // The data-return job follows the main job once that has ended.
    const auto& steps = opts_.scenario.statuses;
    bool ended = status == "Stopped" || now - js.submitted >= FinalStart(steps);
    sub.status = !ended ? "Waiting" : ResultReady(js, now) ? "Completed" : "Running";
    if (status == "Stopped" ||
        (ended && steps.back().status != "Completed" && steps.back().status != "Succeed")) {
      sub.status = "Cancelled";
    }
  } else if (q->local_job_id != "1") {
    return FailureReply("details", 200, "NotFound",
                        "job set " + js.id + " has no job " + q->local_job_id);
  }
  DetailsReply reply;
  reply.code = "OK";
  reply.data.name = js.name;
  reply.data.description = "simulated job set";
  reply.data.startTime = js.submitted_at.text;
  if (js.stopped || now - js.submitted >= FinalStart(opts_.scenario.statuses)) {
    // The job set has ended: its end is the stop or the start of the last status.
    auto end_at = js.stopped ? *js.stopped : js.submitted + FinalStart(opts_.scenario.statuses);
    auto wall = std::chrono::system_clock::now() -
                std::chrono::duration_cast<std::chrono::system_clock::duration>(now - end_at);
    reply.data.endTime = RFC3339(wall);
  }
  reply.data.strategy = 1;
  reply.data.synergyStatus = 0;
  if (cluster) reply.data.clusterInfos.push_back(*cluster);
  reply.data.taskTypeDict = js.type;
  reply.data.adapterTypeDict = "sim";
  if (now - js.submitted >= Seconds(opts_.scenario.empty_subtasks_seconds)) {
    reply.data.subTaskInfos.push_back(sub);
  }
  SimReply r = JsonReply(reply);
  r.note = reply.data.subTaskInfos.empty() ? "no sub-task yet" : "status " + sub.status;
  return r;
}

SimReply Platform::Logs(const SimRequest& req, int64_t user_id) {
  auto q = QueryOf(req);
  if (!q) return FailureReply("logs", 400, Json(), "jobSetID and localJobID are required");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = job_sets_.find(q->job_set_id);
  if (it == job_sets_.end() || it->second->user_id != user_id) {
    return FailureReply("logs", 200, "NotFound", "no job set \"" + q->job_set_id + "\"");
  }
  if (q->local_job_id != "1") {
    return FailureReply("logs", 200, "NotFound", "job " + q->local_job_id + " keeps no log");
  }
  LogReply reply;
  reply.code = "OK";
  reply.data = LogOf(*it->second, clock_->Now());
  SimReply r = JsonReply(reply);
  r.note = fmt::format("{} bytes", reply.data.size());
  return r;
}

Result<int64_t> Platform::MakeResultPackage(const std::string& job_set_id) {
  std::lock_guard<std::mutex> build(archive_mu_);
  std::shared_ptr<JobSet> js;
  std::shared_ptr<Package> code, dataset, model;
  std::string log;
  int64_t package_id = 0, first_object = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    js = job_sets_.at(job_set_id);
    if (js->result_package != 0) return js->result_package;
    auto pkg_of = [&](int64_t binding) -> std::shared_ptr<Package> {
      auto b = bindings_.find(binding);
      if (b == bindings_.end()) return nullptr;
      auto p = packages_.find(b->second->package_id);
      return p == packages_.end() ? nullptr : p->second;
    };
    code = pkg_of(js->code_binding);
    dataset = pkg_of(js->dataset_binding);
    model = pkg_of(js->model_binding);
    log = LogOf(*js, clock_->Now());
    package_id = next_package_++;
    first_object = next_object_;
    next_object_ += 3;
  }
  std::string summary;
  summary += "orvalo-sim result\n";
  summary += fmt::format("job set: {}\njob name: {}\ntask type: {}\n", js->id, js->name, js->type);
  summary += fmt::format("cluster: {}\nimage: {}\nstart command: {}\n", js->cluster_id,
                         js->image_id, js->start_command);
  summary += "run arguments:\n";
  for (const auto& [k, v] : js->envs) summary += fmt::format("  {}={}\n", k, v);
  summary += "resources:\n";
  for (const auto& r : js->resources) {
    summary += fmt::format("  type={} name={} availableValue={} number={}\n", r.type, r.name,
                           r.availableValue, r.number);
  }
  auto describe = [&](const char* what, int64_t binding, const std::shared_ptr<Package>& p) {
    if (!p) {
      summary += fmt::format("{}: none\n", what);
      return;
    }
    summary += fmt::format("{}: binding {}, package {} \"{}\", {} files, listing sha256:{}\n", what,
                           binding, p->info.packageID, p->info.name, p->objects.size(),
                           ListingChecksum(p->objects));
    summary += ObjectListing(p->objects);
  };
  describe("code", js->code_binding, code);
  describe("dataset", js->dataset_binding, dataset);
  describe("model", js->model_binding, model);

  Json args = Json::object();
  args["envs"] = js->envs;
  args["params"] = js->params;
  args["startCommand"] = js->start_command;
  args["imageID"] = js->image_id;

  const std::vector<std::pair<std::string, std::string>> files = {
      {"result/summary.txt", summary},
      {"result/args.json", args.dump(2) + "\n"},
      {"result/train.log", log},
  };
  const fs::path dir = opts_.state_dir / "packages" / std::to_string(package_id);
  auto pkg = std::make_shared<Package>();
  const DateTime now = DateTimeNow();
  pkg->info = PackageInfo{package_id, "result-" + js->id, buckets_.result, now, "Normal"};
  pkg->user_id = js->user_id;
  pkg->kind = "result";
  pkg->dir = dir;
  for (size_t i = 0; i < files.size(); i++) {
    fs::path dest = dir / "files" / files[i].first;
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    Status st = WriteFile(dest, files[i].second);
    if (!st) return Fail(st.error());
    StoredObject o;
    o.objectID = first_object + static_cast<int64_t>(i);
    o.packageID = package_id;
    o.path = files[i].first;
    o.size = static_cast<int64_t>(files[i].second.size());
    o.fileHash = Sha256Hex(files[i].second);
    o.redundancy.type = "none";
    o.createTime = now;
    o.updateTime = now;
    pkg->objects.push_back(std::move(o));
  }
  UploadData data{pkg->info, pkg->objects, {}};
  Persist(dir / "package.json", ToJson(data));
  std::lock_guard<std::mutex> lock(mu_);
  packages_[package_id] = pkg;
  js->result_package = package_id;
  return package_id;
}

SimReply Platform::Results(const SimRequest& req, int64_t user_id) {
  auto j = ParseBody(req);
  if (!j) return FailureReply("results", 400, Json(), j.error().text());
  auto body = DecodeStrict<ResultsRequest>(*j);
  if (!body) return FailureReply("results", 400, Json(), body.error().text());
  bool ready = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = job_sets_.find(body->jobSetID);
    if (it != job_sets_.end() && it->second->user_id == user_id && body->localJobID == "1") {
      ready = ResultReady(*it->second, clock_->Now());
    }
  }
  if (!ready) {
    SimReply r = FailureReply("results", 200, "NotFound", kRecordNotFound);
    r.note = "no result yet";
    return r;
  }
  auto package_id = MakeResultPackage(body->jobSetID);
  if (!package_id) {
    return FailureReply("results", 500, Json(), package_id.error().text());
  }
  std::lock_guard<std::mutex> lock(mu_);
  const JobSet& js = *job_sets_.at(body->jobSetID);
  const Package& result = *packages_.at(*package_id);
  auto storages = [&](const std::string& cluster) {
    return std::vector<ClusterStorage>{ClusterStorage{
        cluster, opts_.scenario.storages.empty() ? 0 : opts_.scenario.storages[0], ""}};
  };
  auto distribute = [&](int64_t binding) -> std::optional<DataDistribute> {
    auto b = bindings_.find(binding);
    if (b == bindings_.end()) return std::nullopt;
    return DataDistribute{b->second->name, b->second->package_id, storages(js.cluster_id)};
  };
  ResultsReply reply;
  reply.code = "OK";
  QtxJob& q = reply.data.qtxJobData;
  q.taskID = js.id + "-1";
  q.status = opts_.scenario.result_status;
  q.jobSubmitInfo.type = js.type;
  q.jobSubmitInfo.info.name = js.name;
  q.jobSubmitInfo.info.description = "simulated job set";
  q.jobSubmitInfo.info.jobResources = js.job_resources;
  DataDistributes& dd = q.jobSubmitInfo.info.dataDistributes;
  if (auto d = distribute(js.dataset_binding)) dd.dataset.push_back(*d);
  if (auto d = distribute(js.model_binding)) dd.model.push_back(*d);
  if (auto d = distribute(js.code_binding)) {
    dd.code.push_back(
        CodeDistribute{d->dataName, d->packageID, "/sim/work/" + js.id + "/output", d->clusters});
  }
  dd.image.push_back(
      DataDistribute{fmt::format("image-{}", js.image_id), 0, storages(js.cluster_id)});
  q.resultFiles.push_back(ResultFileSet{js.cluster_id, result.objects});
  SimReply r = JsonReply(reply);
  r.note = fmt::format("result package {}", result.info.packageID);
  return r;
}

SimReply Platform::Infer(const SimRequest& req) {
  std::string id = req.path.substr(std::string_view(kInferPrefix).size());
  std::lock_guard<std::mutex> lock(mu_);
  auto it = job_sets_.find(id);
  if (it == job_sets_.end() || !it->second->inference) {
    return FailureReply("infer", 404, Json(), "no inference instance " + id);
  }
  std::string status = StatusOf(*it->second, clock_->Now());
  if (status != "Running") {
    return FailureReply("infer", 503, Json(), "inference instance " + id + " is " + status);
  }
  Json out = Json::object();
  out["jobSetID"] = id;
  out["status"] = status;
  out["prediction"] = "simulated";
  out["inputBytes"] = req.body->size();
  SimReply r;
  r.body = out.dump();
  return r;
}

}  // namespace orvalo::sim
