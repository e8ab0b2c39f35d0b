/*
 * Keeps one atomic count of bytes held against a limit, while each share remembers its own part
 * and gives back no more than that.
 */
#include "http/body_budget.h"

#include <algorithm>
#include <utility>

namespace orvalo {

bool BodyBudget::TryTake(uint64_t bytes) {
  uint64_t held = held_.load();
  do {
    // Subtracting avoids overflow in held + bytes: with limit 100 and 70 held, 40 is refused since
    // 70 > 60. A failed exchange reloads held, so the test runs again.
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

void BodyBudget::Give(uint64_t bytes) { held_.fetch_sub(bytes); }

BodyShare::BodyShare(BodyShare&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyShare& BodyShare::operator=(BodyShare&& other) noexcept {
  if (this != &other) {
    Reset();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyShare::Grow(uint64_t bytes) {
  if (!budget_ || !budget_->TryTake(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void BodyShare::Shrink(uint64_t bytes) {
  bytes = std::min(bytes, bytes_);
  // A share without a budget holds 0 bytes and returns here, before the pointer is used.
  if (bytes == 0) return;
  budget_->Give(bytes);
  bytes_ -= bytes;
}

void BodyShare::Reset() { Shrink(bytes_); }

}  // namespace orvalo
