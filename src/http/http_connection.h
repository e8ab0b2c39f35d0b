// The connections of the HTTP server as RESTinio runs them, with what RESTinio does not do
// by itself. Private to the server (http_server.cpp, dispatch.cpp, parser_override.cpp).
//
// RESTinio reads a request whole (head and body) before its handler sees it, knows one
// read deadline for the whole request, and keeps no account of memory across connections.
// Here, through the points RESTinio leaves open (its parser callbacks: parser_override.h,
// the socket type, the request's extra data and the connection state listener):
//   - the head of a request is judged as soon as it is complete, before any byte of its
//     body is read (HeadJudge): a refusal (a malformed head, a guard's refusal, no room in
//     the body budget) is answered without the body, which is never read; a body that no
//     route reads is dropped as it arrives; any other body is charged to the body budget
//     before it is stored;
//   - the head may hold kMaxHeadBytes at most (request line, fields and trailers);
//   - every connection has the deadlines of ConnectionWatch, and when the connections of a
//     loop reach its cap the one whose last progress lies furthest back (whatever its phase,
//     never one serving a request) is closed, so a new one can be accepted; the connections
//     without a complete head hold at most kHeadlessShare of the cap, the ones with the
//     oldest progress closed first;
//   - a connection closed after a refusal whose body was left unread keeps its receiving
//     side open for kLingerTime after the reply, so the client can read the reply before
//     the closed socket resets the connection.
//
// How the pieces find each other: each connection's socket (WatchedSocket) owns a
// ConnectionSlot, made by the loop's ConnectionTracker when the socket first reads. While
// one of the socket's read or write completions runs, its slot is the thread's current
// slot: RESTinio parses, and makes the request object, only inside those completions, on
// the loop's one thread, so the parser callbacks and the request's extra data
// (RequestNote) find the connection there.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <restinio/all.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "http/body_budget.h"
#include "http/connection_watch.h"
#include "http/parser_override.h"
#include "http/reply.h"

namespace orvalo::serving {

// The largest request head (request line, header fields and chunked trailers, counted by
// their bytes) and the most fields it may have: a head is held in memory whole. A larger
// one closes the connection without a reply.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
inline constexpr size_t kMaxHeaderFields = 128;
// How long a connection closed after a refusal keeps its receiving side open, and how many
// such connections a loop keeps at most (more are closed at once).
inline constexpr auto kLingerTime = std::chrono::seconds(1);
inline constexpr size_t kMaxLingering = 16;
// The part of a loop's connection cap that connections without a complete head (anonymous:
// nothing of a request is known yet) may hold.
inline constexpr double kHeadlessShare = 0.5;
// How often a loop looks for connections over their deadlines.
inline constexpr auto kSweepPeriod = std::chrono::milliseconds(250);

using SteadyTime = std::chrono::steady_clock::time_point;

// What happens to the body of the request being read.
enum class BodyUse {
  kKeep,  // stored for the handler (charged to the budget)
  kDrop,  // read and dropped as it arrives: nothing will read it
  kNone,  // never read: the request is refused on its head
};

class ConnectionTracker;

// One connection as the server sees it, and the verdict on the request being read.
// Used on the loop's thread (it may be destroyed elsewhere, with its connection).
struct ConnectionSlot {
  std::shared_ptr<ConnectionTracker> tracker;
  std::shared_ptr<ConnectionWatch::Connection> watched;
  asio::ip::tcp::endpoint remote;
  // The connection's receiving side stays open for a moment after it is closed.
  bool linger = false;

  // The request being read, from its first byte until its request object is made.
  size_t headBytes = 0;
  BodyUse body = BodyUse::kKeep;
  int route = -1;                    // the judge's route for it; -1: none
  std::optional<HTTPReply> refusal;  // answered with this, its body never read
  bool closeAfter = false;           // the connection closes after the reply
  uint64_t droppedBodyLength = 0;    // an announced body over the limit, dropped (413)
  BodyShare share;                   // the budget the body holds
  uint64_t bufferCharged = 0;        // of which a chunked body's buffer

