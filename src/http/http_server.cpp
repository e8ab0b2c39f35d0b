#include "http/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio/detail/socket_option.hpp>
#include <future>
#include <limits>
#include <restinio/all.hpp>

#include "base/fault.h"
#include "base/output.h"
#include "base/worker_pool.h"
#include "http/dispatch.h"
#include "http/http_connection.h"

namespace orvalo {
namespace {

using serving::ConnectionTracker;
using serving::Request;
using serving::RestServer;
using serving::RouteKind;

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// The options with their defaults filled in: one I/O thread at least, and request threads
// from a pool when the caller gives no way to start them.
HTTPServerOptions Completed(HTTPServerOptions options) {
  if (options.ioThreads == 0) options.ioThreads = 1;
  if (!options.startThread) {
    // Request threads are reused: making a thread costs more than answering a probe.
    auto pool = std::make_shared<WorkerPool>();
    options.startThread = [pool](std::function<void()> work) { pool->Run(std::move(work)); };
  }
  return options;
}

}  // namespace

struct HTTPServer::Impl {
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

  explicit Impl(HTTPServerOptions options) : dispatcher(Completed(std::move(options))) {}

  serving::Dispatcher dispatcher;
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<uint16_t> port{0};
};

HTTPServer::HTTPServer(HTTPServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

HTTPServer::~HTTPServer() { Stop(); }

void HTTPServer::Handle(std::string method, std::string path, RouteHandler handler) {
  impl_->dispatcher.routes().Add(std::move(method), std::move(path), std::move(handler),
                                 RouteKind::kThread);
}

void HTTPServer::HandleInline(std::string method, std::string path, RouteHandler handler) {
  impl_->dispatcher.routes().Add(std::move(method), std::move(path), std::move(handler),
                                 RouteKind::kInline);
}

void HTTPServer::HandleLimited(std::string method, std::string path, RouteHandler handler) {
  impl_->dispatcher.routes().Add(std::move(method), std::move(path), std::move(handler),
                                 RouteKind::kLimited);
}

std::vector<std::pair<std::string, std::string>> HTTPServer::Routes() const {
  return impl_->dispatcher.routes().List();
}

void HTTPServer::HandleStatic(std::string method, std::string path, StaticLookup lookup) {
  impl_->dispatcher.routes().Add(std::move(method), std::move(path), nullptr, RouteKind::kStatic,
                                 std::move(lookup));
}

void HTTPServer::Guard(std::string prefix, RouteGuard guard) {
  impl_->dispatcher.routes().Guard(std::move(prefix), std::move(guard));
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
  const HTTPServerOptions& opts = impl->dispatcher.options();
  if (Status probed = ProbeBind(opts.address, opts.port); !probed) {
    return probed;
  }
  const size_t loops = opts.ioThreads;
  // The connection cap is shared out between the loops (the kernel spreads new
  // connections evenly over their acceptors).
  const size_t perLoop = opts.maxConnections == 0
                             ? std::numeric_limits<size_t>::max()
                             : std::max<size_t>(1, (opts.maxConnections + loops - 1) / loops);

  auto stopAll = [impl] {
    for (auto& loop : impl->loops) {
      if (loop->runner) {
        loop->runner->stop();
        loop->runner->wait();
      }
    }
    impl->loops.clear();
  };

  impl->dispatcher.MakeBudget();
  impl->dispatcher.Open();
  const ConnectionTimeouts timeouts{opts.headerTimeout, opts.bodyTimeout, opts.idleTimeout};
  for (size_t i = 0; i < loops; i++) {
    auto loop = std::make_unique<Impl::Loop>();
    loop->tracker = std::make_shared<ConnectionTracker>(timeouts, &impl->dispatcher,
                                                        opts.maxConnections == 0 ? 0 : perLoop);
    ConnectionTracker* tracker = loop->tracker.get();
    const uint16_t port = i == 0 ? opts.port : impl->port.load();
    try {
      loop->server = std::make_unique<RestServer>(restinio::own_io_context(), [&](auto& settings) {
        settings.address(opts.address)
            .port(port)
            .request_handler([impl, tracker, l = loop.get()](const Request& req) {
              if (serving::tlsReading) return impl->dispatcher.Dispatch(req, tracker);
              // A request already read, reached from the completion of a write: dispatched
              // from the loop afterwards. A reply made at once here would be queued while
              // RESTinio is still finishing that write, which it does not expect (a
              // pipelined request behind one that closes the connection).
              asio::post(l->server->io_context(),
                         [impl, tracker, req] { (void)impl->dispatcher.Dispatch(req, tracker); });
              return restinio::request_accepted();
            })
            .handle_request_timeout(opts.requestTimeout)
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
                                          .max_body_size(opts.maxBodyBytes)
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
  return impl_->dispatcher.WaitIdle(limit, clock);
}

int HTTPServer::RunningRequests() const { return impl_->dispatcher.RunningRequests(); }

int HTTPServer::RunningLimited() const { return impl_->dispatcher.RunningLimited(); }

uint64_t HTTPServer::BodyBytesHeld() const { return impl_->dispatcher.BodyBytesHeld(); }

HTTPMetrics& HTTPServer::Metrics() { return impl_->dispatcher.metrics(); }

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
  // Requests read but not yet dispatched are dropped with their connections.
  impl->dispatcher.Close();
  impl->dispatcher.WaitRequestsDone();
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
  impl->dispatcher.FlushAccessLog();
}

}  // namespace orvalo
