/*
 * Builds the success and error envelopes, reads the code back out of a JSON body, and makes
 * refusals that are serialized at once.
 */
#include "http/reply.h"

namespace orvalo {

Response SuccessResponse(Json data) {
  return Response{.Code = 200, .Message = "success", .Data = std::move(data)};
}

Response ErrorResponse(int64_t code, std::string message) {
  return Response{.Code = code, .Message = std::move(message), .Data = nullptr};
}

Response InternalServerErrorResponse(std::string message) {
  return ErrorResponse(500, std::move(message));
}

std::optional<int64_t> EnvelopeCode(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("code");
  // A code that is a string or a fraction, such as "200" or 200.5, counts as absent.
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

HTTPReply RefusalReply(int status, const std::string& message) {
  // Its own key order ("data" before "message"), unlike the envelope.
  Json body = Json::object();
  body["code"] = status;
  body["data"] = nullptr;
  body["message"] = message;
  // The message must be valid UTF-8, since dump() with its default handler throws otherwise.
  return HTTPReply{status, kJSONContentType, body.dump(), status};
}

HTTPReply FaultReply() { return RefusalReply(500, "服务器内部错误，请稍后重试"); }

}  // namespace orvalo
