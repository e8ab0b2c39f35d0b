#include "http/connection_watch.h"

#include <algorithm>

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
  if (c->progressNode_.empty()) c->progressNode_ = byProgress_.extract({c->progress_, c});
  if (c->headlessNode_.empty()) c->headlessNode_ = headless_.extract({c->progress_, c});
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
  Put(byProgress_, c->progressNode_, {c->progress_, c});
  if (c->HeadlessPhase()) Put(headless_, c->headlessNode_, {c->progress_, c});
}

// Takes `c` out of the watch and hands its descriptor to `close`.
void ConnectionWatch::Report(Connection* c, const std::function<void(int fd)>& close) {
  Unindex(c);
  c->live_ = false;
  live_--;
  close(c->fd_);
}

size_t ConnectionWatch::CloseExpired(TimePoint now, const std::function<void(int fd)>& close) {
  std::lock_guard lk(mu_);
  size_t n = 0;
  while (!byDeadline_.empty() && byDeadline_.begin()->first <= now) {
    Report(byDeadline_.begin()->second, close);
    n++;
  }
  return n;
}

bool ConnectionWatch::CloseLeastProgress(const std::function<void(int fd)>& close) {
  std::lock_guard lk(mu_);
  if (byProgress_.empty()) return false;
  Report(byProgress_.begin()->second, close);
  return true;
}

size_t ConnectionWatch::CloseHeadlessOver(size_t keep, const std::function<void(int fd)>& close) {
  std::lock_guard lk(mu_);
  size_t n = 0;
  while (headless_.size() > keep) {
    Report(headless_.begin()->second, close);
    n++;
  }
  return n;
}

size_t ConnectionWatch::Live() const {
  std::lock_guard lk(mu_);
  return live_;
}

size_t ConnectionWatch::Headless() const {
  std::lock_guard lk(mu_);
  return headless_.size();
}

void ConnectionWatch::Connection::Enter(Phase phase, TimePoint now) {
  phase_ = phase;
  since_ = now;
  progress_ = now;
  deadline_ = now + watch_->TimeoutOf(this);
}

void ConnectionWatch::Connection::Progress(TimePoint now) {
  std::lock_guard lk(watch_->mu_);
  if (!live_ || now <= progress_) return;
  watch_->Unindex(this);
  progress_ = now;
  watch_->Index(this);
}

void ConnectionWatch::Connection::HeadStarted(TimePoint now) {
  std::lock_guard lk(watch_->mu_);
  watch_->Unindex(this);
  // A fresh connection's head is due within the header deadline of the accept.
  if (phase_ == Phase::kFresh) {
    phase_ = Phase::kHead;
    progress_ = std::max(progress_, now);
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
