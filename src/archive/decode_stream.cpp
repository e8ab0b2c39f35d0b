/*
 * Turns a brotli or framed-snappy file into decoded blocks, pulled one at a time through Next().
 * Both sources read through a FileReader, which holds the descriptor and retries interrupted
 * reads, and both decode into a member buffer. The returned view points into that buffer, so it is
 * good only until the next call. An empty block means the end, so neither source hands one out
 * earlier. A file that stops inside a snappy chunk or a brotli stream gives an error, not an early
 * end.
 */
#include "archive/decode_stream.h"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <snappy-c.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "archive/sys_error.h"
#include "base/unique_fd.h"

namespace orvalo::unpack {
namespace {

class FileReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}

  // Reads up to `n` bytes; 0 at the end of the file.
  Result<size_t> Read(uint8_t* buf, size_t n) {
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(SysError("read archive", errno));
    }
  }
  // Reads exactly `n` bytes; false when the file ended before the first byte.
  Result<bool> ReadFull(uint8_t* buf, size_t n) {
    size_t have = 0;
    // One read may deliver less than asked, so the loop goes on until `n` bytes are in. With `n` =
    // 0 it is skipped and the result is true, even at the end of the file.
    while (have < n) {
      Result<size_t> got = Read(buf + have, n - have);
      if (!got) return Fail(got.error());
      if (*got == 0) {
        if (have == 0) return false;
        return Fail("unexpected end of compressed stream");
      }
      have += *got;
    }
    return true;
  }

 private:
  UniqueFd fd_;
};

class BrotliSource : public StreamSource {
 public:
  explicit BrotliSource(int fd)
      : file_(fd), dec_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliSource() override {
    if (dec_) BrotliDecoderDestroyInstance(dec_);
  }

