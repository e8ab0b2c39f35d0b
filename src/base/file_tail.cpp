#include "base/file_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/fs_util.h"
#include "base/unique_fd.h"

namespace orvalo {
namespace {

constexpr size_t kChunk = 64 * 1024;

// Where the last `lines` lines of `text` start: the position after the newline that ends
// the line before them, or 0 when the text has no more lines than that. A newline that
// ends the text closes the last line and does not begin another.
size_t TailStart(std::string_view text, size_t lines) {
  if (lines == 0) return text.size();
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  size_t seen = 0;
  while (end > 0) {
    size_t nl = text.rfind('\n', end - 1);
    if (nl == std::string_view::npos) return 0;
    if (++seen == lines) return nl + 1;
    end = nl;
  }
  return 0;
}

}  // namespace

std::string LastLines(const std::string& text, size_t lines) {
  return text.substr(TailStart(text, lines));
}

Result<std::string> ReadLastLines(const std::string& path, size_t lines, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(fsutil::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(fsutil::PathError("stat", path, errno));
  if (lines == 0 || maxBytes == 0) return std::string();
  // Read chunks backwards until the text holds one newline more than the lines asked for
  // (the end of the line before them), the file's start, or the byte cap.
  off_t pos = st.st_size;
  std::string text;
  for (;;) {
    const size_t start = TailStart(text, lines);
    if (start > 0 || pos == 0 || text.size() >= maxBytes) {
      text.erase(0, start);
      if (text.size() > maxBytes) text.erase(0, text.size() - maxBytes);
      return text;
    }
    const size_t n = static_cast<size_t>(std::min<off_t>(pos, kChunk));
    pos -= static_cast<off_t>(n);
    std::string chunk(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd.get(), chunk.data() + got, n - got, pos + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(fsutil::PathError("read", path, errno));
      if (r == 0) break;  // the file was cut short meanwhile: keep what is there
      got += static_cast<size_t>(r);
    }
    chunk.resize(got);
    text.insert(0, chunk);
  }
}

}  // namespace orvalo
