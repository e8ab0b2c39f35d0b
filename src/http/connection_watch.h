// The deadlines of the connections of one event loop, and which of them to close first
// when there are too many.
//
// A connection is always in one phase, with a deadline counted from the phase's start:
//   fresh  accepted, no request yet      its head must arrive within `header` of the accept
//   head   a request's head is arriving  within `header` of its first byte (after idling)
//   body   its head is complete          the body must arrive within `body` of that
//   idle   the last request was read     the next one must start within `idle`
// While a request is being served (from its hand-over to its handler until its reply has
// been written) no deadline applies at all: a request may run for hours. When the last one
// is done, the phase the connection is in starts afresh from then.
//
// A connection makes progress when bytes of a request arrive (Progress) and when it moves
// to another phase. When there are too many connections, the one whose last progress lies
// furthest back goes first, whatever its phase (fresh, head, body or idle); one serving a
// request never does. The connections without a complete head (fresh or reading a head) can
// also be held to a number of their own, the ones with the oldest progress going first.
//
// The watch only finds the connections to close and hands their descriptors to the caller,
// who closes them. Each connection is reported once.
//
// Thread-safety: every function of the watch and of its connections may be called from
// any thread (one mutex per watch). A Connection holds its watch.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/duration.h"

namespace orvalo {

struct ConnectionTimeouts {
  Duration header = std::chrono::seconds(10);
  Duration body = std::chrono::seconds(60);
  Duration idle = std::chrono::seconds(60);
};

class ConnectionWatch : public std::enable_shared_from_this<ConnectionWatch> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  class Connection;

  static std::shared_ptr<ConnectionWatch> New(ConnectionTimeouts timeouts);
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // A connection accepted at `now`, known by its descriptor `fd`. It stays watched until
  // it is closed (Connection::Closed or its destruction).
  std::shared_ptr<Connection> Add(int fd, TimePoint now);

  // Calls `close` with the descriptor of every connection whose deadline has passed at
  // `now` (none serving a request); the number of them. Each connection is reported once.
  // `close` runs under the watch's lock, so the descriptor cannot be closed (and reused)
  // meanwhile; it must not call into the watch.
  size_t CloseExpired(TimePoint now, const std::function<void(int fd)>& close);
  // The same for the connection whose last progress lies furthest back (none serving a
  // request); false when every connection is serving one.
  bool CloseLeastProgress(const std::function<void(int fd)>& close);
  // The same for the connections without a complete head beyond `keep` of them, those with
  // the oldest progress first; the number closed.
  size_t CloseHeadlessOver(size_t keep, const std::function<void(int fd)>& close);
  // Connections watched and not yet reported.
  size_t Live() const;
  // Of which without a complete head (fresh or reading a head), none serving a request.
  size_t Headless() const;

 private:
  explicit ConnectionWatch(ConnectionTimeouts timeouts) : timeouts_(timeouts) {}

  using Key = std::pair<TimePoint, Connection*>;
  void Unindex(Connection* c);
  void Index(Connection* c);
  void Report(Connection* c, const std::function<void(int fd)>& close);
  Duration TimeoutOf(const Connection* c) const;

  const ConnectionTimeouts timeouts_;
  mutable std::mutex mu_;
  std::set<Key> byDeadline_;  // live connections serving nothing, by deadline
  std::set<Key> byProgress_;  // the same, by their last progress
  std::set<Key> headless_;    // those of them fresh or reading a head, by their last progress
  size_t live_ = 0;
};

class ConnectionWatch::Connection {
 public:
  ~Connection() { Closed(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Bytes of a request have arrived.
  void Progress(TimePoint now);
  // The first byte of a request has arrived.
  void HeadStarted(TimePoint now);
  // The request's head is complete and a body follows.
  void BodyStarted(TimePoint now);
  // The whole request has been read.
  void MessageRead(TimePoint now);
  // A request read on this connection is being served; RequestDone() when its reply has
  // been written (or dropped). Several may overlap (pipelining).
  void RequestStarted();
  void RequestDone(TimePoint now);
  // The descriptor is closed: the connection is never reported again.
  void Closed();

  int fd() const { return fd_; }

 private:
  friend class ConnectionWatch;
  enum class Phase { kFresh, kHead, kBody, kIdle };

  Connection(std::shared_ptr<ConnectionWatch> watch, int fd, TimePoint now, Duration header)
      : watch_(std::move(watch)), fd_(fd), since_(now), deadline_(now + header), progress_(now) {}
  bool HeadlessPhase() const { return phase_ == Phase::kFresh || phase_ == Phase::kHead; }

  // All below guarded by watch_->mu_.
  void Enter(Phase phase, TimePoint now);

  const std::shared_ptr<ConnectionWatch> watch_;
  const int fd_;
  Phase phase_ = Phase::kFresh;
  TimePoint since_;     // start of the phase
  TimePoint deadline_;  // end of the phase
  TimePoint progress_;  // the last progress
  int serving_ = 0;
  bool live_ = true;  // watched and not yet reported
  // The connection's nodes of the sets while it is out of them (see Unindex).
  std::set<Key>::node_type deadlineNode_;
  std::set<Key>::node_type progressNode_;
  std::set<Key>::node_type headlessNode_;
};

}  // namespace orvalo