  // A new request starts: the verdict on the previous one is gone (handed over or void).
  void BeginMessage();
  std::string ClientIP() const;
};

// Decides on a request once its head has arrived, on the loop's thread: fills the slot's
// verdict (body, route, refusal, closeAfter, droppedBodyLength, share). May throw (the
// connection is then closed).
class HeadJudge {
 public:
  virtual ~HeadJudge() = default;
  virtual void JudgeHead(ConnectionSlot& slot, const http_parser& parser,
                         const restinio::http_request_header_t& header) = 0;
  // The largest body one request may have.
  virtual uint64_t MaxBodyBytes() const = 0;
  // The budget of every body held at once.
  virtual const std::shared_ptr<BodyBudget>& Budget() const = 0;
};

// The connections of one loop: RESTinio's state listener, the maker of the slots, the
// deadlines and the cap, and the descriptors lingering after their close. Also ties each
// request's context to its connection, so that the context ends when the client goes away.
// Called on the loop's thread, and Attach() from request threads.
class ConnectionTracker : public std::enable_shared_from_this<ConnectionTracker> {
 public:
  // `cap`: connections of this loop at most (0: no cap).
  ConnectionTracker(ConnectionTimeouts timeouts, HeadJudge* judge, size_t cap)
      : watch_(ConnectionWatch::New(timeouts)), judge_(judge), cap_(cap) {}
  ~ConnectionTracker();
  ConnectionTracker(const ConnectionTracker&) = delete;
  ConnectionTracker& operator=(const ConnectionTracker&) = delete;

  void state_changed(const restinio::connection_state::notice_t& notice) noexcept;

  // Registers a request's context on its connection; a connection already gone ends it.
  void Attach(restinio::connection_id_t id, const ContextPtr& ctx);

  // The slot of the connection on descriptor `fd`, just accepted.
  std::shared_ptr<ConnectionSlot> Adopt(int fd, const asio::ip::tcp::endpoint& remote);
  // Takes `fd` (its sending side shut) to close after kLingerTime; false when too many
  // wait already (the caller closes it).
  bool Linger(int fd);
  // Shuts the connections over their deadlines and closes the lingering descriptors whose
  // time is up.
  void Sweep(SteadyTime now);

  HeadJudge* judge() const { return judge_; }

 private:
  const std::shared_ptr<ConnectionWatch> watch_;
  HeadJudge* const judge_;
  const size_t cap_;

  std::mutex mu_;
  std::unordered_set<restinio::connection_id_t> live_;
  std::unordered_map<restinio::connection_id_t, std::vector<std::weak_ptr<Context>>> contexts_;
  std::vector<std::pair<SteadyTime, int>> lingering_;
};

// The slot whose socket completion runs on this thread (null outside of one).
inline thread_local ConnectionSlot* tlsCurrentSlot = nullptr;
// Whether the socket completion running on this thread is a read's (RESTinio parses only
// there, and may reach the request handler from a write's completion too, for a request
// already read behind the one just answered).
inline thread_local bool tlsReading = false;
// The tracker of the connection accepted last on this thread, until its socket first reads:
// RESTinio tells the listener of a new connection and then, at once and on the same
// thread, starts its first read.
inline thread_local ConnectionTracker* tlsAcceptedBy = nullptr;

class CurrentSlot {
 public:
  explicit CurrentSlot(ConnectionSlot* slot, bool reading = false)
      : saved_(std::exchange(tlsCurrentSlot, slot)),
        wasReading_(std::exchange(tlsReading, reading)) {}
  ~CurrentSlot() {
    tlsCurrentSlot = saved_;
    tlsReading = wasReading_;
  }
  CurrentSlot(const CurrentSlot&) = delete;
  CurrentSlot& operator=(const CurrentSlot&) = delete;

