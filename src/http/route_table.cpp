/*
 * Keeps routes and guards in two vectors and searches both from front to back. Add checks a route
 * and works out its matching form once, Match returns the first route that fits a request, and
 * Guarded goes by a route's registered pattern, not by the request's path. The pointers from Match
 * and At lead into the vector, so a later Add may invalidate them.
 */
#include "http/route_table.h"

#include <strings.h>

#include <stdexcept>

namespace orvalo::serving {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void RouteTable::Add(std::string method, std::string path, RouteHandler handler, RouteKind kind,
                     StaticLookup files) {
  if (method != "GET" && method != "HEAD" && method != "POST") {
    throw std::invalid_argument("HTTPServer::Handle: unsupported method " + method);
  }
  Route route;
  if (kind == RouteKind::kStatic) {
    if (!path.ends_with("/*") || method == "POST") {
      throw std::invalid_argument("HTTPServer::HandleStatic: a GET or HEAD route ending in /*");
    }
    route.files = std::make_shared<StaticLookup>(std::move(files));
  }
  route.method = std::move(method);
  route.pattern = path;
  route.catchAll = path.size() >= 2 && path.ends_with("/*");
  // Read from route.method because method has been moved from.
  route.takesBody = route.method == "POST";
  route.path = route.catchAll ? path.substr(0, path.size() - 1) : path;
  route.kind = kind;
  route.handler = std::make_shared<RouteHandler>(std::move(handler));
  routes_.push_back(std::move(route));
}

void RouteTable::Guard(std::string prefix, RouteGuard guard) {
  guards_.emplace_back(std::move(prefix), std::move(guard));
}

const Route* RouteTable::Match(std::string_view method, std::string_view path,
                               std::string_view* param) const {
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    if (route.catchAll) {
      // With "/files/" stored, "/files/a.css" gives the param "a.css", a view into path; "/files/"
      // itself gives an empty one.
      if (path.size() >= route.path.size() &&
          EqualFold(path.substr(0, route.path.size()), route.path)) {
        *param = path.substr(route.path.size());
        return &route;
      }
      continue;
    }
    std::string_view p = path;
    // A slash is dropped only if the lengths then agree: "/list/" fits "/list", "/list//" does
    // not.
    if (p.size() == route.path.size() + 1 && p.back() == '/') p.remove_suffix(1);
    if (EqualFold(p, route.path)) return &route;
  }
  return nullptr;
}

std::optional<HTTPReply> RouteTable::Guarded(const std::string& pattern,
                                             const HTTPRequest& r) const {
  for (const auto& [prefix, guard] : guards_) {
    // The slash test lets the prefix "/api" cover "/api/users" but not "/apiary".
    bool below = pattern.size() > prefix.size() && pattern.starts_with(prefix) &&
                 pattern[prefix.size()] == '/';
    if (pattern != prefix && !below) continue;
    if (std::optional<HTTPReply> refused = guard(r)) return refused;
  }
  return std::nullopt;
}

int RouteTable::IndexOf(const Route* route) const {
  // The route must belong to this table, as the index is a pointer difference.
  return route == nullptr ? -1 : static_cast<int>(route - routes_.data());
}

const Route* RouteTable::At(int index) const {
  return index >= 0 && static_cast<size_t>(index) < routes_.size() ? &routes_[index] : nullptr;
}

std::vector<std::pair<std::string, std::string>> RouteTable::List() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Route& r : routes_) out.emplace_back(r.method, r.pattern);
  return out;
}

}  // namespace orvalo::serving
