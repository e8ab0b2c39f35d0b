#include "service/preparation/unique_id.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace orvalo {
namespace {

constexpr int kIdLength = 8;
constexpr uint64_t kIdValues = 218340105584896ull;  // 62^8: the number of distinct ids
static_assert(kIdValues == 62ull * 62 * 62 * 62 * 62 * 62 * 62 * 62);
// Words at or above the largest multiple of 62^8 below 2^64 are drawn again, so
// that `word % 62^8` is uniform (about one word in 300,000 is refused).
constexpr uint64_t kAcceptBelow = UINT64_MAX - UINT64_MAX % kIdValues;
static_assert(kAcceptBelow % kIdValues == 0 && UINT64_MAX - kAcceptBelow < kIdValues);

// Writes `v` as exactly kIdLength base-62 digits (leading zeros kept).
std::string FixedWidth(uint64_t v) {
  std::string out(kIdLength, '0');
  for (int i = kIdLength - 1; i >= 0; --i) {
    out[i] = kBase62Alphabet[v % 62];
    v /= 62;
  }
  return out;
}

// The kernel's random source is read afresh for every word, never buffered: a buffer of
// random bytes would be copied into every child forked from this process, and parent and
// children would then hand out the same ids.

// Fills `buf` from getrandom(2); false when the call is unavailable or fails for good.
bool FillFromGetrandom(unsigned char* buf, size_t len, int* err) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(buf + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    got += static_cast<size_t>(n);  // a short read is continued, not trusted as complete
  }
  return true;
}

// Fills `buf` from /dev/urandom; false when it cannot be opened or read.
bool FillFromURandom(unsigned char* buf, size_t len) {
  int fd = -1;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == len;
}

// The last resort when no random source of the system answers: a mix of what differs
// between processes and between calls (pid, thread, both clocks, a counter), spread by the
// SplitMix64 finaliser. Not secret, but a forked child differs from its parent by its pid,
// and the generator still never repeats an id within the process.
uint64_t MixedWord() {
  static std::atomic<uint64_t> counter{0};
  uint64_t x = static_cast<uint64_t>(::getpid()) << 32;
  x ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
  x ^= static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  x += static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
       0x9E3779B97F4A7C15ull;
  x += counter.fetch_add(1, std::memory_order_relaxed) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The notice that ids no longer come from the kernel, and why: kept by the random source
// (which runs under the generator's lock and has no reporter) until the caller that drew
// the id reports it. Once per process.
struct FallbackNotice {
  std::mutex mu;
  bool given = false;
  std::optional<std::string> pending;
};

FallbackNotice& Notice() {
  static FallbackNotice* notice = new FallbackNotice;  // used until the process ends
  return *notice;
}

void ReportFallback(const std::string& why) {
  FallbackNotice& n = Notice();
  std::lock_guard lock(n.mu);
  if (n.given) return;
  n.given = true;
  n.pending = "unique ids: " + why;
}

void ReportPendingFallback(Reporter& reporter) {
  FallbackNotice& n = Notice();
  std::optional<std::string> text;
  {
    std::lock_guard lock(n.mu);
    text = std::move(n.pending);
    n.pending.reset();
  }
  if (text) reporter.LoggerLine(ReportLevel::kWarning, *text);
}

uint64_t SystemRandomWord() {
  // Once getrandom has failed for good (an old kernel, a sandbox that forbids it), it is
  // not asked again.
  static std::atomic<bool> getrandom_usable{true};
  unsigned char buf[sizeof(uint64_t)];
  uint64_t word = 0;
  if (getrandom_usable.load(std::memory_order_relaxed)) {
    int err = 0;
    if (FillFromGetrandom(buf, sizeof buf, &err)) {
      std::memcpy(&word, buf, sizeof word);
      return word;
    }
    getrandom_usable.store(false, std::memory_order_relaxed);
    ReportFallback(std::string("getrandom failed (") + std::strerror(err) +
                   "); drawing from /dev/urandom instead");
  }
  if (FillFromURandom(buf, sizeof buf)) {
    std::memcpy(&word, buf, sizeof word);
    return word;
  }
  try {
    std::random_device device;  // one per word, for the same reason as above
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (const std::exception& e) {
    ReportFallback(std::string("no system random source (") + e.what() +
                   "); ids are mixed from the process id, the clocks and a counter");
    return MixedWord();
  }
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

UniqueIDGenerator::UniqueIDGenerator(std::function<uint64_t()> random_word)
    : random_word_(std::move(random_word)) {}

std::string UniqueIDGenerator::Next() {
  std::lock_guard<std::mutex> lock(mu_);
  for (;;) {
    const uint64_t word = random_word_();
    if (word >= kAcceptBelow) continue;
    const uint64_t value = word % kIdValues;
    if (issued_.insert(value).second) return FixedWidth(value);
  }
}

std::string GenerateUniqueID(Reporter& reporter) {
  static UniqueIDGenerator generator(SystemRandomWord);
  std::string id = generator.Next();
  ReportPendingFallback(reporter);
  return id;
}

}  // namespace orvalo
