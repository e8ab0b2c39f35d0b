// What the HTTP server sends back: the reply record (HTTPReply), the builders of the reply
// envelope ({code, message, data}) and the JSON replies made from records.
//
// The three builders are the only way the handlers and the server make an envelope. Every
// handler reply, success or failure, has HTTP status 200 and a JSON body; the outcome is
// in "code". The server's own refusals (400, 413, 503) use the same envelope with their
// HTTP status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/api.h"
#include "models/record.h"

namespace orvalo {

// Code 200, message "success", the data given.
Response SuccessResponse(Json data);
// The code and message given, data null.
Response ErrorResponse(int64_t code, std::string message);
// Code 500, the message given, data null.
Response InternalServerErrorResponse(std::string message);

inline constexpr const char* kJSONContentType = "application/json; charset=utf-8";

// What a handler answers: HTTP status, content type, body and any further headers; for a
// JSON envelope also its "code", which tells the outcome when the HTTP status is 200 for
// every reply (counted in the server's metrics).
struct HTTPReply {
  int status = 200;
  std::string contentType = kJSONContentType;
  std::string body;
  std::optional<int64_t> envelopeCode{};
  // Extra response headers (name, value), e.g. "Location" of a redirect or "Retry-After".
  std::vector<std::pair<std::string, std::string>> headers{};
};

// The integer "code" member of a JSON object, if it has one.
std::optional<int64_t> EnvelopeCode(const Json& body);

// A record (or envelope) as a JSON reply with HTTP status 200.
template <class T>
HTTPReply JSONReply(const T& record) {
  Json j = ToJson(record);
  HTTPReply reply{200, kJSONContentType, j.dump(-1, ' ', false, Json::error_handler_t::replace)};
  reply.envelopeCode = EnvelopeCode(j);
  return reply;
}

// A refusal outside the envelope's key order: HTTP status `status` and exactly
// {"code":<status>,"data":null,"message":<message>}.
HTTPReply RefusalReply(int status, const std::string& message);

// The reply to a request whose handler faulted: HTTP status 500 and exactly
// {"code":500,"data":null,"message":"服务器内部错误，请稍后重试"}.
HTTPReply FaultReply();

}  // namespace orvalo
