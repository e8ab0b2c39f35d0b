/*
 * Builds the JSON envelope for success and failure; the error builders share one function, so a
 * failure's data is null.
 */
#include "handler/response.h"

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

HTTPReply FaultReply() {
  // Its own key order ("data" before "message"), unlike the envelope.
  Json body = Json::object();
  body["code"] = 500;
  body["data"] = nullptr;
  body["message"] = "服务器内部错误，请稍后重试";
  // Here the HTTP status is 500 as well, not only the code in the body.
  return HTTPReply{500, kJSONContentType, body.dump()};
}

}  // namespace orvalo
