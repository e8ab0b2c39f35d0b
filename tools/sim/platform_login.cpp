// Login (bearer tokens) and the cluster listing of the simulated platform.
#include <fmt/format.h>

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
  if (body->username != opts_.user || body->password != opts_.password) {
    SimReply r = FailureReply("login", 200, 401, "invalid user name or password");
    r.note = "wrong credentials for \"" + body->username + "\"";
    return r;
  }
  std::string token = RandomHex(48);
  int64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    number = static_cast<int64_t>(tokens_.size()) + 1;
    tokens_[token] = TokenInfo{kUserID, clock_->Now(), number};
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
  SimReply r = JsonReply(reply);
  r.note = "token #" + std::to_string(number);
  return r;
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

}  // namespace orvalo::sim
