// Archives of stored packages, written with libarchive.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvalo::sim {

// Writes the files `rel_paths` (relative to `root`, in this order) as regular files, mode
// 0644, into a new archive at `out`: "zip" or "tar.gz" (pax tar, gzip). File contents are
// streamed, never held whole in memory. On failure the partial archive is removed.
[[nodiscard]] Status WriteArchive(const std::filesystem::path& root,
                                  const std::vector<std::string>& rel_paths,
                                  const std::string& format, const std::filesystem::path& out);

}  // namespace orvalo::sim
