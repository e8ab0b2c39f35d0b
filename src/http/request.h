// What a route of the HTTP server sees of a request, and the kinds of function a route is
// registered with (http_server.h).
//
// The views of an HTTPRequest point into the server's request object: they stay valid while
// the route's handler or guard runs, not after it returns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "http/reply.h"

namespace orvalo {

struct HTTPRequest {
  std::string_view method;
  std::string_view path;   // without the query
  std::string_view query;  // without '?'
  std::string_view body;
  std::string clientIP;
  std::string param;  // the catch-all part of a "/prefix/*" route
  ContextPtr ctx;
  std::string authorization;  // the "Authorization" header, empty when absent
  std::optional<std::string> idempotencyKey{};  // the "Idempotency-Key" header, as sent
};

using RouteHandler = std::function<HTTPReply(const HTTPRequest&)>;
// A file whose bytes live as long as the program (compiled in), sent without a copy.
struct StaticFile {
  std::string_view contentType;
  std::string_view data;
};
// Finds the file for the rest of a catch-all path; nothing: 404. Must not block.
using StaticLookup = std::function<std::optional<StaticFile>(std::string_view name)>;
// Decides before a route's handler runs: a reply ends the request there, none lets it go on.
using RouteGuard = std::function<std::optional<HTTPReply>(const HTTPRequest&)>;

}  // namespace orvalo
