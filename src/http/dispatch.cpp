#include "http/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http_status.h"
#include "base/log_line.h"
#include "base/output.h"
#include "http/recovery.h"
#include "http/request_id.h"

namespace orvalo::serving {
namespace {

restinio::http_status_line_t StatusLine(int status) {
  std::string_view reason = http::StatusText(status);
  return restinio::http_status_line_t{restinio::http_status_code_t{static_cast<uint16_t>(status)},
                                      std::string(reason.empty() ? "Unknown" : reason)};
}

// Sends `reply` with the request's id in "X-Request-Id"; with `file`, its body is those
// static bytes instead, sent from where they lie (no copy is held while a slow client reads
// them).
void Send(const Request& req, const HTTPReply& reply, bool closeConnection,
          restinio::write_status_cb_t written, std::optional<std::string_view> file) {
  const std::string& requestID = req->extra_data().requestID;
  const size_t length = file ? file->size() : reply.body.size();
  if (req->header().method() == restinio::http_method_head()) {
    // The reply a GET would get, without its body: the length says what the body would be.
    auto response =
        req->create_response<restinio::user_controlled_output_t>(StatusLine(reply.status));
    response.append_header(restinio::http_field::content_type, reply.contentType)
        .append_header_date_field();
    for (const auto& [name, value] : reply.headers) response.append_header(name, value);
    if (!requestID.empty()) response.append_header(std::string(kRequestIDHeader), requestID);
    if (closeConnection) response.connection_close();
    response.set_content_length(length).done(std::move(written));
    return;
  }
  auto response = req->create_response(StatusLine(reply.status));
  response.append_header(restinio::http_field::content_type, reply.contentType)
      .append_header_date_field();
  for (const auto& [name, value] : reply.headers) response.append_header(name, value);
  if (!requestID.empty()) response.append_header(std::string(kRequestIDHeader), requestID);
  if (closeConnection) response.connection_close();
  if (file) {
    response.set_body(restinio::const_buffer(file->data(), file->size()));
  } else {
    response.set_body(reply.body);
  }
  response.done(std::move(written));
}

std::string ClientIP(const Request& req) {
  try {
    return req->remote_endpoint().address().to_string();
  } catch (...) {
    return "";
  }
}

const HTTPReply kNotFound{404, "text/plain", "404 page not found"};

// Frees a request's body and gives its charge back to the budget. The request object is
// not const (RESTinio hands out only a const view of its body); nothing reads the body
// afterwards.
void ReleaseBody(const Request& req) {
  std::string().swap(const_cast<std::string&>(req->body()));
  req->extra_data().share.Reset();
}

}  // namespace

void Dispatcher::Wake() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

void Dispatcher::Done() {
  if (--inflight_ == 0) Wake();
}

void Dispatcher::WriteDone() {
  if (--pendingWrites_ == 0) Wake();
}

bool Dispatcher::WaitIdle(Duration limit, Clock& clock) {
  bool idle = false;
  {
    std::unique_lock lk(mu_);
    idle = clock.WaitCondition(lk, cv_, limit, [this] { return Idle(); });
  }
  accessLog_.Flush();
  return idle;
}

void Dispatcher::WaitRequestsDone() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return inflight_.load() == 0; });
}

int Dispatcher::RunningRequests() const {
  return std::max(inflight_.load(), pendingWrites_.load());
}

void Dispatcher::Access(int status, Received received, std::string_view ip, std::string_view method,
                        std::string_view route, const Request& req) {
  try {
    const auto now = std::chrono::system_clock::now();
    const Duration latency = std::chrono::steady_clock::now() - received;
    const bool queued = CurrentLineFormat() == LineFormat::kJSON
                            ? accessLog_.Append(AccessJSONLine(now, status, latency, ip, method,
                                                               req->header().request_target(),
                                                               route, req->extra_data().requestID))
                            : accessLog_.Append(AccessLine(now, status, latency, ip, method,
                                                           req->header().request_target()));
    if (!queued) metrics_.CountAccessLineDropped();
  } catch (...) {
    // Out of memory while logging: the request was answered all the same.
  }
}

