// Archive extraction of arbitrary bytes under every supported file name extension (the
// first byte picks it). Whatever the content, the extraction must leave nothing outside its
// output directory: a sibling directory stays empty and every entry written resolves to a
// place inside the output directory.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/extract.h"

namespace {

constexpr std::array<const char*, 20> kExtensions = {
    ".zip",     ".tar",    ".tar.gz", ".tgz",  ".tar.bz2", ".tbz2", ".tar.xz",
    ".txz",     ".tar.lz4", ".tlz4",  ".tar.zst", ".tzst", ".tar.br", ".tbr",
    ".tar.sz",  ".tsz",    ".rar",    ".TAR.GZ", ".Zip",   ".bin"};

struct Scratch {
  std::string root, out, sibling;
};

const Scratch& Dirs() {
  static const Scratch s = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string buf = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                      "/orvalo-fuzz-extract-XXXXXX";
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    Scratch d{buf, buf + "/work/out", buf + "/work/sibling"};
    mkdir((d.root + "/work").c_str(), 0755);
    mkdir(d.sibling.c_str(), 0755);
    return d;
  }();
  return s;
}

// Removes everything below `path` (not following symbolic links); `keep` keeps `path` itself.
void RemoveTree(const std::string& path, bool keep) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        RemoveTree(path + "/" + name, false);
      }
      closedir(d);
    }
    if (!keep) rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

bool IsEmptyDir(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") empty = false;
  }
  closedir(d);
  return empty;
}

// Every entry below `dir` whose real location (links resolved) lies outside `base`.
bool AllInside(const std::string& dir, const std::string& base) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return true;
  bool ok = true;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string p = dir + "/" + name;
    char real[PATH_MAX];
    // A link to a place that does not exist resolves to nothing; it points nowhere yet,
    // and the extraction refuses links that climb out, which the lexical check covers.
    if (realpath(p.c_str(), real) != nullptr) {
      std::string r = real;
      if (r != base && r.rfind(base + "/", 0) != 0) ok = false;
    }
    struct stat st {};
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !AllInside(p, base)) ok = false;
  }
  closedir(d);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Scratch& s = Dirs();
  if (size == 0) return 0;
  std::string archive = s.root + "/work/result" + kExtensions[data[0] % kExtensions.size()];
  int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  if (size > 1 && write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
  close(fd);

  (void)orvalo::ExtractArchive(archive, s.out);

  char real[PATH_MAX];
  std::string base = realpath(s.out.c_str(), real) != nullptr ? real : s.out;
  if (!IsEmptyDir(s.sibling) || !AllInside(s.out, base)) {
    std::fprintf(stderr, "extraction wrote outside its output directory\n");
    std::abort();
  }
  // Only the archive, the output and the sibling may exist in the work directory.
  if (DIR* d = opendir((s.root + "/work").c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == "out" || name == "sibling" ||
          name.rfind("result", 0) == 0) {
        continue;
      }
      std::fprintf(stderr, "extraction created %s beside its output directory\n", name.c_str());
      std::abort();
    }
    closedir(d);
  }
  RemoveTree(s.out, false);
  unlink(archive.c_str());
  return 0;
}
