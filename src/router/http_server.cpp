#include "router/http_server.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <future>
#include <restinio/all.hpp>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/output.h"
#include "client/http_util.h"
#include "base/worker_pool.h"

namespace orvalo {
namespace {

// Ties each request's context to its connection, so that the context ends when the client
// goes away. Called by the I/O threads (state_changed) and by request threads.
class ConnectionTracker {
 public:
  void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    try {
      const auto cause = notice.cause();
      const auto id = notice.connection_id();
      if (restinio::holds_alternative<restinio::connection_state::accepted_t>(cause)) {
        std::lock_guard lk(mu_);
        live_.insert(id);
        return;
      }
      std::vector<std::weak_ptr<Context>> doomed;
      {
        std::lock_guard lk(mu_);
        live_.erase(id);
        auto it = contexts_.find(id);
        if (it != contexts_.end()) {
          doomed = std::move(it->second);
          contexts_.erase(it);
        }
      }
      for (auto& w : doomed) {
        if (auto c = w.lock()) c->Cancel();
      }
    } catch (...) {
      // Out of memory while tracking: the request contexts just end with their requests.
    }
  }

  // Registers a request's context on its connection; a connection already gone ends it.
  void Attach(restinio::connection_id_t id, const ContextPtr& ctx) {
    {
      std::lock_guard lk(mu_);
      if (live_.count(id) != 0) {
        auto& list = contexts_[id];
        std::erase_if(list, [](const std::weak_ptr<Context>& w) { return w.expired(); });
        list.push_back(ctx);
        return;
      }
    }
    ctx->Cancel();
  }

 private:
  std::mutex mu_;
  std::unordered_set<restinio::connection_id_t> live_;
  std::unordered_map<restinio::connection_id_t, std::vector<std::weak_ptr<Context>>> contexts_;
};

struct ServerTraits : public restinio::default_traits_t {
  using request_handler_t = restinio::router::express_router_t<>;
  using connection_state_listener_t = ConnectionTracker;
};

using RestServer = restinio::http_server_t<ServerTraits>;
using Router = restinio::router::express_router_t<>;

restinio::http_status_line_t StatusLine(int status) {
  std::string_view reason = http::StatusText(status);
  return restinio::http_status_line_t{restinio::http_status_code_t{static_cast<uint16_t>(status)},
                                      std::string(reason.empty() ? "Unknown" : reason)};
}

void Send(const restinio::request_handle_t& req, const HTTPReply& reply,
          restinio::write_status_cb_t written) {
  req->create_response(StatusLine(reply.status))
      .append_header(restinio::http_field::content_type, reply.contentType)
      .append_header_date_field()
      .set_body(reply.body)
      .done(std::move(written));
}

std::string ClientIP(const restinio::request_handle_t& req) {
  try {
    return req->remote_endpoint().address().to_string();
  } catch (...) {
    return "";
  }
}

std::string PathAndQuery(const restinio::request_handle_t& req) {
  return std::string(req->header().request_target());
}

std::string CurrentStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    out += names != nullptr ? names[i] : fmt::format("{}", frames[i]);
    out += "\n";
  }
  std::free(names);
  return out;
}

std::string FaultValue(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

std::string NowText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string AccessLine(std::chrono::system_clock::time_point when, int status, Duration latency,
                       std::string_view clientIP, std::string_view method,
                       std::string_view pathAndQuery) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &tm);
  return fmt::format("[HTTP] {} | {:3d} | {:>13} | {:>15} | {:<7} \"{}\"", stamp, status,
                     FormatDuration(latency), clientIP, method, pathAndQuery);
}

struct HTTPServer::Impl {
  HTTPServerOptions options;
  std::unique_ptr<Router> router = std::make_unique<Router>();
  std::shared_ptr<ConnectionTracker> tracker = std::make_shared<ConnectionTracker>();
  std::unique_ptr<RestServer> server;
  std::unique_ptr<restinio::on_pool_runner_t<RestServer>> runner;
  std::atomic<uint16_t> port{0};

  HTTPMetrics metrics;
  std::vector<std::pair<std::string, RouteGuard>> guards;  // fixed before Start()

  // Request threads still running, and replies handed to RESTinio but not yet written.
  mutable std::mutex mu;
  std::condition_variable cv;
  int inflight = 0;
  int pendingWrites = 0;

  void Done() {
    std::lock_guard lk(mu);
    inflight--;
    cv.notify_all();
  }

  void WriteDone() {
    std::lock_guard lk(mu);
    pendingWrites--;
    cv.notify_all();
  }

