#include "http/request_id.h"

#include <fmt/format.h>

#include <random>

namespace orvalo {

bool IsSafeRequestID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIDLength) return false;
  for (char c : id) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '-' && c != '_' && c != '.' && c != ':') return false;
  }
  return true;
}

std::string NewRequestID() {
  // One generator per thread, seeded from the system's entropy: no lock on the request
  // path, and ids of different threads and processes do not follow each other.
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }()};
  return fmt::format("{:016x}", engine());
}

std::string RequestIDFor(std::string_view given) {
  if (IsSafeRequestID(given)) return std::string(given);
  return NewRequestID();
}

}  // namespace orvalo
