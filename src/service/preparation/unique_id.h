// Short time-ordered ids for package, application and job names.
//
// An id is 8 characters of the alphabet "0-9A-Za-z" (digit value = position, so the
// alphabet ascends in byte order): the leading 8 base-62 digits of the wall-clock time in
// nanoseconds since 1970. For any present-day clock that time has 11 base-62 digits, so an
// id steps every 62^3 ns (238,328 ns) and ids compare in the order they were drawn.
//
// Within one process no id is handed out twice: when two draws fall into the same step, the
// later one takes the next value up, so ids stay strictly increasing even under concurrent
// callers or a wall clock that steps back. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace orvalo {

inline constexpr std::string_view kBase62Alphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// `n` in base 62, most significant digit first, no leading zeros ("0" for 0).
[[nodiscard]] std::string encodeBase62(uint64_t n);

// Draws ids from a time source; one generator never returns the same id twice.
class UniqueIDGenerator {
 public:
  // `now_ns` gives nanoseconds since 1970-01-01 UTC; called once per draw.
  explicit UniqueIDGenerator(std::function<uint64_t()> now_ns);

  [[nodiscard]] std::string Next();

 private:
  std::function<uint64_t()> now_ns_;
  // The last id handed out, as the number its 8 digits stand for.
  std::atomic<uint64_t> last_{0};
};

// A new id from the process-wide generator on the system clock.
[[nodiscard]] std::string GenerateUniqueID();

}  // namespace orvalo
