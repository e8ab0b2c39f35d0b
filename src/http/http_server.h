// The HTTP server: one event loop per I/O thread (RESTinio, each loop its own acceptor on
// the shared port), a route table matched without regular expressions, and a reused
// thread for each request's work.
//
// Its pieces, each in its own file of this folder:
//   http_server.*       registration, start and stop: the loops and their RESTinio servers
//   dispatch.*          what happens to a request once read: route, guards, worker hand-off,
//                       limits, fault recovery (recovery.*), metrics and the access line
//   route_table.*       the routes and guards, and how a path finds its route
//   access_log.*        the access line and the thread that writes the lines
//   http_connection.*   the connections as RESTinio runs them, with what it does not do
//                       itself: head judged before the body, deadlines, cap, body budget;
//                       parser_override.* puts its callbacks into RESTinio's parser
//   connection_watch.*, body_budget.*, serve_limits.*, http_metrics.*, shutdown.*
//
// Every route goes through Handle(), the one place that
//   - moves the work off the I/O threads: the I/O thread only hands the request to a
//     worker thread, so a request that blocks for hours, or many of them, never delays
//     another request such as /health;
//   - writes one access line per request on standard output (time, status, latency,
//     client address, method and path); the lines are handed to a writer thread and
//     written in batches, so serving a request costs no write of its own; control
//     characters in a line are escaped (base/escape.h), so a request target cannot end
//     its line or reach the terminal;
//   - recovers from faults: a handler that throws is logged as "[PANIC] ..." with the
//     request and the stack, and answered with status 500 and FaultReply(); the server
//     goes on serving.
// Unknown paths, and known paths with another method, get status 404 "404 page not found".
// A HEAD route's reply has the headers (Content-Length included) of its body, not the body.
//
// Each request is judged when its head has arrived, before any byte of its body is read:
//   - a header field name holding a blank: 400 with the envelope, connection closed;
//   - the guards of its route (Guard) run then: a refusal is answered without reading the
//     body, and the connection is closed after it when a body was announced;
//   - a body that no handler reads (unknown path, or a route that is not POST) is read and
//     dropped, never held.
// The head itself may have 64 KiB and 128 fields at most; a larger one closes the
// connection without a reply.
//
// Limits that keep the process alive under load:
//   - at most `maxConnections` open connections; further ones wait in the listen queue
//     and are accepted as soon as others close; at the cap the connection idle the
//     longest is closed, so that a new one is taken;
//   - the deadlines of every connection (headerTimeout, bodyTimeout, idleTimeout): a
//     connection over one is closed, without a reply; a request being served is never cut;
//   - a body larger than `maxBodyBytes` is never held: with a Content-Length above the
//     limit the body is read and dropped and the reply is 413 with the envelope (the
//     connection is closed after it); a chunked body is cut off, with the connection,
//     when it passes the limit;
//   - the bodies held at once, over all connections, stay within `bodyBudget` bytes: a
//     body of announced length is charged whole before it is read, and when it does not
//     fit the reply is 503 with the envelope and "Retry-After", without reading it (the
//     connection is closed after it); a chunked body is charged as its buffer grows and
//     cut off, with the connection, when the budget runs out. A body's charge goes back
//     when its request is done (answered, failed, or its connection gone);
//   - at most `syncLimit` requests of routes registered with HandleLimited() run at once;
//     past it the reply is 503 with the envelope and "Retry-After";
//   - at most `maxRequestThreads` requests run on request threads at once; past it the
//     reply is 503 with the envelope and "Retry-After" too (inline routes, such as the
//     liveness probe, need no thread and are always answered).
//
// Every answered request is also counted in Metrics() (route pattern, method, status,
// latency), before its reply is sent, so a client that has its reply sees it counted.
//
// Each request has its own context; it ends when the client's connection closes or when
// the request has been answered. (Inline routes get the background context.)
//
// Graceful stop: StopAccepting() closes the listening sockets (new connections are
// refused, open ones are still served) and WaitIdle() waits until the running requests
// have been answered and their replies and access lines written.
//
// Thread-safety: Handle() is called before Start(); Start/Stop/Port from one owner thread;
// StopAccepting, WaitIdle, RunningRequests and Metrics from any thread while it runs.
// Route handlers run concurrently on their request threads. Stop() (and the destructor)
// waits for the request threads still running, so the route handlers and what they use
// must stay valid until then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "http/http_metrics.h"
#include "http/reply.h"
#include "http/request.h"

