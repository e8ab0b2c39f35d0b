// What the HTTP server does with a request: judged on its head while its body is still
// unread (JudgeHead, on the loop's thread), then, once RESTinio has read it, dispatched
// (Dispatch, on the loop's thread):
//   - refusals decided on the head (400, a guard's reply, 503 for the body budget) and the
//     413 of a body over the limit are answered at once; so are unknown routes (404);
//   - static files and inline routes are answered on the I/O thread;
//   - every other route's handler runs on a request thread of its own (options.startThread),
//     after the guards have been asked again; HandleLimited() routes past `syncLimit`, and
//     any of them past `maxRequestThreads`, get 503 with "Retry-After", and a request for
//     which no thread can be had the fault reply;
//   - a handler that throws is reported (recovery.h) and answered with FaultReply().
// Every reply is counted in `metrics` before it is handed to RESTinio, and its access line
// is handed to `accessLog` once the reply is on its way. Each request gets its id
// (request_id.h) as it is dispatched; every reply carries it in "X-Request-Id", and the
// lines printed on a request thread while its handler runs carry it with the route
// (base/log_line.h).
//
// Thread-safety: routes, guards and options are fixed before the server starts; the rest
// may be used from any thread at once. Private to the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "http/access_log.h"
#include "http/body_budget.h"
#include "http/http_connection.h"
#include "http/http_metrics.h"
#include "http/http_server.h"
#include "http/reply.h"
#include "http/route_table.h"

namespace orvalo::serving {

class Dispatcher : public HeadJudge {
 public:
  explicit Dispatcher(HTTPServerOptions options) : options_(std::move(options)) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  const HTTPServerOptions& options() const { return options_; }
  // The routes and guards; registered before the server starts.
  RouteTable& routes() { return routes_; }
  const RouteTable& routes() const { return routes_; }
  // Makes the body budget of `options().bodyBudget` bytes (when the server starts).
  void MakeBudget() { budget_ = std::make_shared<BodyBudget>(options_.bodyBudget); }
  // Bytes of request bodies charged to the budget now.
  uint64_t BodyBytesHeld() const { return budget_ ? budget_->held() : 0; }

  // A request RESTinio has read (its body too), on the loop's thread. Once Close() has been
  // called, requests are dropped instead (the server is stopping).
  restinio::request_handling_status_t Dispatch(const Request& req, ConnectionTracker* tracker);
  void Close() { closed_ = true; }
  void Open() { closed_ = false; }

  // HeadJudge: on the loop's thread, before any byte of the body is read.
  void JudgeHead(ConnectionSlot& slot, const http_parser& parser,
                 const restinio::http_request_header_t& header) override;
  uint64_t MaxBodyBytes() const override { return options_.maxBodyBytes; }
  const std::shared_ptr<BodyBudget>& Budget() const override { return budget_; }

  // Waits until no request is being worked on and every reply has been written, at most
  // `limit` on `clock`, then until the access lines so far are written; whether that state
  // was reached.
  bool WaitIdle(Duration limit, Clock& clock);
  // Waits, without limit, for the request threads still running.
  void WaitRequestsDone();
  // Waits until the access lines so far are written.
  void FlushAccessLog() { accessLog_.Flush(); }

  // Requests being worked on or whose reply is still being written.
  int RunningRequests() const;
  // Requests of HandleLimited() routes being worked on.
  int RunningLimited() const { return limitedRunning_.load(); }
  HTTPMetrics& metrics() { return metrics_; }

 private:
  using Received = std::chrono::steady_clock::time_point;

  void Wake();
  void Done();
  void WriteDone();
  bool Idle() const { return inflight_.load() == 0 && pendingWrites_.load() == 0; }

  void Access(int status, Received received, std::string_view ip, std::string_view method,
              std::string_view route, const Request& req);
  void Reply(const Request& req, const HTTPReply& reply, std::string_view route,
             std::string_view method, Received received, std::string_view clientIP,
             bool closeConnection = false, std::optional<std::string_view> file = std::nullopt);
  void Serve(const Request& req, const RouteHandler& handler, const std::string& route,
             std::string param, Received received, ConnectionTracker* tracker);
  void Quick(const Request& req, const HTTPReply& reply, std::string_view route, Received received,
             bool closeConnection = false);
  HTTPReply Busy(std::string message) const;
  HTTPReply BudgetRefusal() const;

  const HTTPServerOptions options_;
  RouteTable routes_;
  std::shared_ptr<BodyBudget> budget_;
  HTTPMetrics metrics_;
  AccessLog accessLog_;

  // Request threads still running, replies handed to RESTinio but not yet written, and
  // limited requests running. The counters are atomic; mu_/cv_ only wake the waits.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int> inflight_{0};
  std::atomic<int> pendingWrites_{0};
  std::atomic<int> limitedRunning_{0};
  std::atomic<int> threadsRunning_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace orvalo::serving
