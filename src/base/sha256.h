// SHA-256 of byte streams: the content hashes the simulated storage service reports, the
// checksums in its result summaries, and the digests that compare idempotent submissions.
// No library of the build offers a digest directly, and the algorithm is small and fixed
// (FIPS 180-4).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvalo {

// Incremental hasher. Not thread-safe; cheap to copy.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  // The digest as 64 lower-case hexadecimal digits. The hasher must not be updated after.
  std::string HexDigest();

 private:
  void Block(const unsigned char* p);
  std::array<uint32_t, 8> h_;
  std::array<unsigned char, 64> buf_{};
  size_t used_ = 0;
  uint64_t total_ = 0;
};

std::string Sha256Hex(std::string_view data);

}  // namespace orvalo
