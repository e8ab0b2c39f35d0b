#include "router/http_server.h"

#include <execinfo.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/detail/socket_option.hpp>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <future>
#include <restinio/all.hpp>
#include <stdexcept>
#include <thread>

#include "base/escape.h"
#include "base/fault.h"
#include "base/http_status.h"
#include "base/output.h"
#include "base/time_stamp.h"
#include "base/worker_pool.h"
#include "client/http_util.h"
#include "router/http_connection.h"

namespace orvalo {
namespace {

using serving::ConnectionTracker;
using serving::Request;
using serving::RestServer;

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

restinio::http_status_line_t StatusLine(int status) {
  std::string_view reason = http::StatusText(status);
  return restinio::http_status_line_t{restinio::http_status_code_t{static_cast<uint16_t>(status)},
                                      std::string(reason.empty() ? "Unknown" : reason)};
}

// Sends `reply`; with `file`, its body is those static bytes instead, sent from where they
// lie (no copy is held while a slow client reads them).
void Send(const Request& req, const HTTPReply& reply, bool closeConnection,
          restinio::write_status_cb_t written, std::optional<std::string_view> file) {
  const size_t length = file ? file->size() : reply.body.size();
  if (req->header().method() == restinio::http_method_head()) {
    // The reply a GET would get, without its body: the length says what the body would be.
    auto response =
        req->create_response<restinio::user_controlled_output_t>(StatusLine(reply.status));
    response.append_header(restinio::http_field::content_type, reply.contentType)
        .append_header_date_field();
    for (const auto& [name, value] : reply.headers) response.append_header(name, value);
    if (closeConnection) response.connection_close();
    response.set_content_length(length).done(std::move(written));
    return;
  }
  auto response = req->create_response(StatusLine(reply.status));
  response.append_header(restinio::http_field::content_type, reply.contentType)
      .append_header_date_field();
  for (const auto& [name, value] : reply.headers) response.append_header(name, value);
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

// The frames of the calling thread's stack, one a line.
std::vector<std::string> CurrentStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    out.push_back(names != nullptr ? names[i] : fmt::format("{}", frames[i]));
  }
  std::free(names);
  return out;
}

constexpr const char* kStampFormat = "%Y/%m/%d - %H:%M:%S";

std::string NowText() { return LocalTimeStamp(std::time(nullptr), kStampFormat); }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Access lines are handed to one writer thread and written in batches: under load one
// write carries many lines, and no request waits for the terminal or pipe. A line's control
// characters (a request target may hold some) are escaped as it is appended, since within
// a batch they could no longer be told from the ends of lines.
class AccessLog {
 public:
  AccessLog() : writer_([this] { Run(); }) {}
  ~AccessLog() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    writer_.join();
  }

  void Append(std::string_view line) {
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      wake = pending_.empty() && !writing_;
      AppendEscapedControl(pending_, line);
      pending_.push_back('\n');
    }
    if (wake) cv_.notify_all();
  }

  // Waits until every line appended so far has been written.
  void Flush() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return (pending_.empty() && !writing_) || stop_; });
  }

 private:
  void Run() {
    std::string batch;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return !pending_.empty() || stop_; });
      if (pending_.empty() && stop_) return;
      batch.clear();
      batch.swap(pending_);
      writing_ = true;
      lk.unlock();
      PrintLines(batch);
      // Keeps a modest buffer for the next batch, not the largest one ever seen.
      if (batch.capacity() > (1u << 20)) std::string().swap(batch);
      lk.lock();
      writing_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  bool writing_ = false;
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace

std::string AccessLine(std::chrono::system_clock::time_point when, int status, Duration latency,
                       std::string_view clientIP, std::string_view method,
                       std::string_view pathAndQuery) {
  // The time stamp changes once a second; each thread formats it only then.
  thread_local std::time_t lastSecond = -1;
  thread_local std::string stamp;
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  if (t != lastSecond) {
    stamp = LocalTimeStamp(t, kStampFormat);
    lastSecond = t;
  }
  return fmt::format("[HTTP] {} | {:3d} | {:>13} | {:>15} | {:<7} \"{}\"", stamp, status,
                     FormatDuration(latency), clientIP, method, pathAndQuery);
}

