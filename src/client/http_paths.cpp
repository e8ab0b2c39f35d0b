/*
 * Derives names from paths and headers: the relative name of a file to upload and the local name
 * of a download. removePathPrefix makes both of its paths absolute before comparing them.
 * DownloadFileName takes what extractFilenameFromDisposition finds and falls back to a fixed name,
 * so a reply without a usable header still yields a file name.
 */
#include "client/http_paths.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs_util.h"
#include "client/http_util.h"

namespace orvalo {

Result<std::string> removePathPrefix(const std::string& fullPath, const std::string& prefix) {
  auto absolute = [](const std::string& p) -> Result<std::string> {
    if (!p.empty() && p[0] == '/') return fsutil::CleanPath(p);
    std::string cwd;
    std::vector<char> buf(4096);
    // ERANGE only means that the buffer is too small, so it is doubled and tried again; any other
    // error is final.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) {
        return Fail(Error("getwd: " + fsutil::ErrnoText(errno)));
      }
      buf.resize(buf.size() * 2);
    }
    cwd = buf.data();
    return fsutil::CleanPath(cwd + "/" + p);
  };
  auto path = absolute(fullPath);
  if (!path) return Fail(Wrap(fmt::format("获取绝对路径失败 [{}]", fullPath), path.error()));
  auto pre = absolute(prefix);
  if (!pre) return Fail(Wrap(fmt::format("获取绝对路径失败 [{}]", prefix), pre.error()));
  std::string dir = *pre;
  // The closing slash makes the match end at a directory boundary: prefix "/data/run" accepts
  // "/data/run/a/b.txt" and gives "a/b.txt", but refuses "/data/run2/b.txt" and the directory
  // itself.
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  if (!path->starts_with(dir)) {
    return Fail(fmt::format("路径前缀不匹配 [文件路径: {}, 前缀: {}]", *path, dir));
  }
  return path->substr(dir.size());
}

std::string DownloadFileName(const std::string& contentDisposition) {
  std::string name = extractFilenameFromDisposition(contentDisposition);
  std::string base = name.empty() ? "" : fsutil::BaseName(name);
  if (base.empty() || base == "." || base == ".." || base == "/") base = "file.zip";
  return base;
}

std::string extractFilenameFromDisposition(const std::string& contentDisposition) {
  if (contentDisposition.empty()) return "";
  auto mt = http::ParseMediaType(contentDisposition);
  if (!mt) return "";
  auto it = mt->params.find("filename");
  if (it == mt->params.end()) return "";
  return it->second;
}

}  // namespace orvalo
