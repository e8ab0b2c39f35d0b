// The simulated platform's construction, routing, failure envelopes and token check, and the
// helpers its exchange families share.
#include "platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>

#include "base/output.h"
#include "platform_state.h"
#include "shape.h"

namespace orvalo::sim {

namespace fs = std::filesystem;
using namespace platform_internal;

namespace {

// These fixed paths are matched exactly, in ExchangeOf to pick the exchange and again in Handle's
// kKnown table. A route added to the first but not the second still works, but a wrong method on
// it is then answered 404 instead of 405.
constexpr const char* kClustersPath = "/qtx/v1/adapter/cluster/getClusterBaseInfo";
constexpr const char* kPresignPath = "/wuq/v2/storage/presign";
constexpr const char* kLogsPath = "/wuq/v2/jobs/logs";
constexpr const char* kBindPath = "/apis/wuq/v2/app/submit";
constexpr const char* kSubmitPath = "/wuq/v2/jobs/submit";
constexpr const char* kDetailsPath = "/wuq/v2/jobs/details";
constexpr const char* kResultsPath = "/wuq/v2/jobs/results";

// The default text code of a failure when the caller gave none. HTTP 200 is listed because a
// service can refuse inside a successful HTTP reply, where the envelope's code is the only sign of
// failure.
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

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Finds the highest number used as an entry name in dir, so that Init can go on counting from
// there. The suffix is cut off first: with ".json", "5007.json" counts as 5007 and "notes.json" is
// passed over. A directory that cannot be read, or holds no such name, gives 0.
int64_t MaxNumericName(const fs::path& dir, std::string_view suffix) {
  int64_t best = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (!suffix.empty()) {
      if (n.size() <= suffix.size() || n.substr(n.size() - suffix.size()) != suffix) continue;
      n.resize(n.size() - suffix.size());
    }
    // At most 15 digits are accepted, so std::stoll cannot overflow and throw on a stray file with
    // a very long numeric name.
    if (n.empty() || n.size() > 15 ||
        !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    best = std::max<int64_t>(best, std::stoll(n));
  }
  return best;
}

}  // namespace

namespace platform_internal {

// Goes through a floating-point duration so that fractions of a second survive; what is finer than
// Duration's tick is cut off.
Duration Seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// Returns exactly n lowercase hex digits. The random device is shared by all callers, hence the
// lock around its use.
std::string RandomHex(size_t n) {
  static std::mutex mu;
  static std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::lock_guard<std::mutex> lock(mu);
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    unsigned v = rd();
    // Each draw yields up to eight digits, four bits at a time from the low end. For n = 20 that
    // takes three draws, the last giving only four digits.
    for (int i = 0; i < 8 && out.size() < n; i++, v >>= 4) out.push_back(kHex[v & 0xf]);
  }
  return out;
}

// Requires req.body to be set. Only the JSON syntax is checked here; the shape of the body is left
// to the exchange that decodes it.
Result<Json> ParseBody(const SimRequest& req) {
  auto j = ParseJsonText(*req.body);
  if (!j) return Fail("body is not valid JSON: " + j.error().text());
  return j;
}

// Kept in one place so that the presign and upload refusals in NameTakenReply word the same
// conflict identically.
std::string PackageExistsMessage(int64_t bucket_id, const std::string& name) {
  return fmt::format("bucket {} already holds a package named {}", bucket_id, name);
}

// Replaces whatever the file held. The write is not atomic: a failure midway can leave a shortened
// file behind.
Status WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return Fail("cannot create " + p.string());
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing before the check flushes the buffer, so an error that shows only then, such as a full
  // disk, is reported too.
  out.close();
  if (!out) return Fail("cannot write " + p.string());
  return Ok();
}

}  // namespace platform_internal

// Compares with the last character kept, not the last one read, so "a///b" becomes "a/b". Nothing
// else changes: "." and ".." elements and a trailing "/" stay.
std::string NormalizePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

// Decodes in a single pass, so decoded text is not decoded again: "%2541" gives "%41", not "A".
// The result may hold any byte, "/" and NUL included.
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
    // Both digits must lie within the text: in "ab%4" the escape starts at 2, and 2 + 2 reaches
    // the size 4, so it is refused with position 2.
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) {
      return Fail("bad escape at position " + std::to_string(i));
    }
    // For "%2F" this is 2 * 16 + 15 = 47, the "/" character.
    out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
    i += 2;
  }
  return out;
}

// Judges the text as it stands and decodes nothing, so "%2e%2e" passes as an ordinary name;
// escapes have to be decoded before the call. Only whole elements are compared, so "..a" is
// accepted.
bool SafeRelativePath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // The bound is inclusive so that a trailing "/" is caught: for "a/" the second round starts at
  // 2, the size, and finds an empty element.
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

// The constructor cannot report an error, so the steps that can fail run in Init, and a caller
// gets a platform only after they succeeded. The constructor is private, which rules out
// std::make_unique here.
Result<std::unique_ptr<Platform>> Platform::New(PlatformOptions opts) {
  std::unique_ptr<Platform> p(new Platform(std::move(opts)));
  Status st = p->Init();
  if (!st) return Fail(st.error());
  return p;
}

// Runs before anyone else can hold the platform, so it sets the counters without taking mu_.
// Directories that already exist are no error.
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
  // If 5007.json is the highest file left, the next binding gets 5008; with an empty directory the
  // initial 5001 stands.
  next_binding_ =
      std::max(next_binding_, MaxNumericName(opts_.state_dir / "bindings", ".json") + 1);
  next_job_set_ = std::max(next_job_set_, MaxNumericName(opts_.state_dir / "jobsets", ".json") + 1);
  return Ok();
}

