#include "http/connection_watch.h"

namespace orvalo {

std::shared_ptr<ConnectionWatch> ConnectionWatch::New(ConnectionTimeouts timeouts) {
  return std::shared_ptr<ConnectionWatch>(new ConnectionWatch(timeouts));
}

std::shared_ptr<ConnectionWatch::Connection> ConnectionWatch::Add(int fd, TimePoint now) {
  std::shared_ptr<Connection> c(new Connection(shared_from_this(), fd, now, timeouts_.header));
  std::lock_guard lk(mu_);
  live_++;
  Index(c.get());
  return c;
}

Duration ConnectionWatch::TimeoutOf(const Connection* c) const {
  switch (c->phase_) {
    case Connection::Phase::kFresh:
    case Connection::Phase::kHead:
      return timeouts_.header;
    case Connection::Phase::kBody:
      return timeouts_.body;
    case Connection::Phase::kIdle:
      return timeouts_.idle;
  }
  return timeouts_.idle;
}

// A connection taken out of a set keeps its node, and Index puts the same node back with
// the new key: the several phase changes of every request move a connection within the
// sets without allocating. A node held by the connection is in no set.
void ConnectionWatch::Unindex(Connection* c) {
  if (c->deadlineNode_.empty()) c->deadlineNode_ = byDeadline_.extract({c->deadline_, c});
  if (c->idleNode_.empty()) c->idleNode_ = idle_.extract({c->since_, c});
}

namespace {

template <class Set>
void Put(Set& set, typename Set::node_type& node, typename Set::value_type key) {
  if (node.empty()) {
    set.insert(key);
    return;
  }
  node.value() = key;
  set.insert(std::move(node));
}

}  // namespace

void ConnectionWatch::Index(Connection* c) {
  if (!c->live_ || c->serving_ > 0) return;
  Put(byDeadline_, c->deadlineNode_, {c->deadline_, c});
  if (c->phase_ == Connection::Phase::kFresh || c->phase_ == Connection::Phase::kIdle) {
    Put(idle_, c->idleNode_, {c->since_, c});
  }
}

size_t ConnectionWatch::CloseExpired(TimePoint now, const std::function<void(int fd)>& close) {
  std::lock_guard lk(mu_);
  size_t n = 0;
  while (!byDeadline_.empty() && byDeadline_.begin()->first <= now) {
    Connection* c = byDeadline_.begin()->second;
    Unindex(c);
    c->live_ = false;
    live_--;
    close(c->fd_);
    n++;
  }
  return n;
}

bool ConnectionWatch::CloseOldestIdle(const std::function<void(int fd)>& close) {
  std::lock_guard lk(mu_);
  if (idle_.empty()) return false;
  Connection* c = idle_.begin()->second;
  Unindex(c);
  c->live_ = false;
  live_--;
  close(c->fd_);
  return true;
}

size_t ConnectionWatch::Live() const {
  std::lock_guard lk(mu_);
  return live_;
}

void ConnectionWatch::Connection::Enter(Phase phase, TimePoint now) {
  phase_ = phase;
  since_ = now;
  deadline_ = now + watch_->TimeoutOf(this);
}

void ConnectionWatch::Connection::HeadStarted(TimePoint now) {
  std::lock_guard lk(watch_->mu_);
  watch_->Unindex(this);
  // A fresh connection's head is due within the header deadline of the accept.
  if (phase_ == Phase::kFresh) {
    phase_ = Phase::kHead;
  } else {
    Enter(Phase::kHead, now);
  }
  watch_->Index(this);
}

void ConnectionWatch::Connection::BodyStarted(TimePoint now) {
  std::lock_guard lk(watch_->mu_);
  watch_->Unindex(this);
  Enter(Phase::kBody, now);
  watch_->Index(this);
}

void ConnectionWatch::Connection::MessageRead(TimePoint now) {
  std::lock_guard lk(watch_->mu_);
  watch_->Unindex(this);
  Enter(Phase::kIdle, now);
  watch_->Index(this);
}

void ConnectionWatch::Connection::RequestStarted() {
  std::lock_guard lk(watch_->mu_);
  watch_->Unindex(this);
  serving_++;
}

void ConnectionWatch::Connection::RequestDone(TimePoint now) {
  std::lock_guard lk(watch_->mu_);
  if (serving_ == 0) return;
  if (--serving_ > 0) return;
  // The phase the connection is in starts afresh: the time spent serving never counts
  // against a deadline.
  Enter(phase_ == Phase::kFresh ? Phase::kIdle : phase_, now);
  watch_->Index(this);
}

void ConnectionWatch::Connection::Closed() {
  std::lock_guard lk(watch_->mu_);
  if (!live_) return;
  watch_->Unindex(this);
  live_ = false;
  watch_->live_--;
}

}  // namespace orvalo