struct HTTPServer::Impl : serving::HeadJudge {
  struct Route {
    std::string method;
    std::string path;     // exact path, or the prefix of a catch-all route (ending in "/")
    std::string pattern;  // as registered, for the metrics
    bool catchAll = false;
    bool takesBody = false;  // its handler reads the body (POST)
    Kind kind = Kind::kThread;
    std::shared_ptr<RouteHandler> handler;
    std::shared_ptr<StaticLookup> files;  // of a HandleStatic() route
  };

  // One event loop: its own acceptor on the shared port, one I/O thread, and a timer that
  // closes its connections over their deadlines.
  struct Loop {
    std::shared_ptr<ConnectionTracker> tracker;
    std::unique_ptr<RestServer> server;
    std::unique_ptr<restinio::on_pool_runner_t<RestServer>> runner;
    std::unique_ptr<asio::steady_timer> sweeper;  // used on the loop's thread only

    void Sweep() {
      sweeper->expires_after(serving::kSweepPeriod);
      sweeper->async_wait([this](const asio::error_code& ec) {
        if (ec) return;
        tracker->Sweep(std::chrono::steady_clock::now());
        Sweep();
      });
    }
  };

  HTTPServerOptions options;
  std::vector<Route> routes;
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<uint16_t> port{0};
  std::shared_ptr<BodyBudget> budget;

  HTTPMetrics metrics;
  AccessLog accessLog;
  std::vector<std::pair<std::string, RouteGuard>> guards;  // fixed before Start()

  // Request threads still running, replies handed to RESTinio but not yet written, and
  // limited requests running. The counters are atomic; mu/cv only wake WaitIdle and Stop.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> inflight{0};
  std::atomic<int> pendingWrites{0};
  std::atomic<int> limitedRunning{0};

  void Wake() {
    std::lock_guard lk(mu);
    cv.notify_all();
  }

  void Done() {
    if (--inflight == 0) Wake();
  }

  void WriteDone() {
    if (--pendingWrites == 0) Wake();
  }

  bool Idle() const { return inflight.load() == 0 && pendingWrites.load() == 0; }

  void Access(int status, std::chrono::steady_clock::time_point received, std::string_view ip,
              std::string_view method, const Request& req) {
    try {
      accessLog.Append(AccessLine(std::chrono::system_clock::now(), status,
                                  std::chrono::steady_clock::now() - received, ip, method,
                                  req->header().request_target()));
    } catch (...) {
      // Out of memory while logging: the request was answered all the same.
    }
  }

