// Listing of the files to upload from a directory tree.
#pragma once

#include <dirent.h>

#include <string>

#include "base/error.h"
#include "models/storage.h"

namespace orvalo {

// Lists every non-directory entry below `rootDir` (regular files, symbolic links and other
// non-directories alike), as absolute paths, depth first with each directory's entries in
// ascending byte order of their names. Symbolic links are listed, never followed. A
// directory named ".git" is skipped with everything below it, at any depth; a plain file
// named ".git" is listed. An empty `rootDir` stands for the current directory.
//
// The result's FilePrefix is `rootDir` unchanged. An empty tree gives an empty list.
// Failures: "获取绝对路径失败: %w" when `rootDir` cannot be made absolute; "遍历目录失败: %w"
// wrapping "访问路径 %s 失败: %w" when an entry cannot be examined (the walk stops there).
//
// Directories are opened with `openDir` (opendir's contract: null with errno set when the
// directory cannot be opened); tests pass one that refuses some directory.
using OpenDirectory = DIR* (*)(const char* path);
[[nodiscard]] Result<UploadFileConfig> GetAllFiles(const std::string& rootDir,
                                                   OpenDirectory openDir = ::opendir);

// `path` made absolute against the current directory and cleaned ("." and ".." elements,
// doubled and trailing "/" removed). Fails only when the current directory is unknown.
[[nodiscard]] Result<std::string> AbsolutePath(const std::string& path);

}  // namespace orvalo