namespace orvalo {

struct HTTPServerOptions {
  std::string address = "0.0.0.0";
  uint16_t port = 8080;  // 0: any free port (see Port())
  size_t ioThreads = 2;
  // Longest time a request may take from its arrival to its reply: a synchronous
  // submission uploads code and models for up to 48 hours.
  Duration requestTimeout = std::chrono::hours(49);
  // Bodies above this are refused before they are held (413, or a closed connection for
  // a chunked body).
  uint64_t maxBodyBytes = 8u << 20;
  // Bytes of request bodies held at once over all connections (at least maxBodyBytes).
  uint64_t bodyBudget = 64u << 20;
  // Deadlines of every connection: its request head must arrive within headerTimeout (of
  // the accept, or of the first byte after idling), each body within bodyTimeout of its
  // head, and a kept-alive connection without a request is closed after idleTimeout. None
  // applies while a request is being served.
  Duration headerTimeout = std::chrono::seconds(10);
  Duration bodyTimeout = std::chrono::seconds(60);
  Duration idleTimeout = std::chrono::seconds(60);
  // Longest time one write of a reply may take (a client that does not read its reply).
  Duration writeTimeout = std::chrono::seconds(5);
  // Open connections at most (0: no limit). The `server` command derives it from the
  // descriptor limit.
  size_t maxConnections = 0;
  // Requests of HandleLimited() routes running at once at most (0: no limit), and the
  // "Retry-After" seconds of the 503 past it.
  size_t syncLimit = 0;
  int retryAfterSeconds = 5;
  // Request threads at once at most (0: no limit): every route but the inline and static
  // ones needs one. Past it the reply is 503 with the envelope and "Retry-After", counted
  // in Metrics().
  size_t maxRequestThreads = 0;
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

  // Registers a route for "GET", "HEAD" or "POST" (another method is a programming error:
  // std::invalid_argument); `path` is exact, or ends in "/*" for everything below a prefix
  // (the rest is HTTPRequest::param). Routes match in registration order. Only POST routes
  // get the request body. A HEAD route's handler makes the reply a GET would get; its body
  // is not sent.
  void Handle(std::string method, std::string path, RouteHandler handler);
  // The same for a handler that never blocks (no I/O, no lock held for long): it runs on
  // the I/O thread that read the request instead of a thread of its own.
  void HandleInline(std::string method, std::string path, RouteHandler handler);
  // The same as Handle() for long synchronous work (submissions, uploads): counted against
  // `syncLimit`.
  void HandleLimited(std::string method, std::string path, RouteHandler handler);
  // A "GET" or "HEAD" route of static files below a prefix (`path` ends in "/*"): answered
  // on the I/O thread with the bytes `lookup` finds, which are sent from where they lie, so
  // that a client reading slowly holds no copy of them; an unknown name gets 404
  // "404 page not found".
  void HandleStatic(std::string method, std::string path, StaticLookup lookup);
  // The routes registered so far, in registration order: method and pattern as registered.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> Routes() const;
  // Puts `guard` in front of every route whose path is `prefix` or lies below it
  // ("<prefix>/..."), those registered before and after alike. Called before Start().
  // The guard runs on an I/O thread as soon as the request's head has arrived (it sees no
  // body), and again before the route's handler; it must not block.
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
  // `limit` on `clock`; whether that state was reached.
  [[nodiscard]] bool WaitIdle(Duration limit, Clock& clock = RealClock());
  // Requests being worked on or whose reply is still being written.
  int RunningRequests() const;
  // Requests of HandleLimited() routes being worked on.
  int RunningLimited() const;
  // Bytes of request bodies charged to the body budget now.
  uint64_t BodyBytesHeld() const;

  // The counters of the requests answered so far.
  HTTPMetrics& Metrics();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalo
