#include "handler/idempotency_key.h"

#include <nlohmann/json.hpp>

#include "base/sha256.h"

namespace orvalo {

std::string IdempotencyKeyProblem(std::string_view key) {
  if (key.empty() || key.size() > kMaxIdempotencyKey) {
    return "Idempotency-Key: must be 1 to 255 visible ASCII characters";
  }
  for (char c : key) {
    if (c < '!' || c > '~') return "Idempotency-Key: must be 1 to 255 visible ASCII characters";
  }
  return "";
}

std::string RequestDigest(std::string_view body) {
  // nlohmann::json keeps object members in a sorted map: its compact dump is canonical.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Sha256Hex(body);
  return Sha256Hex(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string KeyInLines(std::string_view key) { return "key-sha256:" + Sha256Hex(key).substr(0, 12); }

HTTPReply KeyRefusal(int status, const std::string& message) {
  return HTTPReply{status, kJSONContentType, ToJsonText(ErrorResponse(status, message)), status};
}

HTTPReply Replayed(HTTPReply reply) {
  reply.headers.emplace_back(kIdempotentReplayedHeader, "true");
  return reply;
}

}  // namespace orvalo
