// The HTTP server: a small pool of I/O threads (RESTinio, express router) and one thread of
// its own for each request's work.
//
// Every route goes through Handle(), the one place that
//   - moves the work off the I/O threads: the I/O thread only hands the request to a new
//     thread, so a request that blocks for hours, or many of them, never delays another
//     request such as /health;
//   - writes one access line per request on standard output (time, status, latency,
//     client address, method and path);
//   - recovers from faults: a handler that throws is logged as "[PANIC] ..." with the
//     request and the stack, and answered with status 500 and FaultReply(); the server
//     goes on serving.
// Unknown paths, and known paths with another method, get status 404 "404 page not found".
//
// Every answered request is also counted in Metrics() (route pattern, method, status,
// latency), before its reply is sent, so a client that has its reply sees it counted.
//
// Each request has its own context; it ends when the client's connection closes or when
// the request has been answered.
//
// Graceful stop: StopAccepting() closes the listening socket (new connections are refused,
// open ones are still served) and WaitIdle() waits until the running requests have been
// answered and their replies written.
//
// Thread-safety: Handle() is called before Start(); Start/Stop/Port from one owner thread;
// StopAccepting, WaitIdle, RunningRequests and Metrics from any thread while it runs.
// Route handlers run concurrently on their request threads. Stop() (and the destructor)
// waits for the request threads still running, so the route handlers and what they use
// must stay valid until then.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "handler/response.h"
#include "router/http_metrics.h"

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
};

using RouteHandler = std::function<HTTPReply(const HTTPRequest&)>;
// Decides before a route's handler runs: a reply ends the request there, none lets it go on.
using RouteGuard = std::function<std::optional<HTTPReply>(const HTTPRequest&)>;

struct HTTPServerOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 8080;  // 0: any free port (see Port())
  size_t ioThreads = 2;
  // Longest time a request may take from its arrival to its reply: a synchronous
  // submission uploads code and models for up to 48 hours.
  Duration requestTimeout = std::chrono::hours(49);
  // Bodies above this are refused by closing the connection; handlers refuse smaller
  // oversized bodies themselves with a proper reply.
  uint64_t maxBodyBytes = 64u << 20;
  // Runs one request's work at once on a thread of its own; throws (std::system_error)
  // when no thread can be made. Default: a WorkerPool (threads reused, never shared by two
  // requests at once).
  std::function<void(std::function<void()>)> startThread;
};

class HTTPServer {
 public:
  explicit HTTPServer(HTTPServerOptions options);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Registers a route for "GET" or "POST" (another method is a programming error:
  // std::invalid_argument); `path` is exact, or ends in "/*" for everything below a prefix
  // (the rest is HTTPRequest::param). Routes match in registration order.
  void Handle(std::string method, std::string path, RouteHandler handler);
  // The same for a handler that never blocks (no I/O, no lock held for long): it runs on
  // the I/O thread that read the request instead of a thread of its own.
  void HandleInline(std::string method, std::string path, RouteHandler handler);
  // Puts `guard` in front of every route whose path is `prefix` or lies below it
  // ("<prefix>/..."), those registered before and after alike. Called before Start().
  void Guard(std::string prefix, RouteGuard guard);

  // Binds and starts serving; the bind error (e.g. address in use) otherwise.
  [[nodiscard]] Status Start();
  // The bound port (after Start).
  uint16_t Port() const;
  // Blocks until the server stops.
  void Wait();
  // Stops accepting and serving, then waits for the request threads still running.
  void Stop();

  // Closes the listener and returns once new connections are refused; requests on
  // connections already open go on being served. No effect when not serving.
  void StopAccepting();
  // Waits until no request is being worked on and every reply has been written, at most
  // `limit`; whether that state was reached.
  [[nodiscard]] bool WaitIdle(Duration limit);
  // Requests being worked on or whose reply is still being written.
  int RunningRequests() const;

  // The counters of the requests answered so far.
  HTTPMetrics& Metrics();

 private:
  void Add(std::string method, std::string path, RouteHandler handler, bool inlined);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The access line of one request, e.g.
// [HTTP] 2024/06/10 - 12:00:00 | 200 |      1.2345ms |       127.0.0.1 | GET      "/health"
std::string AccessLine(std::chrono::system_clock::time_point when, int status, Duration latency,
                       std::string_view clientIP, std::string_view method,
                       std::string_view pathAndQuery);

}  // namespace orvalo