// Counts the request, then sends its reply; the reply counts as pending until RESTinio
// reports it written (or dropped with its connection). The request's access line is
// written here, and only here, once the reply is handed over or handing it over failed.
void Dispatcher::Reply(const Request& req, const HTTPReply& reply, std::string_view route,
                       std::string_view method, Received received, std::string_view clientIP,
                       bool closeConnection, std::optional<std::string_view> file) {
  struct AccessOnExit {
    Dispatcher* self;
    int status;
    Received received;
    std::string_view ip;
    std::string_view method;
    std::string_view route;
    const Request& req;
    ~AccessOnExit() { self->Access(status, received, ip, method, route, req); }
  } access{this, reply.status, received, clientIP, method, route, req};
  try {
    metrics_.Observe(route, method, reply.status, std::chrono::steady_clock::now() - received,
                     reply.envelopeCode);
  } catch (...) {
    // Out of memory while counting: the reply still goes out.
  }
  pendingWrites_++;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // Written (or dropped): the connection serves this request no longer.
  std::shared_ptr<ServingMark> served = req->extra_data().serving;
  auto finish = [this, fired, served]() noexcept {
    if (served) served->Done();
    if (!fired->exchange(true)) WriteDone();
  };
  auto written = [finish](const asio::error_code&) { finish(); };
  try {
    Send(req, reply, closeConnection, std::move(written), file);
  } catch (...) {
    finish();
    throw;
  }
}

// The work of one request: on its own thread, or on the I/O thread for inline routes
// (which get the background context: they never block).
void Dispatcher::Serve(const Request& req, const RouteHandler& handler, const std::string& route,
                       std::string param, Received received, ConnectionTracker* tracker) {
  std::string clientIP = ClientIP(req);
  const char* method = req->header().method().c_str();
  ContextPtr ctx;
  std::function<void()> cancel;
  if (tracker != nullptr) {
    auto [c, cancelFn] = Context::WithCancel(Context::Background());
    ctx = std::move(c);
    cancel = std::move(cancelFn);
    tracker->Attach(req->connection_id(), ctx);
  } else {
    ctx = Context::Background();
  }

  HTTPRequest r{method,
                req->header().path(),
                req->header().query(),
                req->body(),
                clientIP,
                std::move(param),
                ctx,
                req->header().get_field_or(restinio::http_field::authorization, "")};
  if (const std::string* key = req->header().try_get_field("Idempotency-Key")) {
    r.idempotencyKey = *key;
  }
  // Every line printed for this request, here and by what the handler calls on this thread,
  // carries its id and route.
  LogFieldsScope fields({.requestID = req->extra_data().requestID, .route = route});
  HTTPReply reply;
  try {
    // The guards judged the head already (JudgeHead); asking them again here keeps the
    // refusal from depending on how the request was read.
    std::optional<HTTPReply> refused = routes_.Guarded(route, r);
    reply = refused ? std::move(*refused) : handler(r);
  } catch (...) {
    ReportHandlerFault(std::current_exception(), method, r.path, clientIP);
    reply = FaultReply();
  }
  // Nothing reads the body any more: its memory and its charge go back before the reply is
  // sent, so a client that has its reply finds them free (the request object itself may
  // live on a moment longer on this thread).
  ReleaseBody(req);
  try {
    Reply(req, reply, route, method, received, clientIP);
  } catch (const std::exception& e) {
    Logf("sending the reply failed: {}", e.what());
  }
  if (cancel) cancel();
}

// Answers on the I/O thread, without a handler: the refusals decided on the head (400,
// a guard's reply, 503 for the body budget), 404, 413, 503 and the fault reply when no
// thread can be had.
void Dispatcher::Quick(const Request& req, const HTTPReply& reply, std::string_view route,
                       Received received, bool closeConnection) {
  const char* method = req->header().method().c_str();
  try {
    Reply(req, reply, route, method, received, ClientIP(req), closeConnection);
  } catch (...) {
  }
}

