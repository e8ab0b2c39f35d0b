// Login (bearer tokens) and the cluster listing of the simulated platform.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform_state.h"
#include "shape.h"

namespace orvalo::sim {

namespace fs = std::filesystem;
using namespace platform_internal;

SimReply Platform::Login(const SimRequest& req) {
  auto j = ParseBody(req);
  if (!j) return FailureReply("login", 400, Json(), j.error().text());
  auto body = DecodeStrict<LoginRequest>(*j);
  if (!body) return FailureReply("login", 400, Json(), body.error().text());
  // Both values must match exactly. A mismatch passes 200 and 401 to FailureReply, while a body
  // that fails to parse or decode passes 400 and a null Json.
  if (body->username != opts_.user || body->password != opts_.password) {
    SimReply r = FailureReply("login", 200, 401, "invalid user name or password");
    r.note = "wrong credentials for \"" + body->username + "\"";
    return r;
  }
  // With a refused fault in the scenario the platform keeps one token per account: a login
  // gives back the newest token still good rather than a new one.
  const auto& faults = opts_.scenario.faults;
  const bool oneToken = std::any_of(faults.begin(), faults.end(),
                                    [](const FaultSpec& f) { return f.kind == "refused"; });
  const double ttlSeconds = opts_.scenario.token_ttl_seconds;
  std::string token;
  int64_t number = 0;
  bool kept = false;
  {
    // One lock spans the search and the insert, so two simultaneous logins in one-token mode
    // cannot both miss and each add a token.
    std::lock_guard<std::mutex> lock(mu_);
    if (oneToken) {
      for (const auto& [held, info] : tokens_) {
        // A ttl of zero or less never ages a token out. The comparison is strict: with a ttl of
        // 60, a token exactly 60 seconds old is not reused.
        const bool good = ttlSeconds <= 0 || clock_->Now() - info.issued < Seconds(ttlSeconds);
        if (info.user_id == kUserID && good && info.number > number) {
          token = held;
          number = info.number;
        }
      }
      kept = !token.empty();
    }
    if (!kept) {
      token = RandomHex(48);
      // Taken before the insert below: with two tokens held, the new one is number 3. Numbers
      // start at 1, so they beat the 0 the search starts from.
      number = static_cast<int64_t>(tokens_.size()) + 1;
      tokens_[token] = TokenInfo{kUserID, clock_->Now(), number};
    }
  }
  // Rounded up, so a ttl of 0.5 is reported as 1 and not as 0.
  int64_t ttl = static_cast<int64_t>(std::ceil(ttlSeconds));
  LoginReply reply;
  reply.code = 200;
  reply.message = "success";
  reply.data.tokenHead = "Bearer";
  reply.data.expiresIn = ttl;
  reply.data.wuqUserInfo = StorageUserReply{"OK", "", StorageUser{kUserID, buckets_}};
  reply.data.tokenTimeout = ttl;
  reply.data.token = token;
  SimReply r = JsonReply(reply);
  r.note = "token #" + std::to_string(number) + (kept ? " (kept)" : "");
  return r;
}

SimReply Platform::Clusters(const SimRequest& req) {
  // Gives 0 for a key that is missing, empty, longer than six characters or not all digits, so
  // "-1" fails the check below. The length limit also keeps stoll within range.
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
  // Page 3 of size 2 starts at index 4, so five clusters give one entry. A page past the end gives
  // an empty list and still succeeds.
  uint64_t first = static_cast<uint64_t>(page - 1) * static_cast<uint64_t>(size);
  for (uint64_t i = first; i < all.size() && i < first + static_cast<uint64_t>(size); i++) {
    reply.data.list.push_back(all[i]);
  }
  return JsonReply(reply);
}

// The pointer leads into the scenario's own list and is valid only while that list is unchanged.
// Null means that no id matched.
const ClusterEntry* Platform::FindCluster(const std::string& id) const {
  for (const auto& c : opts_.scenario.clusters) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

}  // namespace orvalo::sim
