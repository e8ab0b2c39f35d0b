// The memory that request bodies may hold at once, over all connections of the server.
//
// A body is charged before its bytes are stored: a body of announced length is charged
// whole when its head arrives, a chunked body as its buffer grows. A request whose charge
// does not fit is refused; what was charged goes back when its BodyShare goes, that is when
// the request is done (answered, failed, or its connection gone).
//
// Thread-safety: BodyBudget and the functions of different BodyShare objects may be used
// from any thread at once; one BodyShare belongs to one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace orvalo {

class BodyBudget {
 public:
  explicit BodyBudget(uint64_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` when they fit into what is left; whether they did.
  [[nodiscard]] bool TryTake(uint64_t bytes);
  // Gives back `bytes` taken before.
  void Give(uint64_t bytes);

  uint64_t limit() const { return limit_; }
  uint64_t held() const { return held_.load(); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
};

// A part of a budget held for one body; given back when the object goes. Move-only.
class BodyShare {
 public:
  BodyShare() = default;
  explicit BodyShare(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  ~BodyShare() { Reset(); }
  BodyShare(BodyShare&& other) noexcept;
  BodyShare& operator=(BodyShare&& other) noexcept;
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  // Holds `bytes` more when they fit; whether they did (false without a budget).
  [[nodiscard]] bool Grow(uint64_t bytes);
  // Gives back `bytes` of what is held (at most all of it).
  void Shrink(uint64_t bytes);
  // Gives back everything held.
  void Reset();

  uint64_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<BodyBudget> budget_;
  uint64_t bytes_ = 0;
};

}  // namespace orvalo