  // Counts the request, then sends its reply; the reply counts as pending until RESTinio
  // reports it written (or dropped with its connection).
  void Reply(const restinio::request_handle_t& req, const HTTPReply& reply, std::string_view route,
             std::string_view method, std::chrono::steady_clock::time_point received) {
    try {
      metrics.Observe(route, method, reply.status, std::chrono::steady_clock::now() - received);
    } catch (...) {
      // Out of memory while counting: the reply still goes out.
    }
    {
      std::lock_guard lk(mu);
      pendingWrites++;
    }
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto finish = [this, fired]() noexcept {
      if (!fired->exchange(true)) WriteDone();
    };
    try {
      Send(req, reply, [finish](const asio::error_code&) { finish(); });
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

  // The work of one request, on its own thread.
  void Serve(const restinio::request_handle_t& req, const RouteHandler& handler,
             const std::string& route, std::string param,
             std::chrono::steady_clock::time_point received) {
    std::string clientIP = ClientIP(req);
    std::string method(req->header().method().c_str());
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    tracker->Attach(req->connection_id(), ctx);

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
      std::optional<HTTPReply> refused = Guarded(route, r);
      reply = refused ? std::move(*refused) : handler(r);
    } catch (...) {
      std::string fault = FaultValue(std::current_exception());
      std::string stack = CurrentStack();
      WriteStderr(fmt::format("[Recovery] {} panic recovered: {}\n", NowText(), fault));
      Logf("[PANIC] {}\n请求路径: {} {}\n请求IP: {}\n堆栈信息:\n{}",
           fmt::format("Handler panic: {}", fault), method, r.path, clientIP, stack);
      reply = FaultReply();
    }
    try {
      Reply(req, reply, route, method, received);
    } catch (const std::exception& e) {
      Logf("sending the reply failed: {}", e.what());
    }
    PrintLine(AccessLine(std::chrono::system_clock::now(), reply.status,
                         std::chrono::steady_clock::now() - received, clientIP, method,
                         PathAndQuery(req)));
    cancel();
  }
};

HTTPServer::HTTPServer(HTTPServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.startThread) {
    // Request threads are reused: making a thread costs more than answering a probe.
    auto pool = std::make_shared<WorkerPool>();
    impl_->options.startThread = [pool](std::function<void()> work) {
      pool->Run(std::move(work));
    };
  }
}

HTTPServer::~HTTPServer() { Stop(); }

void HTTPServer::Handle(std::string method, std::string path, RouteHandler handler) {
  Add(std::move(method), std::move(path), std::move(handler), false);
}

void HTTPServer::HandleInline(std::string method, std::string path, RouteHandler handler) {
  Add(std::move(method), std::move(path), std::move(handler), true);
}

void HTTPServer::Guard(std::string prefix, RouteGuard guard) {
  impl_->guards.emplace_back(std::move(prefix), std::move(guard));
}

