#include "service/preparation/file_list.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/fs_util.h"

namespace orvalo {
namespace {

using fsutil::ErrnoText;

std::string Clean(const std::string& path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

Error AccessError(const std::string& path, const std::string& cause) {
  return Wrap("访问路径 " + path + " 失败", Error(cause));
}

struct Entry {
  std::string name;
  unsigned char type;  // d_type: DT_UNKNOWN when the file system does not tell
};

// The entries of `dir`, sorted by the bytes of their names; an error text on failure.
Result<std::vector<Entry>> ReadEntries(const std::string& dir, OpenDirectory openDir) {
  std::unique_ptr<DIR, DirCloser> d(openDir(dir.c_str()));
  if (!d) return Fail("open " + dir + ": " + ErrnoText(errno));
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail("readdirent " + dir + ": " + ErrnoText(errno));
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    entries.push_back(Entry{n, e->d_type});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// Lists everything below the directory `path` (`path` is a scratch buffer: it is extended
// for each entry and restored before returning). The kind of each entry comes from the
// directory itself where the file system records it (no stat per file, which is most of
// the cost of a large tree); lstat is used only where it does not.
Status WalkDir(std::string& path, std::vector<std::string>& files, OpenDirectory openDir) {
  if (BaseName(path) == ".git") return Ok();
  auto entries = ReadEntries(path, openDir);
  if (!entries) return Fail(AccessError(path, entries.error().text()));
  const size_t base = path.size();
  for (const Entry& e : *entries) {
    if (base != 1 || path[0] != '/') path.push_back('/');
    path.append(e.name);
    bool dir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      struct stat cst {};
      if (lstat(path.c_str(), &cst) != 0) {
        return Fail(AccessError(path, "lstat " + path + ": " + ErrnoText(errno)));
      }
      dir = S_ISDIR(cst.st_mode);
    }
    if (!dir) {
      files.push_back(path);  // already absolute and clean
    } else if (Status s = WalkDir(path, files, openDir); !s) {
      return s;
    }
    path.resize(base);
  }
  return Ok();
}

}  // namespace

Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return Clean(path);
  std::string cwd;
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      cwd = buf.data();
      break;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      return Fail("getwd: " + ErrnoText(errno));
    }
    buf.resize(buf.size() * 2);
  }
  return Clean(path.empty() ? cwd : cwd + "/" + path);
}

Result<UploadFileConfig> GetAllFiles(const std::string& rootDir, OpenDirectory openDir) {
  auto root = AbsolutePath(rootDir);
  if (!root) return Fail(Wrap("获取绝对路径失败", root.error()));
  std::vector<std::string> files;
  struct stat st {};
  Status walked = Ok();
  if (lstat(root->c_str(), &st) != 0) {
    walked = Fail(AccessError(*root, "lstat " + *root + ": " + ErrnoText(errno)));
  } else {
    if (S_ISDIR(st.st_mode)) {
      std::string path = *root;
      walked = WalkDir(path, files, openDir);
    } else {
      files.push_back(*root);
    }
  }
  if (!walked) return Fail(Wrap("遍历目录失败", walked.error()));
  UploadFileConfig out;
  out.FilePrefix = rootDir;
  out.Files = std::move(files);
  return out;
}

}  // namespace orvalo