  // Counts the request, then sends its reply; the reply counts as pending until RESTinio
  // reports it written (or dropped with its connection). The request's access line is
  // written here, and only here, once the reply is handed over or handing it over failed.
  void Reply(const Request& req, const HTTPReply& reply, std::string_view route,
             std::string_view method, std::chrono::steady_clock::time_point received,
             std::string_view clientIP, bool closeConnection = false,
             std::optional<std::string_view> file = std::nullopt) {
    struct AccessOnExit {
      Impl* self;
      int status;
      std::chrono::steady_clock::time_point received;
      std::string_view ip;
      std::string_view method;
      const Request& req;
      ~AccessOnExit() { self->Access(status, received, ip, method, req); }
    } access{this, reply.status, received, clientIP, method, req};
    try {
      metrics.Observe(route, method, reply.status, std::chrono::steady_clock::now() - received,
                      reply.envelopeCode);
    } catch (...) {
      // Out of memory while counting: the reply still goes out.
    }
    pendingWrites++;
    auto fired = std::make_shared<std::atomic<bool>>(false);
    // Written (or dropped): the connection serves this request no longer.
    std::shared_ptr<serving::ServingMark> served = req->extra_data().serving;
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

  // The reply of the first guard over `route` that refuses the request, if any.
  std::optional<HTTPReply> Guarded(const std::string& route, const HTTPRequest& r) const {
    for (const auto& [prefix, guard] : guards) {
      bool below =
          route.size() > prefix.size() && route.starts_with(prefix) && route[prefix.size()] == '/';
      if (route != prefix && !below) continue;
      if (std::optional<HTTPReply> refused = guard(r)) return refused;
    }
    return std::nullopt;
  }

  // The work of one request: on its own thread, or on the I/O thread for inline routes
  // (which get the background context: they never block).
  void Serve(const Request& req, const RouteHandler& handler, const std::string& route,
             std::string param, std::chrono::steady_clock::time_point received,
             ConnectionTracker* tracker) {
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
    HTTPReply reply;
    try {
      // The guards judged the head already (JudgeHead); asking them again here keeps the
      // refusal from depending on how the request was read.
      std::optional<HTTPReply> refused = Guarded(route, r);
      reply = refused ? std::move(*refused) : handler(r);
    } catch (...) {
      std::string fault = FaultText(std::current_exception());
      std::vector<std::string> stack = CurrentStack();
      // The fault's text may quote the request: escaped, it stays on this line.
      WriteStderr(
          fmt::format("[Recovery] {} panic recovered: {}\n", NowText(), TextForLine(fault)));
      std::vector<std::string> report = {"[PANIC] Handler panic: " + fault,
                                         fmt::format("请求路径: {} {}", method, r.path),
                                         "请求IP: " + clientIP, "堆栈信息:"};
      report.insert(report.end(), stack.begin(), stack.end());
      LogLines(report);
      reply = FaultReply();
    }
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
  void Quick(const Request& req, const HTTPReply& reply, std::string_view route,
             std::chrono::steady_clock::time_point received, bool closeConnection = false) {
    const char* method = req->header().method().c_str();
    try {
      Reply(req, reply, route, method, received, ClientIP(req), closeConnection);
    } catch (...) {
    }
  }

  // The route for a request's method and path, in registration order; paths match
  // without regard to letter case, and an exact path also with one trailing "/".
  const Route* Match(std::string_view method, std::string_view path,
                     std::string_view* param) const {
    for (const Route& route : routes) {
      if (route.method != method) continue;
      if (route.catchAll) {
        if (path.size() >= route.path.size() &&
            EqualFold(path.substr(0, route.path.size()), route.path)) {
          *param = path.substr(route.path.size());
          return &route;
        }
        continue;
      }
      std::string_view p = path;
      if (p.size() == route.path.size() + 1 && p.back() == '/') p.remove_suffix(1);
      if (EqualFold(p, route.path)) return &route;
    }
    return nullptr;
  }

  // The reply to a request refused because the bodies held at once would exceed the budget.
  HTTPReply BudgetRefusal() const {
    Response resp = ErrorResponse(
        503,
        fmt::format("服务繁忙：正在接收的请求体已达内存上限 {} 字节，请稍后重试", budget->limit()));
    return HTTPReply{503,
                     kJSONContentType,
                     ToJsonText(resp),
                     503,
                     {{"Retry-After", std::to_string(options.retryAfterSeconds)}}};
  }

  // Judges a request on its head, on the loop's thread, before any byte of its body is read:
  //   - a header name holding a blank: 400, and the connection is closed;
  //   - a guard of its route refuses it: the guard's reply, without reading the body (the
  //     connection is closed after the reply when a body was announced);
  //   - a body announced longer than the limit is read and dropped (413 after it);
  //   - a body that no handler reads (no route, or a route without a body) is dropped;
  //   - a body of announced length is charged to the budget whole; when it does not fit:
  //     503 with Retry-After, without reading it, and the connection is closed. A chunked
  //     body is charged as it arrives (OnBody).
  void JudgeHead(serving::ConnectionSlot& slot, const http_parser& parser,
                 const restinio::http_request_header_t& header) override {
    const bool chunked = (parser.flags & F_CHUNKED) != 0;
    const bool sized = !chunked && parser.content_length != ULLONG_MAX && parser.content_length > 0;
    const bool announced = chunked || sized;
    const uint64_t length = sized ? parser.content_length : 0;
    auto refuse = [&](HTTPReply reply, bool close) {
      slot.body = serving::BodyUse::kNone;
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
    const Route* route = Match(method, header.path(), &param);
    slot.route = route == nullptr ? -1 : static_cast<int>(route - routes.data());
    if (route != nullptr && !guards.empty()) {
      HTTPRequest r{method,
                    header.path(),
                    header.query(),
                    {},
                    slot.ClientIP(),
                    std::string(param),
                    Context::Background(),
                    header.get_field_or(restinio::http_field::authorization, "")};
      if (std::optional<HTTPReply> refused = Guarded(route->pattern, r)) {
        refuse(std::move(*refused), announced);
        return;
      }
    }
    if (!announced) return;
    if (length > options.maxBodyBytes) {
      slot.body = serving::BodyUse::kDrop;
      slot.droppedBodyLength = length;
      return;
    }
    if (route == nullptr || !route->takesBody) {
      slot.body = serving::BodyUse::kDrop;
      return;
    }
    if (length > 0 && !slot.share.Grow(length)) refuse(BudgetRefusal(), true);
  }

  uint64_t MaxBodyBytes() const override { return options.maxBodyBytes; }
  const std::shared_ptr<BodyBudget>& Budget() const override { return budget; }

  restinio::request_handling_status_t Dispatch(const Request& req, ConnectionTracker* tracker) {
    auto received = std::chrono::steady_clock::now();
    const auto& header = req->header();
    serving::RequestNote& note = req->extra_data();
    // From here until its reply is written the connection serves this request: none of its
    // deadlines applies.
    (void)note.StartServing();
    const Route* noted = note.route >= 0 && static_cast<size_t>(note.route) < routes.size()
                             ? &routes[note.route]
                             : nullptr;
    if (note.refusal) {
      Quick(req, *note.refusal,
            noted != nullptr ? std::string_view(noted->pattern) : kUnmatchedRoute, received,
            note.closeAfter);
      return restinio::request_accepted();
    }
    if (note.droppedBodyLength > 0) {
      Response resp =
          ErrorResponse(413, fmt::format("http: request body too large ({} bytes, limit {} bytes)",
                                         note.droppedBodyLength, options.maxBodyBytes));
      Quick(req, HTTPReply{413, kJSONContentType, ToJsonText(resp), 413}, kUnmatchedRoute, received,
            /*closeConnection=*/true);
      return restinio::request_accepted();
    }

    std::string_view param;
    const Route* route = Match(header.method().c_str(), header.path(), &param);
    if (route == nullptr) {
      Quick(req, HTTPReply{404, "text/plain", "404 page not found"}, kUnmatchedRoute, received);
      return restinio::request_accepted();
    }

    if (route->kind == Kind::kStatic) {
      // A lookup in static data: answered here, on the I/O thread, with the file's bytes
      // as they lie.
      std::optional<StaticFile> file;
      try {
        file = (*route->files)(param);
      } catch (...) {
      }
      if (!file) {
        Quick(req, HTTPReply{404, "text/plain", "404 page not found"}, route->pattern, received);
      } else {
        try {
          Reply(req, HTTPReply{200, std::string(file->contentType), {}}, route->pattern,
                header.method().c_str(), received, ClientIP(req), false, file->data);
        } catch (...) {
        }
      }
      return restinio::request_accepted();
    }

    if (route->kind == Kind::kInline) {
      // A handler that never blocks: answered here, on the I/O thread, which saves the
      // hand-over to another thread and back.
      inflight++;
      try {
        Serve(req, *route->handler, route->pattern, std::string(param), received, nullptr);
      } catch (...) {
      }
      Done();
      return restinio::request_accepted();
    }

    const bool limited = route->kind == Kind::kLimited && options.syncLimit > 0;
    if (limited && static_cast<size_t>(++limitedRunning) > options.syncLimit) {
      --limitedRunning;
      Response resp = ErrorResponse(
          503, fmt::format("服务繁忙：同时进行的同步提交和上传已达上限 {}，请稍后重试",
                           options.syncLimit));
      Quick(req,
            HTTPReply{503,
                      kJSONContentType,
                      ToJsonText(resp),
                      503,
                      {{"Retry-After", std::to_string(options.retryAfterSeconds)}}},
            route->pattern, received);
      return restinio::request_accepted();
    }

    inflight++;
    try {
      options.startThread(
          [this, route, req, param = std::string(param), received, tracker, limited]() mutable {
            try {
              Serve(req, *route->handler, route->pattern, std::move(param), received, tracker);
            } catch (...) {
              // Only the reporting itself can land here (out of memory); the thread must not
              // take the process down with it.
            }
            if (limited) --limitedRunning;
            Done();
          });
    } catch (...) {
      // No thread for the request: answer it here, quickly, as a fault.
      if (limited) --limitedRunning;
      Done();
      LogLines({"[PANIC] cannot start the request's thread: " + FaultText(std::current_exception()),
                fmt::format("请求路径: {} {}", header.method().c_str(), header.path()),
                "请求IP: " + ClientIP(req)});
      Quick(req, FaultReply(), route->pattern, received);
    }
    return restinio::request_accepted();
  }
};

HTTPServer::HTTPServer(HTTPServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.ioThreads == 0) impl_->options.ioThreads = 1;
  if (!impl_->options.startThread) {
    // Request threads are reused: making a thread costs more than answering a probe.
    auto pool = std::make_shared<WorkerPool>();
    impl_->options.startThread = [pool](std::function<void()> work) { pool->Run(std::move(work)); };
  }
}

HTTPServer::~HTTPServer() { Stop(); }

void HTTPServer::Handle(std::string method, std::string path, RouteHandler handler) {
  Add(std::move(method), std::move(path), std::move(handler), Kind::kThread);
}

void HTTPServer::HandleInline(std::string method, std::string path, RouteHandler handler) {
  Add(std::move(method), std::move(path), std::move(handler), Kind::kInline);
}

void HTTPServer::HandleLimited(std::string method, std::string path, RouteHandler handler) {
  Add(std::move(method), std::move(path), std::move(handler), Kind::kLimited);
}

std::vector<std::pair<std::string, std::string>> HTTPServer::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Impl::Route& r : impl_->routes) out.emplace_back(r.method, r.pattern);
  return out;
}

