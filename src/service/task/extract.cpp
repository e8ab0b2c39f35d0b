/*
 * Unpacks an archive, whose format is chosen from its file name, into a directory, and refuses
 * entries that would land outside that directory. ExtractArchive sets up a libarchive reader and
 * disk writer and hands both to Extractor, which takes one entry at a time, checks it against the
 * tree as it stands on disk, then writes it. Brotli and snappy are decoded here by a StreamSource,
 * whose blocks reach libarchive through ReadSource as plain tar bytes. The checks must run entry
 * by entry, because each written entry changes the tree the next one is checked against. The first
 * error ends the run, and entries already finished stay on disk.
 */
#include "service/task/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <brotli/decode.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <snappy-c.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvalo {
namespace {

namespace fs = std::filesystem;

// kGzip to kSnappy each stand for a tar inside that compression, while zip and rar are read as
// formats of their own. A new kind needs a row in kSuffixes and a look at both switches in
// ExtractArchive, whose default branches treat it as an uncompressed tar.
enum class Kind { kZip, kTar, kGzip, kBzip2, kXz, kLz4, kZstd, kBrotli, kSnappy, kRar };

struct Suffix {
  std::string_view text;
  Kind kind;
};

// Longer suffixes first, so ".tar.gz" wins over ".gz"-less ".tar" checks.
constexpr std::array<Suffix, 18> kSuffixes{{
    {".tar.gz", Kind::kGzip},
    {".tgz", Kind::kGzip},
    {".tar.bz2", Kind::kBzip2},
    {".tbz2", Kind::kBzip2},
    {".tar.xz", Kind::kXz},
    {".txz", Kind::kXz},
    {".tar.lz4", Kind::kLz4},
    {".tlz4", Kind::kLz4},
    {".tar.zst", Kind::kZstd},
    {".tzst", Kind::kZstd},
    {".tar.br", Kind::kBrotli},
    {".tbr", Kind::kBrotli},
    {".tar.sz", Kind::kSnappy},
    {".tsz", Kind::kSnappy},
    {".tar", Kind::kTar},
    {".zip", Kind::kZip},
    {".rar", Kind::kRar},
    {".tbz", Kind::kBzip2},
}};

// Only the last path component counts, in any letter case: "Data.TAR.GZ" gives kGzip, while
// "data.gz" gives nothing because a lone compressed file is no archive here.
std::optional<Kind> KindOf(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Suffix& s : kSuffixes) {
    // The strict size comparison demands a stem before the suffix, so a file named just ".zip" has
    // no kind.
    if (name.size() > s.text.size() && name.ends_with(s.text)) return s.kind;
  }
  return std::nullopt;
}

// The error number comes in as an argument so that the caller reads errno before other calls can
// change it.
Error SysError(const std::string& what, int err) {
  return Error(fmt::format("{}: {}", what, std::generic_category().message(err)));
}

// ---- decoded streams for the compressions libarchive does not read itself ----

class StreamSource {
 public:
  // ExtractArchive destroys the concrete source through a pointer to this base; without a virtual
  // destructor the descriptor and decoder would not be released.
  virtual ~StreamSource() = default;
  // The next block of decoded bytes; an empty block at the end of the stream.
  virtual Result<std::string_view> Next() = 0;
};

// Owns the descriptor it is given and closes it once. Copying is disabled because two readers
// would close the same number, perhaps after it had been reused for another file.
class FileReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Reads up to `n` bytes; 0 at the end of the file.
  Result<size_t> Read(uint8_t* buf, size_t n) {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // A read interrupted by a signal is repeated; any other failure ends the stream with an
      // error.
      if (errno != EINTR) return Fail(SysError("read archive", errno));
    }
  }
  // Reads exactly `n` bytes; false when the file ended before the first byte.
  Result<bool> ReadFull(uint8_t* buf, size_t n) {
    size_t have = 0;
    while (have < n) {
      Result<size_t> got = Read(buf + have, n - have);
      if (!got) return Fail(got.error());
      if (*got == 0) {
        // Ending on a boundary is a normal end, while ending part way is truncation: with n = 4, a
        // file with 0 bytes left gives false and one with 3 left gives an error. For n = 0 the
        // loop is skipped and the result is true.
        if (have == 0) return false;
        return Fail("unexpected end of compressed stream");
      }
      have += *got;
    }
    return true;
  }

 private:
  int fd_;
};

