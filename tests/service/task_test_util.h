// Archives for the task service and extraction tests: written with libarchive, plus brotli
// and framed snappy streams and stored RAR4 archives made here.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <brotli/encode.h>
#include <dlfcn.h>
#include <snappy-c.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvalo::testing_task {

namespace fs = std::filesystem;

// Creates the parent directories first, so callers can name a file in a directory that does not
// exist yet.
inline void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Every regular file, directory and link under `dir`, as relative paths.
inline std::vector<std::string> ListTree(const fs::path& dir) {
  std::vector<std::string> out;
  // With an error code the iterator does not throw: a directory that is missing gives an empty
  // list.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  // Directory order is unspecified, so sorting makes the list comparable with a fixed expectation.
  std::sort(out.begin(), out.end());
  return out;
}

// One shape for four kinds of entry; the type decides how the data is read, and a directory leaves
// it empty.
struct Entry {
  enum Type { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  Type type = kFile;
  std::string data;  // file content, or the link target
};

inline Entry File(std::string name, std::string data) {
  return {std::move(name), Entry::kFile, std::move(data)};
}
inline Entry Dir(std::string name) { return {std::move(name), Entry::kDir, ""}; }
inline Entry Symlink(std::string name, std::string target) {
  return {std::move(name), Entry::kSymlink, std::move(target)};
}
inline Entry Hardlink(std::string name, std::string target) {
  return {std::move(name), Entry::kHardlink, std::move(target)};
}

enum class Format { kTar, kZip };
enum class Filter { kNone, kGzip, kBzip2, kXz, kLz4, kZstd };

// Writes an archive with libarchive.
inline void WriteArchive(const fs::path& path, Format format, Filter filter,
                         const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  if (format == Format::kZip)
    archive_write_set_format_zip(a);
  else
    archive_write_set_format_pax_restricted(a);
  // Filters have to be added before the archive is opened for writing.
  switch (filter) {
    case Filter::kGzip:
      archive_write_add_filter_gzip(a);
      break;
    case Filter::kBzip2:
      archive_write_add_filter_bzip2(a);
      break;
    case Filter::kXz:
      archive_write_add_filter_xz(a);
      break;
    case Filter::kLz4:
      archive_write_add_filter_lz4(a);
      break;
    case Filter::kZstd:
      archive_write_add_filter_zstd(a);
      break;
    case Filter::kNone:
      break;
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const Entry& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    // A fixed time keeps the entries independent of when the test runs.
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.type) {
      case Entry::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, 0644);
        // The size goes into the header, so it has to be set before the header is written.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        archive_entry_set_perm(ae, 0755);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_perm(ae, 0777);
        archive_entry_set_symlink(ae, e.data.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, 0644);
        archive_entry_set_hardlink(ae, e.data.c_str());
        // A hard link only names another entry and carries no content of its own.
        archive_entry_set_size(ae, 0);
        break;
    }
    // Libarchive's codes fall with severity, so this lets warnings pass and throws on failures.
    if (archive_write_header(a, ae) < ARCHIVE_WARN)
      throw std::runtime_error(archive_error_string(a));
    if (e.type == Entry::kFile && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive and flushes the filter; the file is complete only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
}

// A real brotli encoding (the encoder library is loaded at run time; only the decoder is
// linked into the program).
inline std::string BrotliCompress(const std::string& in) {
  void* lib = ::dlopen("libbrotlienc.so.1", RTLD_NOW);
  if (lib == nullptr) throw std::runtime_error("libbrotlienc.so.1 not found");
  // The header's declaration supplies the function type through decltype, which needs no link to
  // the encoder library.
  auto compress =
      reinterpret_cast<decltype(&BrotliEncoderCompress)>(::dlsym(lib, "BrotliEncoderCompress"));
  auto bound = reinterpret_cast<decltype(&BrotliEncoderMaxCompressedSize)>(
      ::dlsym(lib, "BrotliEncoderMaxCompressedSize"));
  std::string out(bound(in.size()) + 1024, '\0');
  // Holds the buffer's capacity on the way in and the encoded length on the way out, to which the
  // string is then cut.
  size_t n = out.size();
  if (!compress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                reinterpret_cast<const uint8_t*>(in.data()), &n,
                reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli encode failed");
  }
  out.resize(n);
  ::dlclose(lib);
  return out;
}

// Computes CRC-32C bit by bit and returns it in the masked form that snappy framing stores:
// rotated right by 15 bits, plus a constant.
inline uint32_t TestCrc32c(const std::string& s) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : s) {
    crc ^= ch;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  crc ^= 0xFFFFFFFFu;
  return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u;
}

