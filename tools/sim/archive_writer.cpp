/*
 * Packs a list of files into one zip or tar.gz archive through libarchive. WriteArchive picks the
 * format, opens the output and closes it; in between, WriteAll writes a header and then the data
 * for one file after another. The first error stops the work, and once the output is open a
 * failure also deletes it.
 */
#include "archive_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>

namespace orvalo::sim {

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive keeps the message inside the handle, so this has to run before the archive is freed;
// the text is copied into the Error.
Error ArchiveError(archive* a, const std::string& what) {
  const char* msg = archive_error_string(a);
  return Error(what + ": " + (msg ? msg : "unknown libarchive error"));
}

Status WriteAll(archive* a, const std::filesystem::path& root,
                const std::vector<std::string>& rel_paths) {
  std::vector<char> buf(1 << 16);
  for (const auto& rel : rel_paths) {
    std::filesystem::path src = root / rel;
    std::error_code ec;
    // The size is needed up front because the header, which states it, goes out before the data.
    auto size = std::filesystem::file_size(src, ec);
    if (ec) return Fail("archive: " + src.string() + ": " + ec.message());
    std::ifstream in(src, std::ios::binary);
    if (!in) return Fail("archive: cannot open " + src.string());
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname_utf8(entry.get(), rel.c_str());
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // Entries carry the time of packing, not the file's own, so packing the same files again later
    // gives different bytes.
    archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
      return Fail(ArchiveError(a, "archive: header of " + rel));
    }
    uint64_t left = size;
    while (left > 0 && in) {
      // left caps the read: a file of 100000 bytes comes in as 65536 and then 34464. Bytes added
      // since the size was taken are not read.
      in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(buf.size(), left)));
      std::streamsize n = in.gcount();
      if (n <= 0) break;
      if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) < 0) {
        return Fail(ArchiveError(a, "archive: data of " + rel));
      }
      left -= static_cast<uint64_t>(n);
    }
    // The file turned out shorter than its header says, so the entry would be incomplete.
    if (left != 0) return Fail("archive: " + src.string() + " changed while it was read");
  }
  return Ok();
}

}  // namespace

Status WriteArchive(const std::filesystem::path& root, const std::vector<std::string>& rel_paths,
                    const std::string& format, const std::filesystem::path& out) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  if (!a) return Fail("archive: out of memory");
  if (format == "zip") {
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK) {
      return Fail(ArchiveError(a.get(), "archive: zip format"));
    }
  } else if (format == "tar.gz") {
    if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK) {
      return Fail(ArchiveError(a.get(), "archive: tar.gz format"));
    }
  } else {
    return Fail("archive: unknown format " + format);
  }
  if (archive_write_open_filename(a.get(), out.c_str()) != ARCHIVE_OK) {
    return Fail(ArchiveError(a.get(), "archive: cannot create " + out.string()));
  }
  Status st = WriteAll(a.get(), root, rel_paths);
  // Closing writes the end of the archive, such as the zip directory, and can fail by itself. The
  // deleter ignores the result of its call, so the check has to be made here.
  if (st && archive_write_close(a.get()) != ARCHIVE_OK) {
    st = Fail(ArchiveError(a.get(), "archive: closing " + out.string()));
  }
  if (!st) {
    // Freeing the handle first closes the file, so nothing more is written to it after the
    // removal.
    a.reset();
    std::error_code ec;
    std::filesystem::remove(out, ec);
  }
  return st;
}

}  // namespace orvalo::sim