// Decodes one brotli stream in 64 KiB steps. Unused input stays in in_ between calls, tracked by
// nextIn_ and availIn_, whereas out_ is refilled from its start on each pass, so a returned view
// holds only until the next call.
class BrotliSource : public StreamSource {
 public:
  explicit BrotliSource(int fd)
      : file_(fd), dec_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliSource() override {
    if (dec_) BrotliDecoderDestroyInstance(dec_);
  }

  Result<std::string_view> Next() override {
    if (!dec_) return Fail("brotli: cannot create decoder");
    for (;;) {
      if (finished_) return std::string_view();
      // Input is read only once the previous block is used up, since refilling in_ earlier would
      // overwrite bytes the decoder has not seen. After the end of the file the loop still runs,
      // because the decoder may hold output that did not fit into out_.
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
      // The flag is set before the last bytes are returned: this call delivers them, and the
      // following one reports the end with an empty block.
      if (res == BROTLI_DECODER_RESULT_SUCCESS) finished_ = true;
      // The decoder wants more but the file has no more to give, so the stream was cut short.
      // Without this check the loop would spin forever with no input and no output.
      if (res == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && eof_ && availIn_ == 0) {
        return Fail("brotli: unexpected end of stream");
      }
      // A pass that produced nothing goes round again, because an empty view would tell the caller
      // that the stream has ended.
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

// CRC-32C, one table lookup per byte, least significant bit first. The table is built on the first
// call, and the language makes that initialisation thread-safe. Empty input gives 0.
uint32_t Crc32c(const uint8_t* data, size_t n) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Each round shifts out the low bit and folds in the reversed polynomial when that bit was
      // 1. For i = 0x80, seven plain shifts leave 1 and the eighth gives 0x82F63B78.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The framing format stores the checksum rotated right by 15 bits plus a constant, modulo 2^32, so
// the raw CRC must go through the same steps before it is compared. For empty data the CRC 0
// becomes 0xA282EAD8.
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
      // The file may end only between chunks, and only after an identifier was seen; a file of
      // zero bytes is therefore an error and not an empty archive.
      if (!*more) {
        if (!sawIdentifier_) return Fail("snappy: empty stream");
        return std::string_view();
      }
      const uint8_t type = header[0];
      // The length is 24 bits, little-endian, and counts the checksum too: header 01 04 01 00
      // means a stored chunk of 4 + 256 = 260 bytes, of which 256 are data. It also limits chunk_
      // to just under 16 MiB.
      const size_t len = header[1] | (size_t{header[2]} << 8) | (size_t{header[3]} << 16);
      if (!sawIdentifier_ && type != 0xFF) return Fail("snappy: not a framed snappy stream");
      chunk_.resize(len);
      Result<bool> full = file_.ReadFull(chunk_.data(), len);
      if (!full) return Fail(full.error());
      if (len > 0 && !*full) return Fail("snappy: unexpected end of stream");

      // The identifier may come again later, as when framed streams are joined end to end; each
      // one is checked and then skipped.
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
          // The length claimed by the chunk is checked before out_ is resized, so a corrupt value
          // cannot cause a huge allocation.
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
        // The checksum covers the uncompressed bytes, so it is tested after decoding, and no block
        // is handed on before it matches.
        if (MaskedCrc(out_.data(), out_.size()) != want) return Fail("snappy: checksum mismatch");
        // A chunk may validly hold no data; returning it would look like the end of the stream and
        // cut off the chunks behind it.
        if (out_.empty()) continue;
        return std::string_view(reinterpret_cast<const char*>(out_.data()), out_.size());
      }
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

// Read callback for libarchive: a positive size is a block, 0 the end, -1 a failure. The block is
// borrowed from the source and stays valid until the next call. The error text is stored on the
// archive, where ArchiveMessage finds it later.
la_ssize_t ReadSource(struct archive* a, void* data, const void** buf) {
  auto* src = static_cast<StreamSource*>(data);
  Result<std::string_view> block = src->Next();
  if (!block) {
    // The text goes through "%s" because it may itself contain percent signs.
    archive_set_error(a, EIO, "%s", block.error().text().c_str());
    return -1;
  }
  *buf = block->data();
  return static_cast<la_ssize_t>(block->size());
}

// ---- libarchive handles ----

struct ReadCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<struct archive, ReadCloser>;
using WriteArchive = std::unique_ptr<struct archive, WriteCloser>;

std::string ArchiveMessage(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown archive error";
}

// ---- entry names ----

std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    // Empty and "." parts are dropped, so "./a//b/" gives a, b and "./" gives an empty list. ".."
    // is kept for the callers to judge.
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

std::string JoinPath(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// The entry's name as components relative to the output directory.
Result<std::vector<std::string>> EntryComponents(const std::string& name) {
  if (name.empty()) return Fail("archive entry with an empty name");
  if (name.front() == '/') {
    return Fail(fmt::format("archive entry {} has an absolute path", name));
  }
  std::vector<std::string> parts = SplitPath(name);
  for (const std::string& p : parts) {
    // Refused wherever it stands, even in "a/../b", which would stay inside: the parts are later
    // joined as they are and never normalised.
    if (p == "..") {
      return Fail(fmt::format("archive entry {} leads outside the output directory", name));
    }
  }
  return parts;
}

// A symbolic link's target, seen from the link's directory, must stay inside the output
// directory: relative, and only leading ".." components (a ".." after a name could climb
// back out through another link), no more of them than the link's depth.
Status CheckSymlinkTarget(const std::string& name, const std::vector<std::string>& linkParts,
                          const std::string& target) {
  auto refuse = [&] {
    return Fail(
        fmt::format("archive entry {}: symbolic link to {} leads outside the output "
                    "directory",
                    name, target));
  };
  if (target.empty() || target.front() == '/') return refuse();
  // The link's own name does not count towards its depth: "a/b/link" has depth 2, so "../../x" is
  // accepted and "../../../x" refused. linkParts must not be empty, or the subtraction would wrap
  // around; Entry returns earlier in that case.
  size_t depth = linkParts.size() - 1;
  bool sawName = false;
  for (const std::string& p : SplitPath(target)) {
    if (p == "..") {
      if (sawName || depth == 0) return refuse();
      --depth;
    } else {
      sawName = true;
    }
  }
  return Ok();
}

// Fails when one of the first `count` components below `root` is a symbolic link (writing
// through it could land outside), or is something other than a directory.
Status CheckNoLinkOnTheWay(const std::string& root, const std::vector<std::string>& parts,
                           size_t count, const std::string& name) {
  // lstat is used because stat would follow a link and hide it. Callers pass a count that leaves
  // out the last component, which they check themselves.
  std::string path = root;
  for (size_t i = 0; i < count; ++i) {
    path += "/" + parts[i];
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Ok();  // the rest will be created
      return Fail(SysError(path, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      return Fail(fmt::format("archive entry {} would be written through the symbolic link {}",
                              name, path));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Fail(fmt::format("archive entry {}: {} is not a directory", name, path));
    }
  }
  return Ok();
}

// libarchive gives a null name when it cannot convert it to the current locale, hence the second
// try in UTF-8. If both fail, the empty result is refused by EntryComponents.
std::string EntryName(struct archive_entry* e) {
  if (const char* p = archive_entry_pathname(e)) return p;
  if (const char* p = archive_entry_pathname_utf8(e)) return p;
  return std::string();
}

// No value means that the entry is not a hard link.
std::optional<std::string> HardlinkName(struct archive_entry* e) {
  if (const char* p = archive_entry_hardlink(e)) return std::string(p);
  if (const char* p = archive_entry_hardlink_utf8(e)) return std::string(p);
  return std::nullopt;
}

// When no target can be read, Entry passes an empty string on to CheckSymlinkTarget, which refuses
// it.
std::optional<std::string> SymlinkTarget(struct archive_entry* e) {
  if (const char* p = archive_entry_symlink(e)) return std::string(p);
  if (const char* p = archive_entry_symlink_utf8(e)) return std::string(p);
  return std::nullopt;
}

// Copies entries from in_ to out_ below root_. Both handles are borrowed from ExtractArchive and
// must outlive this object.
class Extractor {
 public:
  Extractor(struct archive* in, struct archive* out, std::string root)
      : in_(in), out_(out), root_(std::move(root)) {}

  Status Run() {
    for (;;) {
      struct archive_entry* e = nullptr;
      int r = archive_read_next_header(in_, &e);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return Fail(ArchiveMessage(in_));
      Status st = Entry(e);
      if (!st) return st;
    }
    // The disk writer puts off some work, such as setting directory times, until it is closed, so
    // an error here still means the extraction failed.
    if (archive_write_close(out_) != ARCHIVE_OK) return Fail(ArchiveMessage(out_));
    return Ok();
  }

 private:
  // Turns one entry into a file, directory or link: check the name, check the link target or type,
  // check what is on disk, then write. The entry's names are replaced by full paths just before
  // use.
  Status Entry(struct archive_entry* e) {
    const std::string name = EntryName(e);
    Result<std::vector<std::string>> parts = EntryComponents(name);
    if (!parts) return Fail(parts.error());
    if (parts->empty()) return Ok();  // the archive's own root ("./")
    const std::string target = root_ + "/" + JoinPath(*parts, parts->size());
    if (target.size() >= PATH_MAX) {
      return Fail(fmt::format("archive entry {}: path too long", name));
    }

    const mode_t type = archive_entry_filetype(e);
    std::optional<std::string> hardlink = HardlinkName(e);
    if (hardlink && hardlink->empty()) hardlink.reset();
    // Tested before the type, since a hard link is marked by its link name and may carry the type
    // of a regular file.
    if (hardlink) {
      Result<std::vector<std::string>> linkParts = EntryComponents(*hardlink);
      if (!linkParts || linkParts->empty()) {
        return Fail(
            fmt::format("archive entry {}: hard link to {} leads outside the output "
                        "directory",
                        name, *hardlink));
      }
      // The link's own target must already be here, a regular file reached without passing
      // a symlink.
      Status st = CheckNoLinkOnTheWay(root_, *linkParts, linkParts->size() - 1, name);
      if (!st) return st;
      const std::string linkTarget = root_ + "/" + JoinPath(*linkParts, linkParts->size());
      struct stat ts;
      if (::lstat(linkTarget.c_str(), &ts) != 0) {
        return Fail(
            fmt::format("archive entry {}: hard link target {} does not exist", name, *hardlink));
      }
      if (S_ISLNK(ts.st_mode)) {
        return Fail(fmt::format("archive entry {}: hard link to the symbolic link {} refused", name,
                                *hardlink));
      }
      if (!S_ISREG(ts.st_mode)) {
        return Fail(fmt::format("archive entry {}: hard link target {} is not a regular file", name,
                                *hardlink));
      }
      // The link name in the archive is relative to the archive's root, but the system would
      // resolve it against the working directory, so the full path replaces it.
      archive_entry_copy_hardlink(e, linkTarget.c_str());
    } else if (type == AE_IFLNK) {
      std::optional<std::string> link = SymlinkTarget(e);
      Status st = CheckSymlinkTarget(name, *parts, link.value_or(std::string()));
      if (!st) return st;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Fail(fmt::format("archive entry {}: unsupported file type", name));
    }

    // An earlier entry may have planted the link: after "d" was written as a symbolic link, "d/f"
    // is refused here, even if the link's target lies inside the output directory.
    Status st = CheckNoLinkOnTheWay(root_, *parts, parts->size() - 1, name);
    if (!st) return st;
    struct stat existing;
    if (::lstat(target.c_str(), &existing) == 0) {
      // A directory may already exist, for instance because it was made for a file listed before
      // it. Anything else at the target is refused, including a dangling link and a second entry
      // of the same name, so no existing file is overwritten.
      bool dirOverDir = type == AE_IFDIR && !hardlink && S_ISDIR(existing.st_mode);
      if (!dirOverDir) return Fail(fmt::format("file already exists: {}", target));
    } else if (errno != ENOENT) {
      return Fail(SysError(target, errno));
    }

    archive_entry_copy_pathname(e, target.c_str());
    if (archive_write_header(out_, e) < ARCHIVE_WARN) return Fail(ArchiveMessage(out_));
    // A hard link shares its target's content, so no data is copied for it; reading the next
    // header skips any that the archive holds.
    const bool isFile = type == AE_IFREG && !hardlink;
    if (isFile) {
      Status copied = CopyData(name);
      if (!copied) {
        (void)archive_write_finish_entry(out_);
        ::unlink(target.c_str());
        // The entry is finished first so that the writer lets go of the file, then the partial
        // file is removed. The lstat above found nothing at this path, so it is not a file that
        // was there before.
        return copied;
      }
    }
    // Closing the entry can still fail, and a regular file is then removed in the same way.
    if (archive_write_finish_entry(out_) < ARCHIVE_WARN) {
      std::string msg = ArchiveMessage(out_);
      if (isFile) ::unlink(target.c_str());
      return Fail(msg);
    }
    return Ok();
  }

  // Passes blocks straight from the reader's buffers to the writer. The offset goes along with
  // each block, so gaps in a sparse file keep their place.
  Status CopyData(const std::string& name) {
    for (;;) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(in_, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) return Ok();
      // A warning here is a damaged entry (a checksum mismatch, for one): the file is not whole.
      if (r != ARCHIVE_OK) {
        return Fail(fmt::format("archive entry {}: {}", name, ArchiveMessage(in_)));
      }
      if (archive_write_data_block(out_, buf, size, offset) < ARCHIVE_WARN) {
        return Fail(fmt::format("archive entry {}: {}", name, ArchiveMessage(out_)));
      }
    }
  }

  struct archive* in_;
  struct archive* out_;
  std::string root_;
};

}  // namespace

// Creates outputDir when needed and unpacks into it. On failure the directory and the entries
// finished so far are left for the caller to deal with.
Status ExtractArchive(const std::string& archivePath, const std::string& outputDir) {
  const std::string base = fs::path(archivePath).filename().string();
  std::optional<Kind> kind = KindOf(archivePath);
  if (!kind) return Fail(fmt::format("unsupported archive format by file name: {}", base));

  std::error_code ec;
  fs::create_directories(outputDir, ec);
  if (ec) return Fail(fmt::format("create {}: {}", outputDir, ec.message()));
  // Entries are written under the real path of the directory, so no link in the directory's
  // own path counts as a link inside the archive's tree.
  fs::path root = fs::canonical(outputDir, ec);
  if (ec) return Fail(fmt::format("resolve {}: {}", outputDir, ec.message()));

  ReadArchive in(archive_read_new());
  WriteArchive out(archive_write_disk_new());
  if (!in || !out) return Fail("archive: out of memory");

  // Only the format implied by the suffix is enabled, so content of another format is not
  // recognised.
  switch (*kind) {
    case Kind::kZip:
      archive_read_support_format_zip(in.get());
      break;
    case Kind::kRar:
      archive_read_support_format_rar(in.get());
      archive_read_support_format_rar5(in.get());
      break;
    default:
      archive_read_support_format_tar(in.get());
      break;
  }
  // In the same way just one decompression is enabled. Brotli and snappy fall to the default
  // because their source already delivers plain tar bytes.
  switch (*kind) {
    case Kind::kGzip:
      archive_read_support_filter_gzip(in.get());
      break;
    case Kind::kBzip2:
      archive_read_support_filter_bzip2(in.get());
      break;
    case Kind::kXz:
      archive_read_support_filter_xz(in.get());
      break;
    case Kind::kLz4:
      archive_read_support_filter_lz4(in.get());
      break;
    case Kind::kZstd:
      archive_read_support_filter_zstd(in.get());
      break;
    default:
      break;
  }

  std::unique_ptr<StreamSource> source;
  int opened;
  if (*kind == Kind::kBrotli || *kind == Kind::kSnappy) {
    int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(SysError(fmt::format("unpack {}: open", base), errno));
    if (*kind == Kind::kBrotli)
      source = std::make_unique<BrotliSource>(fd);
    else
      source = std::make_unique<SnappySource>(fd);
    // libarchive keeps the raw pointer, so source must live until the extractor has run. No open
    // or close callback is needed: the descriptor is open already, and the source's destructor
    // closes it.
    opened = archive_read_open(in.get(), source.get(), nullptr, ReadSource, nullptr);
  } else {
    opened = archive_read_open_filename(in.get(), archivePath.c_str(), 64 * 1024);
  }
  if (opened != ARCHIVE_OK)
    return Fail(fmt::format("unpack {}: {}", base, ArchiveMessage(in.get())));

  // These options make the writer itself check for links and ".." as well. The option that forbids
  // absolute paths has to stay off, because Entry gives the writer full paths below root.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  Extractor extractor(in.get(), out.get(), root.string());
  Status st = extractor.Run();
  if (!st) return Fail(fmt::format("unpack {}: {}", base, st.error().text()));
  return Ok();
}

}  // namespace orvalo