void HTTPServer::HandleStatic(std::string method, std::string path, StaticLookup lookup) {
  Add(method, path, nullptr, Kind::kStatic);
  impl_->routes.back().files = std::make_shared<StaticLookup>(std::move(lookup));
}

void HTTPServer::Guard(std::string prefix, RouteGuard guard) {
  impl_->guards.emplace_back(std::move(prefix), std::move(guard));
}

void HTTPServer::Add(std::string method, std::string path, RouteHandler handler, Kind kind) {
  if (method != "GET" && method != "HEAD" && method != "POST") {
    throw std::invalid_argument("HTTPServer::Handle: unsupported method " + method);
  }
  Impl::Route route;
  if (kind == Kind::kStatic) {
    if (!path.ends_with("/*") || method == "POST") {
      throw std::invalid_argument("HTTPServer::HandleStatic: a GET or HEAD route ending in /*");
    }
  }
  route.method = std::move(method);
  route.pattern = path;
  route.catchAll = path.size() >= 2 && path.ends_with("/*");
  route.takesBody = route.method == "POST";
  route.path = route.catchAll ? path.substr(0, path.size() - 1) : path;
  route.kind = kind;
  route.handler = std::make_shared<RouteHandler>(std::move(handler));
  impl_->routes.push_back(std::move(route));
}