// The reply to a request refused because a limit of the work at once is reached: 503 with
// the envelope holding `message`, and "Retry-After".
HTTPReply Dispatcher::Busy(std::string message) const {
  Response resp = ErrorResponse(503, std::move(message));
  return HTTPReply{503,
                   kJSONContentType,
                   ToJsonText(resp),
                   503,
                   {{"Retry-After", std::to_string(options_.retryAfterSeconds)}}};
}

// The reply to a request refused because the bodies held at once would exceed the budget.
HTTPReply Dispatcher::BudgetRefusal() const {
  return Busy(
      fmt::format("服务繁忙：正在接收的请求体已达内存上限 {} 字节，请稍后重试", budget_->limit()));
}

// Judges a request on its head, on the loop's thread, before any byte of its body is read:
//   - a header name holding a blank: 400, and the connection is closed;
//   - a guard of its route refuses it: the guard's reply, without reading the body (the
//     connection is closed after the reply when a body was announced);
//   - a body announced longer than the limit is read and dropped (413 after it);
//   - a body that no handler reads (no route, or a route without a body) is dropped;
//   - a body of announced length is charged to the budget whole; when it does not fit:
//     503 with Retry-After, without reading it, and the connection is closed. A chunked
//     body is charged as it arrives (parser_override.cpp).
void Dispatcher::JudgeHead(ConnectionSlot& slot, const http_parser& parser,
                           const restinio::http_request_header_t& header) {
  const bool chunked = (parser.flags & F_CHUNKED) != 0;
  const bool sized = !chunked && parser.content_length != ULLONG_MAX && parser.content_length > 0;
  const bool announced = chunked || sized;
  const uint64_t length = sized ? parser.content_length : 0;
  auto refuse = [&](HTTPReply reply, bool close) {
    slot.body = BodyUse::kNone;
    slot.refusal = std::move(reply);
    slot.closeAfter = close;
    // The client may be sending the body that will never be read.
    slot.linger = close && announced;
  };

  for (const auto& field : header) {
    if (field.name().find_first_of(" \t") != std::string::npos) {
      Response resp = ErrorResponse(400, "http: invalid header field name: it holds a blank");
      refuse(HTTPReply{400, kJSONContentType, ToJsonText(resp), 400}, true);
      return;
    }
  }

  const std::string_view method = http_method_str(static_cast<http_method>(parser.method));
  std::string_view param;
  const Route* route = routes_.Match(method, header.path(), &param);
  slot.route = routes_.IndexOf(route);
  if (route != nullptr && routes_.HasGuards()) {
    HTTPRequest r{method,
                  header.path(),
                  header.query(),
                  {},
                  slot.ClientIP(),
                  std::string(param),
                  Context::Background(),
                  header.get_field_or(restinio::http_field::authorization, "")};
    if (std::optional<HTTPReply> refused = routes_.Guarded(route->pattern, r)) {
      refuse(std::move(*refused), announced);
      return;
    }
  }
  if (!announced) return;
  if (length > options_.maxBodyBytes) {
    slot.body = BodyUse::kDrop;
    slot.droppedBodyLength = length;
    return;
  }
  if (route == nullptr || !route->takesBody) {
    slot.body = BodyUse::kDrop;
    return;
  }
  if (length > 0 && !slot.share.Grow(length)) refuse(BudgetRefusal(), true);
}

