// Short random ids for package, application and job names.
//
// An id is 8 characters of the alphabet "0-9A-Za-z" (digit value = position): the 8 base-62
// digits, leading zeros kept, of a value drawn uniformly below 62^8 (about 2.18e14).
//
// - Within one process no id is handed out twice: a value the generator already issued is
//   drawn again.
// - Across processes (replicas of the service, commands run side by side, children forked
//   from one parent) ids are independent draws from the kernel's random source, so two
//   processes clash only by chance: for n ids drawn in all, the chance of any duplicate is
//   about n^2 / (2 * 62^8), e.g. 2e-5 for 100,000 ids. Ids carry no time order.
//
// Thread-safe. Each issued value is remembered for the life of its generator (a few dozen
// bytes per id), which is what makes the in-process guarantee hold.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/reporter.h"

namespace orvalo {

inline constexpr std::string_view kBase62Alphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// `n` in base 62, most significant digit first, no leading zeros ("0" for 0).
[[nodiscard]] std::string encodeBase62(uint64_t n);

// Draws ids from a source of random 64-bit words; one generator never returns the same id
// twice.
class UniqueIDGenerator {
 public:
  // `random_word` returns uniformly random 64-bit words. It is called under the generator's
  // lock, so it needs no locking of its own, and as often as needed for one id: words that
  // would bias the reduction below 62^8 and words giving an already issued id are drawn
  // again (a source that only repeats issued values never lets Next return).
  explicit UniqueIDGenerator(std::function<uint64_t()> random_word);

  [[nodiscard]] std::string Next();

 private:
  std::mutex mu_;
  std::function<uint64_t()> random_word_;
  std::unordered_set<uint64_t> issued_;  // the values behind every id handed out
};

// A new id from the process-wide generator on the kernel's random source (getrandom(2);
// /dev/urandom, then std::random_device when that is unavailable: the first fallback of the
// process is reported to `reporter` as a warning logger line).
[[nodiscard]] std::string GenerateUniqueID(Reporter& reporter = *FullTerminalReporter());

}  // namespace orvalo
