// Unpacking of a downloaded result archive into a directory.
//
// The kind of archive is chosen by the file name's extension: .zip; .tar; tar compressed
// with gzip (.tar.gz, .tgz), bzip2 (.tar.bz2, .tbz2), xz (.tar.xz, .txz), lz4 (.tar.lz4,
// .tlz4), zstandard (.tar.zst, .tzst), brotli (.tar.br, .tbr) or framed snappy (.tar.sz,
// .tsz); and .rar (RAR4 without solid compression, RAR5). Matching ignores letter case. A
// file whose content does not match its extension fails.
//
// Safety: every entry must stay inside the output directory. Entries with absolute names
// or ".." components, symbolic links whose target is absolute or climbs above the output
// directory, hard links to anything outside it or to a symbolic link, and entries that would
// be written through a symbolic link are refused, and the unpacking fails. Devices, fifos
// and sockets are refused too. Nothing is overwritten: an entry whose target already exists
// (other than a directory over a directory) fails the unpacking. A file whose content could
// not be written whole is removed; entries unpacked before a failure stay.
//
// Thread-safety: reentrant; the process's working directory is never changed.
#pragma once

#include <string>

#include "base/error.h"

namespace orvalo {

// Unpacks `archivePath` into `outputDir` (created with its parents when missing).
[[nodiscard]] Status ExtractArchive(const std::string& archivePath, const std::string& outputDir);

}  // namespace orvalo