restinio::request_handling_status_t Dispatcher::Dispatch(const Request& req,
                                                         ConnectionTracker* tracker) {
  if (closed_) return restinio::request_accepted();
  auto received = std::chrono::steady_clock::now();
  const auto& header = req->header();
  RequestNote& note = req->extra_data();
  note.requestID =
      RequestIDFor(header.get_field_or(std::string(kRequestIDHeader), std::string_view()));
  // From here until its reply is written the connection serves this request: none of its
  // deadlines applies.
  (void)note.StartServing();
  const Route* noted = routes_.At(note.route);
  if (note.refusal) {
    Quick(req, *note.refusal, noted != nullptr ? std::string_view(noted->pattern) : kUnmatchedRoute,
          received, note.closeAfter);
    return restinio::request_accepted();
  }
  if (note.droppedBodyLength > 0) {
    Response resp =
        ErrorResponse(413, fmt::format("http: request body too large ({} bytes, limit {} bytes)",
                                       note.droppedBodyLength, options_.maxBodyBytes));
    Quick(req, HTTPReply{413, kJSONContentType, ToJsonText(resp), 413}, kUnmatchedRoute, received,
          /*closeConnection=*/true);
    return restinio::request_accepted();
  }

  std::string_view param;
  const Route* route = routes_.Match(header.method().c_str(), header.path(), &param);
  if (route == nullptr) {
    Quick(req, kNotFound, kUnmatchedRoute, received);
    return restinio::request_accepted();
  }

  if (route->kind == RouteKind::kStatic) {
    // A lookup in static data: answered here, on the I/O thread, with the file's bytes
    // as they lie.
    std::optional<StaticFile> file;
    try {
      file = (*route->files)(param);
    } catch (...) {
    }
    if (!file) {
      Quick(req, kNotFound, route->pattern, received);
    } else {
      try {
        Reply(req, HTTPReply{200, std::string(file->contentType), {}}, route->pattern,
              header.method().c_str(), received, ClientIP(req), false, file->data);
      } catch (...) {
      }
    }
    return restinio::request_accepted();
  }

  if (route->kind == RouteKind::kInline) {
    // A handler that never blocks: answered here, on the I/O thread, which saves the
    // hand-over to another thread and back.
    inflight_++;
    try {
      Serve(req, *route->handler, route->pattern, std::string(param), received, nullptr);
    } catch (...) {
    }
    Done();
    return restinio::request_accepted();
  }

  const bool limited = route->kind == RouteKind::kLimited && options_.syncLimit > 0;
  if (limited && static_cast<size_t>(++limitedRunning_) > options_.syncLimit) {
    --limitedRunning_;
    Quick(req,
          Busy(fmt::format("服务繁忙：同时进行的同步提交和上传已达上限 {}，请稍后重试",
                           options_.syncLimit)),
          route->pattern, received);
    return restinio::request_accepted();
  }
  // A thread for the request, within the bound.
  const size_t threadLimit = options_.maxRequestThreads;
  if (threadLimit > 0 && static_cast<size_t>(++threadsRunning_) > threadLimit) {
    --threadsRunning_;
    if (limited) --limitedRunning_;
    metrics_.CountThreadsBusy();
    Quick(req, Busy(fmt::format("服务繁忙：同时处理的请求已达上限 {}，请稍后重试", threadLimit)),
          route->pattern, received);
    return restinio::request_accepted();
  }
  const bool counted = threadLimit > 0;

  inflight_++;
  try {
    options_.startThread([this, route, req, param = std::string(param), received, tracker, limited,
                          counted]() mutable {
      try {
        Serve(req, *route->handler, route->pattern, std::move(param), received, tracker);
      } catch (...) {
        // Only the reporting itself can land here (out of memory); the thread must not
        // take the process down with it.
      }
      if (limited) --limitedRunning_;
      if (counted) --threadsRunning_;
      Done();
    });
  } catch (...) {
    // No thread for the request: answer it here, quickly, as a fault.
    if (limited) --limitedRunning_;
    if (counted) --threadsRunning_;
    Done();
    ReportNoThread(std::current_exception(), header.method().c_str(), header.path(), ClientIP(req));
    Quick(req, FaultReply(), route->pattern, received);
  }
  return restinio::request_accepted();
}

}  // namespace orvalo::serving
