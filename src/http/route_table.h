// The routes of the HTTP server and the guards in front of them, and how a request's method
// and path find their route.
//
// Routes are matched in registration order; a path matches without regard to letter case,
// an exact route's path also with one trailing "/", and a catch-all route ("/prefix/*")
// every path below its prefix. A guard covers the routes whose pattern is its prefix or
// lies below it ("<prefix>/..."), registered before or after it.
//
// Thread-safety: Add and Guard are called before the server starts; the rest is read-only
// afterwards and may be called from any thread at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/reply.h"
#include "http/request.h"

namespace orvalo::serving {

// Where a route's handler runs.
enum class RouteKind {
  kThread,   // on a request thread of its own
  kInline,   // on the I/O thread that read the request (it never blocks)
  kLimited,  // on a request thread, counted against the limit of long synchronous work
  kStatic,   // static files, looked up and sent from the I/O thread
};

struct Route {
  std::string method;
  std::string path;     // exact path, or the prefix of a catch-all route (ending in "/")
  std::string pattern;  // as registered, for the metrics
  bool catchAll = false;
  bool takesBody = false;  // its handler reads the body (POST)
  RouteKind kind = RouteKind::kThread;
  std::shared_ptr<RouteHandler> handler;
  std::shared_ptr<StaticLookup> files;  // of a kStatic route
};

class RouteTable {
 public:
  // Adds a route for "GET", "HEAD" or "POST"; another method, or a kStatic route that is
  // not a GET or HEAD route ending in "/*", is a programming error (std::invalid_argument).
  void Add(std::string method, std::string path, RouteHandler handler, RouteKind kind,
           StaticLookup files = nullptr);
  void Guard(std::string prefix, RouteGuard guard);

  // The route for a request's method and path, or null; `param` gets the rest of the path
  // below a catch-all route's prefix.
  const Route* Match(std::string_view method, std::string_view path, std::string_view* param) const;
  // The reply of the first guard over the route `pattern` that refuses the request, if any.
  std::optional<HTTPReply> Guarded(const std::string& pattern, const HTTPRequest& r) const;
  bool HasGuards() const { return !guards_.empty(); }

  // A route's place in the table (-1 for null), and the route at a place (null when none).
  int IndexOf(const Route* route) const;
  const Route* At(int index) const;
  // Method and pattern of every route, in registration order.
  std::vector<std::pair<std::string, std::string>> List() const;

 private:
  std::vector<Route> routes_;
  std::vector<std::pair<std::string, RouteGuard>> guards_;
};

}  // namespace orvalo::serving
