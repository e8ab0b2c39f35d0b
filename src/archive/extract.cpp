/*
 * Unpacks an archive by passing entries from a libarchive reader to a libarchive disk writer. The
 * file name picks the one format and filter to enable; brotli and snappy are decoded by a
 * StreamSource, so libarchive sees a plain tar. For each entry the Extractor checks the name, link
 * target, parent directories and existing files, in that order, before the writer touches the
 * disk. The first failure ends the run, and what was already unpacked stays.
 */
#include "archive/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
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

#include "archive/decode_stream.h"
#include "archive/entry_path.h"
#include "archive/sys_error.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using unpack::CheckNoLinkOnTheWay;
using unpack::CheckSymlinkTarget;
using unpack::EntryComponents;
using unpack::JoinPath;
using unpack::SysError;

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

// Looks only at the last path component, in lower case: "/x/Result.TAR.GZ" gives kGzip. The name
// must be longer than the suffix, so a file called just ".zip" has no kind.
std::optional<Kind> KindOf(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // plain char can give for non-ASCII bytes.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Suffix& s : kSuffixes) {
    if (name.size() > s.text.size() && name.ends_with(s.text)) return s.kind;
  }
  return std::nullopt;
}

// Hands the decoded blocks of a StreamSource to libarchive.
la_ssize_t ReadSource(struct archive* a, void* data, const void** buf) {
  auto* src = static_cast<unpack::StreamSource*>(data);
  Result<std::string_view> block = src->Next();
  if (!block) {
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

// ---- entries ----

std::string EntryName(struct archive_entry* e) {
  // The first call gives null when the name cannot be expressed in the current locale, so UTF-8 is
  // tried next. If both fail, the empty name is refused by EntryComponents.
  if (const char* p = archive_entry_pathname(e)) return p;
  if (const char* p = archive_entry_pathname_utf8(e)) return p;
  return std::string();
}

std::optional<std::string> HardlinkName(struct archive_entry* e) {
  if (const char* p = archive_entry_hardlink(e)) return std::string(p);
  if (const char* p = archive_entry_hardlink_utf8(e)) return std::string(p);
  return std::nullopt;
}

std::optional<std::string> SymlinkTarget(struct archive_entry* e) {
  if (const char* p = archive_entry_symlink(e)) return std::string(p);
  if (const char* p = archive_entry_symlink_utf8(e)) return std::string(p);
  return std::nullopt;
}

// Borrows both handles, which must outlive it. `root_` must be a resolved absolute path, as every
// target is built by appending to it.
class Extractor {
 public:
  Extractor(struct archive* in, struct archive* out, std::string root)
      : in_(in), out_(out), root_(std::move(root)) {}

  Status Run() {
    for (;;) {
      struct archive_entry* e = nullptr;
      int r = archive_read_next_header(in_, &e);
      if (r == ARCHIVE_EOF) break;
      // Warnings about a header are let through; only results worse than ARCHIVE_WARN stop the
      // run.
      if (r < ARCHIVE_WARN) return Fail(ArchiveMessage(in_));
      Status st = Entry(e);
      if (!st) return st;
    }
    // The close can still fail, because the writer puts off work such as setting directory times
    // until then.
    if (archive_write_close(out_) != ARCHIVE_OK) return Fail(ArchiveMessage(out_));
    return Ok();
  }

 private:
  // Handles one entry from checks to finished file. The path and link target in `e` are replaced
  // by absolute paths below `root_`, so the working directory plays no part.
  Status Entry(struct archive_entry* e) {
    const std::string name = EntryName(e);
    Result<std::vector<std::string>> parts = EntryComponents(name);
    if (!parts) return Fail(parts.error());
    if (parts->empty()) return Ok();  // the archive's own root ("./")
    const std::string target = root_ + "/" + JoinPath(*parts, parts->size());
    // PATH_MAX counts the terminating null, so a path of exactly that length is already too long.
    if (target.size() >= PATH_MAX) {
      return Fail(fmt::format("archive entry {}: path too long", name));
    }

    const mode_t type = archive_entry_filetype(e);
    std::optional<std::string> hardlink = HardlinkName(e);
    if (hardlink && hardlink->empty()) hardlink.reset();
    // Tested before the file type, because a hard link is marked by its link name and the type
    // alone would not show it.
    if (hardlink) {
      Result<std::vector<std::string>> linkParts = EntryComponents(*hardlink);
      // A link name is held to the same rules as an entry name. An empty list would mean the root
      // itself, and the size() - 1 below would wrap around.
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
      // The archive stores this name relative to its own root; left as it is, the writer would
      // look for it from the working directory.
      archive_entry_copy_hardlink(e, linkTarget.c_str());
    } else if (type == AE_IFLNK) {
      std::optional<std::string> link = SymlinkTarget(e);
      // A link without a readable target is passed as empty, which the check refuses.
      Status st = CheckSymlinkTarget(name, *parts, link.value_or(std::string()));
      if (!st) return st;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Fail(fmt::format("archive entry {}: unsupported file type", name));
    }

    // Covers the parents only; the last component is looked at by the lstat below.
    Status st = CheckNoLinkOnTheWay(root_, *parts, parts->size() - 1, name);
    if (!st) return st;
    struct stat existing;
    if (::lstat(target.c_str(), &existing) == 0) {
      // Archives may list a directory again, or after files inside it, so that is accepted. lstat
      // makes a symbolic link to a directory count as existing, not as a directory. A hard link
      // naming itself fails here too, as its target must already exist.
      bool dirOverDir = type == AE_IFDIR && !hardlink && S_ISDIR(existing.st_mode);
      if (!dirOverDir) return Fail(fmt::format("file already exists: {}", target));
    } else if (errno != ENOENT) {
      return Fail(SysError(target, errno));
    }

    archive_entry_copy_pathname(e, target.c_str());
    if (archive_write_header(out_, e) < ARCHIVE_WARN) return Fail(ArchiveMessage(out_));
    // Only plain files have data copied. Data left unread on another entry is skipped by the next
    // header read.
    const bool isFile = type == AE_IFREG && !hardlink;
    if (isFile) {
      Status copied = CopyData(name);
      // The entry is finished first so the writer is done with the file before it is removed. The
      // copy error is the one reported.
      if (!copied) {
        (void)archive_write_finish_entry(out_);
        ::unlink(target.c_str());
        return copied;
      }
    }
    // Finishing can fail after all data was written, so a file is removed here as well.
    if (archive_write_finish_entry(out_) < ARCHIVE_WARN) {
      std::string msg = ArchiveMessage(out_);
      if (isFile) ::unlink(target.c_str());
      return Fail(msg);
    }
    return Ok();
  }

  // Copies block by block at the offsets the reader gives, so the holes of a sparse file are kept.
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

Status ExtractArchive(const std::string& archivePath, const std::string& outputDir) {
  const std::string base = fs::path(archivePath).filename().string();
  // Comes before the directory is created, so an unsupported name leaves nothing behind.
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

  // Enabling a single format makes content that does not match the extension fail instead of being
  // detected as something else. The default covers plain and compressed tar.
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
    // Zip, rar and plain tar need no filter; brotli and snappy are decoded before libarchive sees
    // the bytes.
    default:
      break;
  }

  // Declared out here because libarchive keeps only a raw pointer to it and reads from it
  // throughout Run().
  std::unique_ptr<unpack::StreamSource> source;
  int opened;
  if (*kind == Kind::kBrotli || *kind == Kind::kSnappy) {
    // The source takes over the descriptor, so nothing here closes it.
    int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(SysError(fmt::format("unpack {}: open", base), errno));
    if (*kind == Kind::kBrotli)
      source = unpack::NewBrotliSource(fd);
    else
      source = unpack::NewSnappySource(fd);
    opened = archive_read_open(in.get(), source.get(), nullptr, ReadSource, nullptr);
  } else {
    opened = archive_read_open_filename(in.get(), archivePath.c_str(), 64 * 1024);
  }
  if (opened != ARCHIVE_OK)
    return Fail(fmt::format("unpack {}: {}", base, ArchiveMessage(in.get())));

  // The two SECURE flags make the writer repeat the link and ".." checks itself. The flag against
  // absolute paths cannot join them, since Entry passes absolute targets.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  Extractor extractor(in.get(), out.get(), root.string());
  Status st = extractor.Run();
  if (!st) return Fail(fmt::format("unpack {}: {}", base, st.error().text()));
  return Ok();
}

}  // namespace orvalo
