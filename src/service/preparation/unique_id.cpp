#include "service/preparation/unique_id.h"

#include <chrono>

namespace orvalo {
namespace {

constexpr int kIdLength = 8;
constexpr uint64_t kStep = 62ull * 62ull * 62ull;  // 238,328 ns: one step of an id

// Writes `v` as exactly kIdLength base-62 digits (leading zeros kept).
std::string FixedWidth(uint64_t v) {
  std::string out(kIdLength, '0');
  for (int i = kIdLength - 1; i >= 0; --i) {
    out[i] = kBase62Alphabet[v % 62];
    v /= 62;
  }
  return out;
}

uint64_t SystemNanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace

std::string encodeBase62(uint64_t n) {
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), kBase62Alphabet[n % 62]);
    n /= 62;
  }
  return out;
}

UniqueIDGenerator::UniqueIDGenerator(std::function<uint64_t()> now_ns)
    : now_ns_(std::move(now_ns)) {}

std::string UniqueIDGenerator::Next() {
  // The 8 leading digits of an 11-digit time are the time divided by 62^3. Even the largest
  // 64-bit time divided so stays far below 62^8, so the bumped value always fits 8 digits.
  // (A clock before 1996 has fewer than 11 digits; its ids are then the same quotient with
  // leading zeros, which keeps them unique and ordered.)
  const uint64_t from_clock = now_ns_() / kStep;
  uint64_t last = last_.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    next = from_clock > last ? from_clock : last + 1;
  } while (!last_.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return FixedWidth(next);
}

std::string GenerateUniqueID() {
  static UniqueIDGenerator generator(SystemNanos);
  return generator.Next();
}

}  // namespace orvalo