namespace {

// Binds a throw-away socket to the server's address, as the server's own acceptor will
// (address reuse on), and reports the failure. A port already taken is then refused before
// RESTinio's thread pool starts: its start-failure path races on its own state.
Status ProbeBind(const std::string& address, uint16_t port) {
  if (port == 0) return Ok();
  asio::error_code ec;
  asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) return Ok();  // a host name: RESTinio resolves it and reports its own errors
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  asio::ip::tcp::endpoint endpoint(ip, port);
  probe.open(endpoint.protocol(), ec);
  if (ec) return Fail("open: " + ec.message());
  probe.set_option(asio::socket_base::reuse_address(true), ec);
  probe.bind(endpoint, ec);
  if (ec) return Fail("bind: " + ec.message());
  probe.close(ec);
  return Ok();
}

}  // namespace

Status HTTPServer::Start() {
  Impl* impl = impl_.get();
  if (Status probed = ProbeBind(impl->options.address, impl->options.port); !probed) {
    return probed;
  }
  const size_t loops = impl->options.ioThreads;
  // The connection cap is shared out between the loops (the kernel spreads new
  // connections evenly over their acceptors).
  const size_t perLoop =
      impl->options.maxConnections == 0
          ? std::numeric_limits<size_t>::max()
          : std::max<size_t>(1, (impl->options.maxConnections + loops - 1) / loops);

  auto stopAll = [impl] {
    for (auto& loop : impl->loops) {
      if (loop->runner) {
        loop->runner->stop();
        loop->runner->wait();
      }
    }
    impl->loops.clear();
  };

  const HTTPServerOptions& opts = impl->options;
  impl->budget = std::make_shared<BodyBudget>(opts.bodyBudget);
  const ConnectionTimeouts timeouts{opts.headerTimeout, opts.bodyTimeout, opts.idleTimeout};
  for (size_t i = 0; i < loops; i++) {
    auto loop = std::make_unique<Impl::Loop>();
    loop->tracker = std::make_shared<ConnectionTracker>(
        timeouts, impl, impl->options.maxConnections == 0 ? 0 : perLoop);
    ConnectionTracker* tracker = loop->tracker.get();
    const uint16_t port = i == 0 ? impl->options.port : impl->port.load();
    try {
      loop->server = std::make_unique<RestServer>(restinio::own_io_context(), [&](auto& settings) {
        settings.address(impl->options.address)
            .port(port)
            .request_handler(
                [impl, tracker](const Request& req) { return impl->Dispatch(req, tracker); })
            .handle_request_timeout(impl->options.requestTimeout)
            // The deadlines of the head, the body and the idle time are the connection
            // watch's (finer than RESTinio's one limit on reading a whole request); this
            // limit, their sum, only backs them up.
            .read_next_http_message_timelimit(opts.headerTimeout + opts.bodyTimeout +
                                              opts.idleTimeout)
            .write_http_response_timelimit(opts.writeTimeout)
            // A second request slot keeps the connection reading while a request is
            // served, so a client that goes away is noticed and its request's context
            // ends.
            .max_pipelined_requests(2)
            .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                          .max_body_size(impl->options.maxBodyBytes)
                                          .max_field_count(serving::kMaxHeaderFields))
            .extra_data_factory(std::make_shared<serving::NoteFactory>())
            .max_parallel_connections(perLoop)
            .connection_state_listener(loop->tracker)
            .acceptor_options_setter([](restinio::acceptor_options_t& o) {
              o.set_option(asio::ip::tcp::acceptor::reuse_address(true));
              o.set_option(ReusePort(true));
            });
        if (i == 0) {
          settings.acceptor_post_bind_hook([impl](asio::ip::tcp::acceptor& acceptor) {
            impl->port = acceptor.local_endpoint().port();
          });
        }
      });
      loop->runner = std::make_unique<restinio::on_pool_runner_t<RestServer>>(1, *loop->server);
      std::promise<std::exception_ptr> started;
      auto result = started.get_future();
      loop->runner->start([&started]() noexcept { started.set_value(nullptr); },
                          [&started](std::exception_ptr ex) noexcept { started.set_value(ex); });
      if (std::exception_ptr ex = result.get()) {
        // The runner's own stop on this path can miss a pool that is still starting, so
        // end the I/O thread through its context.
        loop->server->io_context().stop();
        loop->runner->wait();
        loop->runner.reset();
        loop->server.reset();
        stopAll();
        return Fail(FaultText(ex));
      }
    } catch (const std::exception& e) {
      loop->runner.reset();
      loop->server.reset();
      stopAll();
      return Fail(e.what());
    }
    loop->sweeper = std::make_unique<asio::steady_timer>(loop->server->io_context());
    asio::post(loop->server->io_context(), [l = loop.get()] { l->Sweep(); });
    impl->loops.push_back(std::move(loop));
  }
  return Ok();
}