 private:
  ConnectionSlot* saved_;
  bool wasReading_;
};

// The socket of one connection: a TCP socket whose read and write completions run with its
// slot as the current one, and whose close marks the connection closed (and lingers when
// the slot asks for it).
class WatchedSocket : public asio::ip::tcp::socket {
  using Base = asio::ip::tcp::socket;

 public:
  using Base::Base;
  WatchedSocket(WatchedSocket&&) noexcept = default;
  WatchedSocket& operator=(WatchedSocket&&) = default;
  ~WatchedSocket();

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (!slot_) Adopt();
    Base::async_read_some(buffers, Within(std::forward<Handler>(handler), /*reading=*/true));
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    Base::async_write_some(buffers, Within(std::forward<Handler>(handler)));
  }

  void shutdown(shutdown_type what, asio::error_code& ec);
  void shutdown(shutdown_type what);
  void close(asio::error_code& ec);
  void close();

 private:
  void Adopt();

  // Runs `handler` with the slot as the current one; bytes read are the connection's
  // progress.
  template <typename Handler>
  auto Within(Handler&& handler, bool reading = false) {
    auto executor = asio::get_associated_executor(handler, get_executor());
    return asio::bind_executor(executor,
                               [slot = slot_, reading, inner = std::forward<Handler>(handler)](
                                   const asio::error_code& ec, std::size_t bytes) mutable {
                                 if (reading && bytes > 0 && slot)
                                   slot->watched->Progress(std::chrono::steady_clock::now());
                                 CurrentSlot current(slot.get(), reading);
                                 inner(ec, bytes);
                               });
  }

  std::shared_ptr<ConnectionSlot> slot_;
};

// Marks a request as being served on its connection (no deadline applies meanwhile) until
// Done() or the mark's end, whichever comes first.
class ServingMark {
 public:
  explicit ServingMark(std::shared_ptr<ConnectionWatch::Connection> watched);
  ~ServingMark() { Done(); }
  ServingMark(const ServingMark&) = delete;
  ServingMark& operator=(const ServingMark&) = delete;
  void Done();

 private:
  std::shared_ptr<ConnectionWatch::Connection> watched_;
  std::atomic<bool> done_{false};
};

// What the head decided about a request, carried in the request object from the parser to
// the dispatcher. Its share of the body budget goes back when the request object goes.
struct RequestNote {
  std::shared_ptr<ConnectionWatch::Connection> watched;  // null: not watched
  int route = -1;
  std::optional<HTTPReply> refusal;
  bool closeAfter = false;
  uint64_t droppedBodyLength = 0;
  BodyShare share;
  std::shared_ptr<ServingMark> serving;  // set by the dispatcher
  std::string requestID;                 // set by the dispatcher (http/request_id.h)

  // Marks the request as served (see ServingMark); the mark to end once its reply is written.
  std::shared_ptr<ServingMark> StartServing();
};

// Makes each request's note from the verdict of the current slot.
struct NoteFactory {
  using data_t = RequestNote;
  void make_within(restinio::extra_data_buffer_t<data_t> buffer);
};

using Request = restinio::generic_request_handle_t<RequestNote>;
using RequestHandler = std::function<restinio::request_handling_status_t(Request)>;

// One event loop on one thread: no strands needed, and no request is handed between I/O
// threads.
struct ServerTraits
    : public restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t,
                                RequestHandler, restinio::noop_strand_t, WatchedSocket> {
  using http_methods_mapper_t = WatchedHttpMethods;
  using connection_state_listener_t = ConnectionTracker;
  using extra_data_factory_t = NoteFactory;
  static constexpr bool use_connection_count_limiter = true;
};

using RestServer = restinio::http_server_t<ServerTraits>;

}  // namespace orvalo::serving

// The server's own acceptor (it must be seen wherever RestServer is instantiated).
#include "http/acceptor.h"  // IWYU pragma: export