void HTTPServer::Add(std::string method, std::string path, RouteHandler handler, bool inlined) {
  Impl* impl = impl_.get();
  std::string route = path;
  bool catchAll = path.size() >= 2 && path.ends_with("/*");
  if (catchAll) route = path.substr(0, path.size() - 1) + ":any(.*)";
  auto shared = std::make_shared<RouteHandler>(std::move(handler));

  auto onRequest = [impl, shared, catchAll, inlined, pattern = path](
                       const restinio::request_handle_t& req,
                       restinio::router::route_params_t params) {
    auto received = std::chrono::steady_clock::now();
    std::string param = catchAll ? std::string(params["any"]) : std::string();
    {
      std::lock_guard lk(impl->mu);
      impl->inflight++;
    }
    if (inlined) {
      // A handler that never blocks: answered here, on the I/O thread, which saves the
      // hand-over to another thread and back.
      try {
        impl->Serve(req, *shared, pattern, std::move(param), received);
      } catch (...) {
      }
      impl->Done();
      return restinio::request_accepted();
    }
    try {
      impl->options.startThread(
          [impl, shared, pattern, req, param = std::move(param), received]() mutable {
            try {
              impl->Serve(req, *shared, pattern, std::move(param), received);
            } catch (...) {
              // Only the reporting itself can land here (out of memory); the thread must not
              // take the process down with it.
            }
            impl->Done();
          });
    } catch (...) {
      // No thread for the request: answer it here, quickly, as a fault.
      impl->Done();
      Logf("[PANIC] cannot start the request's thread: {}\n请求路径: {} {}\n请求IP: {}",
           FaultValue(std::current_exception()), req->header().method().c_str(),
           req->header().path(), ClientIP(req));
      HTTPReply reply = FaultReply();
      try {
        impl->Reply(req, reply, pattern, req->header().method().c_str(), received);
      } catch (...) {
      }
      PrintLine(AccessLine(std::chrono::system_clock::now(), reply.status,
                           std::chrono::steady_clock::now() - received, ClientIP(req),
                           req->header().method().c_str(), PathAndQuery(req)));
    }
    return restinio::request_accepted();
  };

  if (method == "GET") {
    impl->router->add_handler(restinio::http_method_get(), route, onRequest);
  } else if (method == "POST") {
    impl->router->add_handler(restinio::http_method_post(), route, onRequest);
  } else {
    throw std::invalid_argument("HTTPServer::Handle: unsupported method " + method);
  }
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
  impl->router->non_matched_request_handler([impl](const restinio::request_handle_t& req) {
    auto received = std::chrono::steady_clock::now();
    HTTPReply reply{404, "text/plain", "404 page not found"};
    try {
      impl->Reply(req, reply, kUnmatchedRoute, req->header().method().c_str(), received);
    } catch (...) {
    }
    PrintLine(AccessLine(std::chrono::system_clock::now(), 404,
                         std::chrono::steady_clock::now() - received, ClientIP(req),
                         req->header().method().c_str(), PathAndQuery(req)));
    return restinio::request_accepted();
  });

  try {
    impl->server = std::make_unique<RestServer>(restinio::own_io_context(), [impl](auto& settings) {
      settings.address(impl->options.address)
          .port(impl->options.port)
          .request_handler(std::move(impl->router))
          .handle_request_timeout(impl->options.requestTimeout)
          // A second request slot keeps the connection reading while a request is
          // served, so a client that goes away is noticed and its request's context
          // ends.
          .max_pipelined_requests(2)
          .incoming_http_msg_limits(
              restinio::incoming_http_msg_limits_t{}.max_body_size(impl->options.maxBodyBytes))
          .connection_state_listener(impl->tracker)
          .acceptor_post_bind_hook([impl](asio::ip::tcp::acceptor& acceptor) {
            impl->port = acceptor.local_endpoint().port();
          });
    });
    impl->runner = std::make_unique<restinio::on_pool_runner_t<RestServer>>(impl->options.ioThreads,
                                                                            *impl->server);
    std::promise<std::exception_ptr> started;
    auto result = started.get_future();
    impl->runner->start([&started]() noexcept { started.set_value(nullptr); },
                        [&started](std::exception_ptr ex) noexcept { started.set_value(ex); });
    if (std::exception_ptr ex = result.get()) {
      // The runner's own stop on this path can miss a pool that is still starting, so end
      // the I/O threads through their context.
      impl->server->io_context().stop();
      impl->runner->wait();
      impl->runner.reset();
      impl->server.reset();
      return Fail(FaultValue(ex));
    }
  } catch (const std::exception& e) {
    impl->runner.reset();
    impl->server.reset();
    return Fail(e.what());
  }
  return Ok();
}

uint16_t HTTPServer::Port() const { return impl_->port; }

void HTTPServer::StopAccepting() {
  Impl* impl = impl_.get();
  if (!impl->server || !impl->runner) return;
  // close_async closes the acceptor (and RESTinio's timers) on the acceptor's own strand but
  // leaves the I/O context running, so open connections still get their replies.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  try {
    impl->server->close_async([closed]() noexcept { closed->set_value(); },
                              [closed](std::exception_ptr) noexcept { closed->set_value(); });
  } catch (const std::exception& e) {
    Logf("closing the listener failed: {}", e.what());
    return;
  }
  // Bounded: with the I/O threads already gone nothing would run the close.
  (void)done.wait_for(std::chrono::seconds(5));
}

bool HTTPServer::WaitIdle(Duration limit) {
  Impl* impl = impl_.get();
  std::unique_lock lk(impl->mu);
  return impl->cv.wait_for(lk, limit,
                           [impl] { return impl->inflight == 0 && impl->pendingWrites == 0; });
}

int HTTPServer::RunningRequests() const {
  std::lock_guard lk(impl_->mu);
  return std::max(impl_->inflight, impl_->pendingWrites);
}

HTTPMetrics& HTTPServer::Metrics() { return impl_->metrics; }

void HTTPServer::Wait() {
  if (impl_->runner) impl_->runner->wait();
}

void HTTPServer::Stop() {
  Impl* impl = impl_.get();
  if (impl->runner) {
    impl->runner->stop();
    impl->runner->wait();
  }
  {
    std::unique_lock lk(impl->mu);
    impl->cv.wait(lk, [impl] { return impl->inflight == 0; });
  }
  impl->runner.reset();
  impl->server.reset();
}

}  // namespace orvalo
