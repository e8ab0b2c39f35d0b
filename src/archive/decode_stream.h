// Decoded byte streams for the compressions libarchive does not read itself: brotli and
// framed snappy. The archive driver hands their blocks to libarchive as its input.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace orvalo::unpack {

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // The next block of decoded bytes; an empty block at the end of the stream.
  virtual Result<std::string_view> Next() = 0;
};

// The decoded content of the brotli-compressed file open at `fd` (owned from here on).
std::unique_ptr<StreamSource> NewBrotliSource(int fd);
// The decoded content of the framed-snappy file open at `fd` (owned from here on): a stream
// identifier, then chunks of compressed or stored data, each checked against its CRC.
std::unique_ptr<StreamSource> NewSnappySource(int fd);

}  // namespace orvalo::unpack