uint16_t HTTPServer::Port() const { return impl_->port; }

void HTTPServer::StopAccepting() {
  Impl* impl = impl_.get();
  for (auto& loop : impl->loops) {
    if (!loop->server || !loop->runner) continue;
    // close_async closes the acceptor (and RESTinio's timers) on the acceptor's own strand
    // but leaves the I/O context running, so open connections still get their replies.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    try {
      loop->server->close_async([closed]() noexcept { closed->set_value(); },
                                [closed](std::exception_ptr) noexcept { closed->set_value(); });
    } catch (const std::exception& e) {
      Logf("closing the listener failed: {}", e.what());
      continue;
    }
    // Bounded: with the I/O threads already gone nothing would run the close.
    (void)done.wait_for(std::chrono::seconds(5));
  }
}

bool HTTPServer::WaitIdle(Duration limit, Clock& clock) {
  Impl* impl = impl_.get();
  bool idle = false;
  {
    std::unique_lock lk(impl->mu);
    idle = clock.WaitCondition(lk, impl->cv, limit, [impl] { return impl->Idle(); });
  }
  impl->accessLog.Flush();
  return idle;
}

int HTTPServer::RunningRequests() const {
  return std::max(impl_->inflight.load(), impl_->pendingWrites.load());
}

int HTTPServer::RunningLimited() const { return impl_->limitedRunning.load(); }

uint64_t HTTPServer::BodyBytesHeld() const { return impl_->budget ? impl_->budget->held() : 0; }

HTTPMetrics& HTTPServer::Metrics() { return impl_->metrics; }

void HTTPServer::Wait() {
  for (auto& loop : impl_->loops) {
    if (loop->runner) loop->runner->wait();
  }
}

void HTTPServer::Stop() {
  Impl* impl = impl_.get();
  for (auto& loop : impl->loops) {
    if (loop->runner) {
      loop->runner->stop();
      loop->runner->wait();
    }
  }
  {
    std::unique_lock lk(impl->mu);
    impl->cv.wait(lk, [impl] { return impl->inflight.load() == 0; });
  }
  // Replies posted by request threads after the loops stopped still hold their connections.
  // Run them out now, while the server (and its connection limiter) still exists: left to the
  // I/O context's destructor, they would end their connections after the limiter is gone.
  for (auto& loop : impl->loops) {
    if (!loop->server) continue;
    try {
      asio::io_context& io = loop->server->io_context();
      io.restart();
      io.poll();
    } catch (...) {
    }
  }
  impl->loops.clear();
  impl->accessLog.Flush();
}

}  // namespace orvalo