// A failed write is only logged: the caller's request goes on and the state in memory stays valid
// for this run. Invalid UTF-8 is replaced while dumping, since the default handling would throw.
void Platform::Persist(const fs::path& file, const Json& j) const {
  Status st = WriteFile(file, j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  if (!st) LogLine("orvalo-sim: keeping state: " + st.error().text());
}

// ---------------------------------------------------------------- routing and envelopes

std::string Platform::ExchangeOf(const SimRequest& req) const {
  // Path and method must both match. A known path with the wrong method falls through to the empty
  // text, which Handle turns into 405.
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
    // Submitting and stopping share one path, so the body has to be looked at. Only the first job
    // decides, and a body that does not parse or has another shape counts as "submit".
    auto j = ParseJsonText(*req.body);
    if (j && j->is_object()) {
      auto set = j->find("jobSetInfo");
      if (set != j->end() && set->is_object()) {
        auto jobs = set->find("jobs");
        // The default is a Json value rather than a text, so a "type" that is not a string simply
        // compares unequal instead of throwing.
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
  // For envelopes with a numeric code. A text such as "PackageExists" makes std::stoll throw, and
  // the HTTP status takes over, except that 200 becomes 500 so that a failure does not carry a
  // success code.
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
  // The exchange picks the envelope; names not listed, the empty one included, get the text
  // envelope.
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
    // Starts with the signature of a zip entry, so the body looks like an archive until it is
    // unpacked.
    r.body = std::string("PK\x03\x04", 4) + "this is not an archive";
  } else {
    r.body = R"({"code": "OK", "message": "", "data": {"trunc)";
  }
  return r;
}

SimReply Platform::NameTakenReply(const std::string& exchange, const SimRequest& req) {
  // Runs the real handler, side effects included. It must be called without mu_ held, because
  // Handle locks it again.
  auto answer_normally = [&] {
    SimReply r = Handle(exchange, req);
    r.note = "no name to refuse, answered normally" + (r.note.empty() ? "" : "; " + r.note);
    return r;
  };
  if (exchange == "upload") {
    // The address stands for the package's bucket and name; like any upload, this one uses
    // it up.
    std::shared_ptr<Ticket> ticket;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = tickets_.find(req.path.substr(std::string_view(kUploadPrefix).size()));
      // An unknown, expired or download address is left in place for the normal handler to judge.
      if (it != tickets_.end() && it->second->upload && it->second->expires > clock_->Now()) {
        ticket = it->second;
        tickets_.erase(it);
      }
    }
    if (!ticket) return answer_normally();
    return FailureReply(exchange, 200, kPackageExists,
                        PackageExistsMessage(ticket->params.bucketID, ticket->params.name));
  }
  auto j = ParseJsonText(*req.body);
  if (!j) return answer_normally();
  if (exchange == "presign") {
    auto body = DecodeStrict<PresignRequest>(*j);
    if (!body || body->info.type != "createUpload" || body->info.params.name.empty()) {
      return answer_normally();
    }
    const PresignParams& p = body->info.params;
    return FailureReply(exchange, 200, kPackageExists, PackageExistsMessage(p.bucketID, p.name));
  }
  if (exchange == "bind") {
    auto body = DecodeStrict<BindRequest>(*j);
    if (!body || body->appSetInfo.apps.size() != 1 || body->appSetInfo.apps[0].name.empty()) {
      return answer_normally();
    }
    // The binding envelope: bindingID 0 and the error inside the message.
    return FailureReply(exchange, 200, kNameExists,
                        "application name " + body->appSetInfo.apps[0].name + " is already taken");
  }
  if (exchange == "submit") {
    // A job set carries no name of its own; it goes by its main (first) job's name.
    auto body = DecodeStrict<SubmitRequest>(*j);
    if (!body || body->jobSetInfo.jobs.empty() || body->jobSetInfo.jobs[0].name.empty()) {
      return answer_normally();
    }
    return FailureReply(exchange, 200, kNameExists,
                        "job set name " + body->jobSetInfo.jobs[0].name + " is already taken");
  }
  return answer_normally();
}

std::optional<SimReply> Platform::CheckToken(const std::string& exchange, const SimRequest& req,
                                             int64_t* user_id) {
  const std::string& auth = req.authorization;
  // "Bearer " is 7 characters long, so a size of 7 means the token is empty.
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
  // A lifetime of zero or less means tokens do not expire. With 60 seconds, a token is refused
  // from exactly 60 seconds after its issue. It stays in the map, so later requests still read as
  // expired rather than unknown.
  if (ttl > 0 && clock_->Now() - it->second.issued >= Seconds(ttl)) {
    SimReply r = FailureReply(exchange, 401, Json(), "token expired");
    r.note = "expired token #" + std::to_string(it->second.number);
    return r;
  }
  *user_id = it->second.user_id;
  return std::nullopt;
}

SimReply Platform::Handle(const std::string& exchange, const SimRequest& req) {
  if (exchange.empty()) {
    static const char* kKnown[] = {kConfigPath, kHealthPath, kClustersPath, kPresignPath, kLogsPath,
                                   kBindPath,   kSubmitPath, kDetailsPath,  kResultsPath};
    // Tells a wrong method from an unknown path: POST to the health path gives 405, a path that
    // matches nothing gives 404.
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
  // Configuration, health, inference and login are answered before the token check; login in
  // particular must be, as its caller has no token yet.
  if (exchange == "infer") return Infer(req);
  if (exchange == "login") return Login(req);
  int64_t uid = 0;
  // CheckToken has released mu_ by the time it returns, so the handlers below can lock it
  // themselves.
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

}  // namespace orvalo::sim