// Appends the low bytes first: 0x4000 in two bytes becomes 00 40.
inline void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The snappy framing format: stream identifier, then compressed chunks of up to 64 KiB.
inline std::string SnappyFrame(const std::string& in) {
  // The length is given because the literal contains zero bytes, at which a plain C string would
  // end.
  std::string out("\xff\x06\x00\x00sNaPpY", 10);
  // An input of 70000 bytes becomes chunks of 65536 and 4464 bytes; an empty one leaves just the
  // identifier.
  for (size_t pos = 0; pos < in.size(); pos += 65536) {
    std::string block = in.substr(pos, 65536);
    size_t n = snappy_max_compressed_length(block.size());
    std::string comp(n, '\0');
    snappy_compress(block.data(), block.size(), comp.data(), &n);
    comp.resize(n);
    out.push_back('\x00');
    // The chunk length counts the four checksum bytes as well as the compressed data.
    PutLE(out, comp.size() + 4, 3);
    // The checksum covers the block before compression, so a reader can check what it has decoded.
    PutLE(out, TestCrc32c(block), 4);
    out += comp;
  }
  return out;
}

inline uint32_t Crc32(const std::string& s) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : s) {
    crc ^= ch;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

// A RAR 4 archive with stored (uncompressed) files; with `solid`, every file after the first
// is marked as continuing a solid compressed stream.
inline std::string Rar4Stored(const std::vector<Entry>& files, bool solid = false) {
  // Puts a block's checksum in front of it: the low 16 bits of the CRC-32 over all that follows
  // the checksum field.
  auto block = [](const std::string& afterCrc) {
    std::string b;
    PutLE(b, Crc32(afterCrc) & 0xFFFF, 2);
    return b + afterCrc;
  };
  std::string out("Rar!\x1a\x07\x00", 7);
  std::string main;
  main.push_back('\x73');
  PutLE(main, 0, 2);   // flags
  // Two bytes of checksum, one of type, two of flags, two of size and six reserved make 13.
  PutLE(main, 13, 2);  // header size
  PutLE(main, 0, 6);   // reserved
  out += block(main);
  for (const Entry& f : files) {
    // Compares addresses to find the first file, so the loop variable has to remain a reference.
    const bool solidFile = solid && &f != &files.front();
    std::string h;
    h.push_back('\x74');
    PutLE(h, solidFile ? 0x8010 : 0x8000, 2);
    // The fixed fields, including the checksum added by the helper, take 32 bytes; a name of five
    // characters gives 37.
    PutLE(h, 32 + f.name.size(), 2);
    PutLE(h, f.data.size(), 4);  // packed size
    PutLE(h, f.data.size(), 4);  // unpacked size
    h.push_back('\x03');         // host: Unix
    PutLE(h, Crc32(f.data), 4);
    PutLE(h, 0x58210000u, 4);                  // 2024-01-01 00:00
    h.push_back('\x14');                       // version 2.0
    // Only the mark changes for a solid file; the bytes appended below are still the plain data.
    h.push_back(solidFile ? '\x33' : '\x30');  // compressed or stored
    PutLE(h, f.name.size(), 2);
    PutLE(h, 0100644, 4);
    h += f.name;
    // The file data follows its header outside the header checksum and is covered by the CRC
    // stored in the header.
    out += block(h) + f.data;
  }
  std::string end;
  end.push_back('\x7b');
  PutLE(end, 0x4000, 2);
  PutLE(end, 7, 2);
  out += block(end);
  return out;
}

}  // namespace orvalo::testing_task
