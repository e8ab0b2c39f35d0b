// The acceptor of the server's loops, in place of RESTinio's own (a specialization for the
// server's traits, which RESTinio's server then instantiates).
//
// Each accept holds a slot of the loop's connection count from the moment it is started:
// the slot becomes the new connection's, or goes back, on every way out of the accept:
//   - a connection reset before or while it is accepted (its peer's address can no longer
//     be read) is closed at once, without becoming a connection;
//   - an accept that fails (no descriptor left, no memory) is tried again after
//     kAcceptRetryDelay, so a passing shortage never stops the loop from accepting;
//   - a connection that cannot be made (anything thrown) is closed.
// Past the cap the acceptor waits until a connection of its loop ends (RESTinio's limiter),
// as before.
//
// The count is kept under a mutex: a connection may end on a request thread, when the
// request held its last reference.
//
// Included at the end of http_connection.h, so that every place that instantiates the
// server's RESTinio types sees it.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <restinio/all.hpp>
#include <vector>

#include "http/http_connection.h"

namespace orvalo::serving {

// How long an accept that failed waits before it is tried again.
inline constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

}  // namespace orvalo::serving

namespace restinio {

template <>
struct connection_count_limit_types<orvalo::serving::ServerTraits> {
  using limiter_t = connection_count_limits::connection_count_limiter_t<default_strand_t>;
  using lifetime_monitor_t = connection_count_limits::connection_lifetime_monitor_t<limiter_t>;
};

namespace impl {

template <>
class acceptor_t<orvalo::serving::ServerTraits> final
    : public std::enable_shared_from_this<acceptor_t<orvalo::serving::ServerTraits>>,
      protected connection_count_limits::impl::acceptor_callback_iface_t {
  using Traits = orvalo::serving::ServerTraits;
  using Limiter = connection_count_limit_types<Traits>::limiter_t;
  using Slot = connection_count_limit_types<Traits>::lifetime_monitor_t;

 public:
  using connection_factory_t = impl::connection_factory_t<Traits>;
  using connection_factory_shared_ptr_t = std::shared_ptr<connection_factory_t>;
  using logger_t = Traits::logger_t;
  using strand_t = Traits::strand_t;
  using stream_socket_t = Traits::stream_socket_t;

  template <typename Settings>
  acceptor_t(Settings& settings, asio::io_context& io, connection_factory_shared_ptr_t factory,
             logger_t&)
      : port_(settings.port()),
        protocol_(settings.protocol()),
        address_(settings.address()),
        optionsSetter_(settings.acceptor_options_setter()),
        acceptor_(io),
        postBind_(settings.giveaway_acceptor_post_bind_hook()),
        executor_(io.get_executor()),
        openClose_(io.get_executor()),
        factory_(std::move(factory)),
        limiter_(
            this,
            connection_count_limits::max_parallel_connections_t{
                settings.max_parallel_connections()},
            connection_count_limits::max_active_accepts_t{settings.concurrent_accepts_count()}) {
    const size_t n = std::max<size_t>(1, settings.concurrent_accepts_count());
    sockets_.reserve(n);
    retries_.reserve(n);
    for (size_t i = 0; i < n; i++) {
      sockets_.emplace_back(io);
      retries_.emplace_back(io);
    }
  }

  // Binds, listens and starts accepting; throws what binding or listening throws (the
  // listener is closed then).
  void open();
  // Closes the listener; accepts in flight end without a connection.
  void close();
  strand_t& get_open_close_operations_executor() noexcept { return openClose_; }

 private:
  void call_accept_now(std::size_t index) noexcept override;
  void schedule_next_accept_attempt(std::size_t index) noexcept override;
  void AcceptNext(std::size_t index) noexcept { limiter_.accept_next(index); }
  void Accepted(std::size_t index, const asio::error_code& ec) noexcept;
  void RetryLater(std::size_t index) noexcept;

  const std::uint16_t port_;
  const asio::ip::tcp protocol_;
  const restinio::details::address_variant_t address_;
  std::unique_ptr<acceptor_options_setter_t> optionsSetter_;
  asio::ip::tcp::acceptor acceptor_;
  acceptor_post_bind_hook_t postBind_;
  default_asio_executor executor_;
  strand_t openClose_;
  connection_factory_shared_ptr_t factory_;
  std::vector<stream_socket_t> sockets_;
  std::vector<asio::steady_timer> retries_;
  Limiter limiter_;
};

inline void acceptor_t<orvalo::serving::ServerTraits>::open() {
  if (acceptor_.is_open()) return;
  asio::ip::tcp::endpoint ep{protocol_, port_};
  if (const auto* text = get_if<std::string>(&address_)) {
    std::string host = *text;
    if (host == "localhost") host = "127.0.0.1";
    if (host == "ip6-localhost") host = "::1";
    ep.address(asio::ip::make_address(host));
  } else if (const auto* ip = get_if<asio::ip::address>(&address_)) {
    ep.address(*ip);
  }
  try {
    acceptor_.open(ep.protocol());
    {
      acceptor_options_t options{acceptor_};
      (*optionsSetter_)(options);
    }
    acceptor_.bind(ep);
    if (postBind_) postBind_(acceptor_);
    acceptor_.listen(asio::socket_base::max_listen_connections);
  } catch (...) {
    asio::error_code ignored;
    if (acceptor_.is_open()) acceptor_.close(ignored);
    throw;
  }
  for (size_t i = 0; i < sockets_.size(); i++) AcceptNext(i);
}

inline void acceptor_t<orvalo::serving::ServerTraits>::close() {
  asio::error_code ignored;
  if (acceptor_.is_open()) acceptor_.close(ignored);
  for (auto& timer : retries_) timer.cancel();
}

inline void acceptor_t<orvalo::serving::ServerTraits>::call_accept_now(std::size_t index) noexcept {
  try {
    acceptor_.async_accept(sockets_[index].lowest_layer(),
                           asio::bind_executor(executor_, [index, self = shared_from_this()](
                                                              const asio::error_code& ec) noexcept {
                             self->Accepted(index, ec);
                           }));
  } catch (...) {
    // Out of memory: the slot taken for this accept goes back, and it is tried again.
    { Slot slot{&limiter_}; }
    RetryLater(index);
  }
}

inline void acceptor_t<orvalo::serving::ServerTraits>::schedule_next_accept_attempt(
    std::size_t index) noexcept {
  try {
    asio::post(asio::bind_executor(
        executor_, [index, self = shared_from_this()]() noexcept { self->AcceptNext(index); }));
  } catch (...) {
    // Out of memory: the index waits for the next connection to end.
  }
}

inline void acceptor_t<orvalo::serving::ServerTraits>::Accepted(
    std::size_t index, const asio::error_code& ec) noexcept {
  {
    // The slot this accept held: the new connection's, or given back at the end of this
    // block.
    Slot slot{&limiter_};
    stream_socket_t socket = std::move(sockets_[index]);
    if (ec) {
      asio::error_code ignored;
      socket.close(ignored);
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      RetryLater(index);
      return;
    }
    try {
      asio::error_code gone;
      const asio::ip::tcp::endpoint remote = socket.remote_endpoint(gone);
      if (gone) {
        // Reset before it could be served: nothing to answer.
        asio::error_code ignored;
        socket.close(ignored);
      } else {
        auto connection =
            factory_->create_new_connection(std::move(socket), remote, std::move(slot));
        connection->init();
      }
    } catch (...) {
      // The connection could not be made: its socket closes with it, and its slot goes back.
    }
  }
  if (acceptor_.is_open()) AcceptNext(index);
}

inline void acceptor_t<orvalo::serving::ServerTraits>::RetryLater(std::size_t index) noexcept {
  try {
    retries_[index].expires_after(orvalo::serving::kAcceptRetryDelay);
    retries_[index].async_wait([index, self = shared_from_this()](const asio::error_code& ec) {
      if (!ec && self->acceptor_.is_open()) self->AcceptNext(index);
    });
  } catch (...) {
  }
}

}  // namespace impl
}  // namespace restinio
