/*
 * Decides by name and by the state of the disk whether an archive entry may be written below the
 * output directory. Names are split into components first, and the later checks work on those, so
 * "a//b" and "./a/b" are judged alike. The checks create nothing.
 */
#include "archive/entry_path.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "archive/sys_error.h"

namespace orvalo::unpack {

// Keeps "..", which callers must judge themselves. "a//./b/" gives "a" and "b"; "/" and "./" give
// an empty list.
std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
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

Result<std::vector<std::string>> EntryComponents(const std::string& name) {
  if (name.empty()) return Fail("archive entry with an empty name");
  if (name.front() == '/') {
    return Fail(fmt::format("archive entry {} has an absolute path", name));
  }
  std::vector<std::string> parts = SplitPath(name);
  for (const std::string& p : parts) {
    if (p == "..") {
      return Fail(fmt::format("archive entry {} leads outside the output directory", name));
    }
  }
  // May be empty, as for "./", so callers must test before using the last component.
  return parts;
}

Status CheckSymlinkTarget(const std::string& name, const std::vector<std::string>& linkParts,
                          const std::string& target) {
  auto refuse = [&] {
    return Fail(
        fmt::format("archive entry {}: symbolic link to {} leads outside the output "
                    "directory",
                    name, target));
  };
  if (target.empty() || target.front() == '/') return refuse();
  // `linkParts` must not be empty, or this wraps around. The link a/b/l has depth 2: "../../x" is
  // accepted, "../../../x" and "x/../y" are refused.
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

Status CheckNoLinkOnTheWay(const std::string& root, const std::vector<std::string>& parts,
                           size_t count, const std::string& name) {
  std::string path = root;
  for (size_t i = 0; i < count; ++i) {
    path += "/" + parts[i];
    struct stat st;
    // lstat looks at the component itself; stat would follow a link and hide it. Once a component
    // is missing, nothing below it can exist either.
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

}  // namespace orvalo::unpack