  Result<std::string_view> Next() override {
    // The constructor cannot report a failed allocation, so it surfaces here.
    if (!dec_) return Fail("brotli: cannot create decoder");
    for (;;) {
      if (finished_) return std::string_view();
      // Input left from the last call goes first: the decoder stops early when out_ is full, and a
      // refill then would overwrite bytes it has not consumed.
      if (availIn_ == 0 && !eof_) {
        Result<size_t> got = file_.Read(in_.data(), in_.size());
        if (!got) return Fail(got.error());
        eof_ = *got == 0;
        nextIn_ = in_.data();
        availIn_ = *got;
      }
      size_t availOut = out_.size();
      uint8_t* nextOut = out_.data();
      BrotliDecoderResult res =
          BrotliDecoderDecompressStream(dec_, &availIn_, &nextIn_, &availOut, &nextOut, nullptr);
      size_t produced = out_.size() - availOut;
      if (res == BROTLI_DECODER_RESULT_ERROR) {
        return Fail(
            fmt::format("brotli: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec_))));
      }
      // The last bytes can arrive together with this result, so only a flag is set and the block
      // still goes out; the next call returns the empty one.
      if (res == BROTLI_DECODER_RESULT_SUCCESS) finished_ = true;
      if (res == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && eof_ && availIn_ == 0) {
        return Fail("brotli: unexpected end of stream");
      }
      // A round can consume input without producing output. Returning that would read as the end
      // of the stream, so the loop feeds more.
      if (produced > 0) return std::string_view(reinterpret_cast<char*>(out_.data()), produced);
    }
  }

 private:
  FileReader file_;
  BrotliDecoderState* dec_;
  std::vector<uint8_t> in_ = std::vector<uint8_t>(64 * 1024);
  std::vector<uint8_t> out_ = std::vector<uint8_t>(64 * 1024);
  const uint8_t* nextIn_ = nullptr;
  size_t availIn_ = 0;
  bool eof_ = false;
  bool finished_ = false;
};

// Table-driven CRC, low bit first: each table entry is the effect of one byte, worked out once on
// the first call.
uint32_t Crc32c(const uint8_t* data, size_t n) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Rotates the CRC right by 15 bits and adds a constant modulo 2^32. A CRC of 0x8000 rotates to 1
// and gives 0xA282EAD9.
uint32_t MaskedCrc(const uint8_t* data, size_t n) {
  uint32_t c = Crc32c(data, n);
  return ((c >> 15) | (c << 17)) + 0xA282EAD8u;
}

// The snappy framing format: a stream identifier, then chunks of compressed or stored data,
// each with the masked CRC-32C of its uncompressed bytes.
class SnappySource : public StreamSource {
 public:
  explicit SnappySource(int fd) : file_(fd) {}

  Result<std::string_view> Next() override {
    constexpr size_t kMaxBlock = 65536;
    for (;;) {
      uint8_t header[4];
      Result<bool> more = file_.ReadFull(header, sizeof header);
      if (!more) return Fail(more.error());
      // The file may end only between chunks, and only after an identifier was seen.
      if (!*more) {
        if (!sawIdentifier_) return Fail("snappy: empty stream");
        return std::string_view();
      }
      const uint8_t type = header[0];
      // The length is 24 bits, low byte first: bytes 06 00 00 mean 6. A chunk body is therefore at
      // most 16777215 bytes.
      const size_t len = header[1] | (size_t{header[2]} << 8) | (size_t{header[3]} << 16);
      if (!sawIdentifier_ && type != 0xFF) return Fail("snappy: not a framed snappy stream");
      chunk_.resize(len);
      Result<bool> full = file_.ReadFull(chunk_.data(), len);
      if (!full) return Fail(full.error());
      if (len > 0 && !*full) return Fail("snappy: unexpected end of stream");

      // The identifier may occur again later in the stream; each occurrence is checked the same
      // way and yields no data.
      if (type == 0xFF) {
        if (len != 6 || std::memcmp(chunk_.data(), "sNaPpY", 6) != 0) {
          return Fail("snappy: bad stream identifier");
        }
        sawIdentifier_ = true;
        continue;
      }
      if (type == 0x00 || type == 0x01) {
        if (len < 4) return Fail("snappy: chunk too short");
        const uint32_t want = chunk_[0] | (uint32_t{chunk_[1]} << 8) | (uint32_t{chunk_[2]} << 16) |
                              (uint32_t{chunk_[3]} << 24);
        const char* body = reinterpret_cast<const char*>(chunk_.data() + 4);
        const size_t bodyLen = len - 4;
        if (type == 0x00) {
          size_t n = 0;
          // The length the chunk claims is checked before out_ is sized by it, so a corrupt value
          // cannot cause a huge allocation or an overrun.
          if (snappy_uncompressed_length(body, bodyLen, &n) != SNAPPY_OK || n > kMaxBlock) {
            return Fail("snappy: corrupt chunk");
          }
          out_.resize(n);
          if (snappy_uncompress(body, bodyLen, reinterpret_cast<char*>(out_.data()), &n) !=
              SNAPPY_OK) {
            return Fail("snappy: corrupt chunk");
          }
          out_.resize(n);
        } else {
          if (bodyLen > kMaxBlock) return Fail("snappy: chunk too large");
          out_.assign(chunk_.begin() + 4, chunk_.end());
        }
        if (MaskedCrc(out_.data(), out_.size()) != want) return Fail("snappy: checksum mismatch");
        // A valid chunk may hold no data; passing it on would end the stream for the caller.
        if (out_.empty()) continue;
        return std::string_view(reinterpret_cast<const char*>(out_.data()), out_.size());
      }
      // Types 0x02 to 0x7F cannot be skipped. For the rest the body is already read, so looping
      // moves to the next chunk.
      if (type <= 0x7F) return Fail(fmt::format("snappy: unsupported chunk type {:#x}", type));
      // 0x80..0xFE: padding and skippable chunks.
    }
  }

 private:
  FileReader file_;
  std::vector<uint8_t> chunk_;
  std::vector<uint8_t> out_;
  bool sawIdentifier_ = false;
};

}  // namespace

std::unique_ptr<StreamSource> NewBrotliSource(int fd) { return std::make_unique<BrotliSource>(fd); }

std::unique_ptr<StreamSource> NewSnappySource(int fd) { return std::make_unique<SnappySource>(fd); }

}  // namespace orvalo::unpack
