#include "http/http_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace orvalo::serving {
namespace {

SteadyTime Now() { return std::chrono::steady_clock::now(); }

void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace

void ConnectionSlot::BeginMessage() {
  headBytes = 0;
  body = BodyUse::kKeep;
  route = -1;
  refusal.reset();
  closeAfter = false;
  droppedBodyLength = 0;
  share.Reset();
  bufferCharged = 0;
}

std::string ConnectionSlot::ClientIP() const {
  try {
    return remote.address().to_string();
  } catch (...) {
    return "";
  }
}

ConnectionTracker::~ConnectionTracker() {
  for (const auto& [until, fd] : lingering_) ::close(fd);
}

void ConnectionTracker::state_changed(const restinio::connection_state::notice_t& notice) noexcept {
  try {
    const auto cause = notice.cause();
    const auto id = notice.connection_id();
    if (restinio::holds_alternative<restinio::connection_state::accepted_t>(cause)) {
      {
        std::lock_guard lk(mu_);
        live_.insert(id);
      }
      // At the cap the acceptor takes no further connection until one closes: the one
      // whose progress lies furthest back makes room, so that new requests are still
      // served. The new connection has no head yet: the headless ones beyond their share
      // make room for it first.
      if (cap_ > 0) {
        const size_t headless = std::max<size_t>(1, static_cast<size_t>(cap_ * kHeadlessShare));
        (void)watch_->CloseHeadlessOver(headless - 1, ShutdownBoth);
        if (watch_->Live() + 1 >= cap_) (void)watch_->CloseLeastProgress(ShutdownBoth);
      }
      tlsAcceptedBy = this;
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

void ConnectionTracker::Attach(restinio::connection_id_t id, const ContextPtr& ctx) {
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

std::shared_ptr<ConnectionSlot> ConnectionTracker::Adopt(int fd,
                                                         const asio::ip::tcp::endpoint& remote) {
  auto slot = std::make_shared<ConnectionSlot>();
  slot->tracker = shared_from_this();
  slot->watched = watch_->Add(fd, Now());
  slot->remote = remote;
  slot->share = BodyShare(judge_->Budget());
  return slot;
}

bool ConnectionTracker::Linger(int fd) {
  std::lock_guard lk(mu_);
  if (lingering_.size() >= kMaxLingering) return false;
  lingering_.emplace_back(Now() + kLingerTime, fd);
  return true;
}

void ConnectionTracker::Sweep(SteadyTime now) {
  (void)watch_->CloseExpired(now, ShutdownBoth);
  std::vector<int> due;
  {
    std::lock_guard lk(mu_);
    std::erase_if(lingering_, [&](const std::pair<SteadyTime, int>& l) {
      if (l.first > now) return false;
      due.push_back(l.second);
      return true;
    });
  }
  for (int fd : due) ::close(fd);
}

WatchedSocket::~WatchedSocket() {
  if (slot_) slot_->watched->Closed();
}

void WatchedSocket::Adopt() {
  ConnectionTracker* tracker = std::exchange(tlsAcceptedBy, nullptr);
  if (tracker == nullptr) return;  // not watched: the parser callbacks refuse its requests
  asio::error_code ec;
  asio::ip::tcp::endpoint remote = Base::remote_endpoint(ec);
  slot_ = tracker->Adopt(native_handle(), remote);
}

void WatchedSocket::shutdown(shutdown_type what, asio::error_code& ec) {
  // A lingering connection shuts only its sending side: the client still gets the end of
  // the reply, and what it still sends is not answered with a reset.
  if (slot_ && slot_->linger) what = shutdown_send;
  Base::shutdown(what, ec);
}

void WatchedSocket::shutdown(shutdown_type what) {
  asio::error_code ec;
  shutdown(what, ec);
  asio::detail::throw_error(ec, "shutdown");
}

void WatchedSocket::close(asio::error_code& ec) {
  if (slot_) {
    // Before the descriptor is closed (and can be reused): never reported again.
    slot_->watched->Closed();
    slot_->share.Reset();
    if (slot_->linger && is_open()) {
      slot_->linger = false;
      const int fd = release(ec);
      if (ec) return;
      if (!slot_->tracker->Linger(fd)) ::close(fd);
      return;
    }
  }
  Base::close(ec);
}

void WatchedSocket::close() {
  asio::error_code ec;
  close(ec);
  asio::detail::throw_error(ec, "close");
}

ServingMark::ServingMark(std::shared_ptr<ConnectionWatch::Connection> watched)
    : watched_(std::move(watched)) {
  if (watched_) watched_->RequestStarted();
}

void ServingMark::Done() {
  if (watched_ && !done_.exchange(true)) watched_->RequestDone(Now());
}

std::shared_ptr<ServingMark> RequestNote::StartServing() {
  if (!serving) serving = std::make_shared<ServingMark>(watched);
  return serving;
}

void NoteFactory::make_within(restinio::extra_data_buffer_t<data_t> buffer) {
  auto* note = new (buffer.get()) RequestNote();
  ConnectionSlot* slot = tlsCurrentSlot;
  if (slot == nullptr) return;
  note->watched = slot->watched;
  note->route = slot->route;
  note->refusal = std::move(slot->refusal);
  note->closeAfter = slot->closeAfter;
  note->droppedBodyLength = slot->droppedBodyLength;
  note->share = std::move(slot->share);
  slot->share = BodyShare(slot->tracker->judge()->Budget());
  slot->bufferCharged = 0;
  slot->refusal.reset();
}

}  // namespace orvalo::serving
