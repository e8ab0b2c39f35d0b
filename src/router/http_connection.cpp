#include "router/http_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace orvalo::serving {
namespace {

using restinio::impl::http_parser_ctx_t;

http_parser_ctx_t& ParserContext(http_parser* parser) {
  return *reinterpret_cast<http_parser_ctx_t*>(parser->data);
}

SteadyTime Now() { return std::chrono::steady_clock::now(); }

void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

// Counts `length` more bytes of the current request's head; false past the limit.
bool CountHead(size_t length) {
  ConnectionSlot* slot = tlsCurrentSlot;
  if (slot == nullptr) return false;
  slot->headBytes += length;
  return slot->headBytes <= kMaxHeadBytes;
}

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
      // idle the longest makes room, so that new requests are still served.
      if (cap_ > 0 && watch_->Live() + 1 >= cap_) (void)watch_->CloseOldestIdle(ShutdownBoth);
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

int OnMessageBegin(http_parser*) {
  ConnectionSlot* slot = tlsCurrentSlot;
  if (slot == nullptr) return -1;  // a connection without a slot cannot be accounted for
  slot->BeginMessage();
  slot->watched->HeadStarted(Now());
  return 0;
}

int OnUrl(http_parser* parser, const char* at, size_t length) {
  if (!CountHead(length)) return -1;
  return restinio::impl::restinio_url_cb(parser, at, length);
}

int OnHeaderField(http_parser* parser, const char* at, size_t length) {
  if (!CountHead(length)) return -1;
  return restinio::impl::restinio_header_field_cb(parser, at, length);
}

int OnHeaderValue(http_parser* parser, const char* at, size_t length) {
  if (!CountHead(length)) return -1;
  return restinio::impl::restinio_header_value_cb(parser, at, length);
}

int OnHeadersComplete(http_parser* parser) {
  ConnectionSlot* slot = tlsCurrentSlot;
  if (slot == nullptr) return -1;
  http_parser_ctx_t& ctx = ParserContext(parser);
  // From here on, fields are chunked trailers.
  ctx.m_leading_headers_completed = true;
  // A protocol upgrade is not offered: such a request is an ordinary one (and its body,
  // if any, is read like any other).
  parser->upgrade = 0;
  try {
    slot->tracker->judge()->JudgeHead(*slot, *parser, ctx.m_header);
  } catch (...) {
    return -1;
  }
  const bool chunked = (parser->flags & F_CHUNKED) != 0;
  const bool sized = parser->content_length != ULLONG_MAX && parser->content_length > 0;
  switch (slot->body) {
    case BodyUse::kNone:
      return 1;  // the request ends with its head; its body is never read
    case BodyUse::kDrop:
      slot->watched->BodyStarted(Now());
      return 0;
    case BodyUse::kKeep:
      break;
  }
  if (chunked || sized) slot->watched->BodyStarted(Now());
  // RESTinio's own: reserves the announced length (charged to the budget by the judge).
  return restinio::impl::restinio_headers_complete_cb(parser);
}

int OnChunkHeader(http_parser* parser) {
  ConnectionSlot* slot = tlsCurrentSlot;
  if (slot == nullptr) return -1;
  if (slot->body != BodyUse::kKeep) return 0;  // a dropped body keeps no list of its chunks
  // RESTinio notes each chunk in a list: its growth is charged like the body's.
  auto& chunks = ParserContext(parser).m_chunked_info_block.m_chunks;
  if (parser->content_length != 0 && chunks.size() == chunks.capacity()) {
    const size_t more = std::max<size_t>(chunks.capacity(), 1);
    if (!slot->share.Grow(more * sizeof(chunks[0]))) return -1;
  }
  return restinio::impl::restinio_chunk_header_cb(parser);
}

int OnBody(http_parser* parser, const char* at, size_t length) {
  ConnectionSlot* slot = tlsCurrentSlot;
  if (slot == nullptr) return -1;
  if (slot->body != BodyUse::kKeep) return 0;
  http_parser_ctx_t& ctx = ParserContext(parser);
  if ((parser->flags & F_CHUNKED) != 0) {
    // A chunked body is held in a buffer that grows as it arrives; each larger buffer is
    // charged before it is made, the old one given back once it is gone. Past the per
    // request limit or the budget the connection is cut off.
    const uint64_t limit = slot->tracker->judge()->MaxBodyBytes();
    const uint64_t need = static_cast<uint64_t>(ctx.m_body.size()) + length;
    if (need > limit) return -1;
    if (need > ctx.m_body.capacity()) {
      const uint64_t capacity = std::min<uint64_t>(
          std::max<uint64_t>({need, 2 * static_cast<uint64_t>(ctx.m_body.capacity()), 4096}),
          limit);
      if (!slot->share.Grow(capacity)) return -1;
      try {
        std::string grown;
        grown.reserve(capacity);
        grown.append(ctx.m_body);
        ctx.m_body.swap(grown);
      } catch (...) {
        return -1;
      }
      slot->share.Shrink(slot->bufferCharged);
      slot->bufferCharged = capacity;
    }
  }
  return restinio::impl::restinio_body_cb(parser, at, length);
}

void OnMessageRead(http_parser*) {
  if (ConnectionSlot* slot = tlsCurrentSlot) slot->watched->MessageRead(Now());
}

}  // namespace orvalo::serving
