/*
 * Builds the multipart form of an upload and feeds file contents to libcurl on demand.
 * AddUploadParts gives each file part a FilePartSource; during the transfer libcurl calls Read
 * with that source until it returns 0, and Seek when the part has to be sent again. Both callbacks
 * work on the source's position, descriptor and finished flag, and a failing Read aborts the
 * transfer with the cause kept in the source.
 */
#include "client/multipart_upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs_util.h"
#include "client/http_paths.h"
#include "http/url_text.h"

namespace orvalo::http {

size_t FilePartSource::Read(char* buffer, size_t size, size_t nitems, void* arg) {
  auto* s = static_cast<FilePartSource*>(arg);
  size_t want = size * nitems;
  // The descriptor is closed once the end is reached; without this check a source of unknown size
  // would be reopened by a further call.
  if (s->finished) return 0;
  // An empty regular file ends here, with size and pos both 0, without being opened again.
  if (s->size >= 0 && s->pos >= s->size) {
    s->Finish();
    return 0;
  }
  if (!s->fd.valid()) {
    int fd = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s->Abort(fsutil::PathError("open", s->path, errno));
    s->fd = UniqueFd(fd);
    // Seek only records the offset, and a fresh descriptor starts at byte 0, so it is moved to pos
    // before the first read.
    if (s->pos > 0 && ::lseek(fd, s->pos, SEEK_SET) < 0) {
      return s->Abort(fsutil::PathError("seek", s->path, errno));
    }
  }
  // Keeps to the announced length even if the file has grown: with size 1000 and pos 900, a
  // 16384-byte buffer is filled with at most 100 bytes. The check above guarantees a positive
  // difference for the cast.
  if (s->size >= 0) want = std::min<size_t>(want, static_cast<size_t>(s->size - s->pos));
  ssize_t n;
  do {
    n = ::read(s->fd.get(), buffer, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return s->Abort(fsutil::PathError("read", s->path, errno));
  if (n == 0) {
    // The file is shorter than when the upload began: the part's length would be wrong.
    if (s->size >= 0 && s->pos < s->size) return s->Abort(Error("unexpected EOF"));
    s->Finish();
    return 0;
  }
  s->pos += n;
  // Closes the file together with its last byte, whether or not libcurl calls once more for the
  // end.
  if (s->size >= 0 && s->pos >= s->size) s->Finish();
  return static_cast<size_t>(n);
}

// Closes the file and leaves reopening to the next Read. Clearing the finished flag is what lets a
// part that was already sent in full be read again.
int FilePartSource::Seek(void* arg, curl_off_t offset, int origin) {
  auto* s = static_cast<FilePartSource*>(arg);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  s->fd.Reset();
  s->pos = offset;
  s->finished = false;
  return CURL_SEEKFUNC_OK;
}

Status AddUploadParts(curl_mime* mime, const std::string& filesPrefix,
                      const std::map<std::string, std::vector<std::string>>& files,
                      const std::map<std::string, std::string>& formFields,
                      std::vector<std::unique_ptr<FilePartSource>>* sources) {
  // Text fields first, so the receiver knows what the files are before they arrive.
  for (const auto& [name, value] : formFields) {
    curl_mimepart* part = curl_mime_addpart(mime);
    CURLcode rc = part == nullptr ? CURLE_OUT_OF_MEMORY : curl_mime_name(part, name.c_str());
    // The explicit length keeps a value with embedded zero bytes whole.
    if (rc == CURLE_OK) rc = curl_mime_data(part, value.data(), value.size());
    if (rc != CURLE_OK) {
      return Fail(Wrap(fmt::format("写入表单字段 {} 失败", name), Error(curl_easy_strerror(rc))));
    }
  }

  // Every file is checked before anything is sent; its content is read while sending.
  for (const auto& [field, paths] : files) {
    for (const auto& path : paths) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return Fail(
            Wrap(fmt::format("打开文件 {} 失败", path), fsutil::PathError("open", path, errno)));
      }
      UniqueFd file(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        return Fail(Wrap(fmt::format("复制文件 {} 内容失败", path),
                         fsutil::PathError("read", path, errno)));
      }
      file.Reset();  // reopened when its part is sent
      auto rel = removePathPrefix(path, filesPrefix);
      if (!rel) return Fail(rel.error());
      std::string escaped = PathSegmentEscape(*rel);

      auto src = std::make_unique<FilePartSource>();
      src->path = path;
      // Only a regular file has a length that can be announced; for a pipe or device, -1 tells
      // libcurl that the size is unknown.
      src->size = S_ISREG(st.st_mode) ? static_cast<curl_off_t>(st.st_size) : -1;
      curl_mimepart* part = curl_mime_addpart(mime);
      CURLcode rc = part == nullptr ? CURLE_OUT_OF_MEMORY : curl_mime_name(part, field.c_str());
      if (rc == CURLE_OK) rc = curl_mime_filename(part, escaped.c_str());
      if (rc == CURLE_OK) rc = curl_mime_type(part, "application/octet-stream");
      if (rc == CURLE_OK) {
        rc = curl_mime_data_cb(part, src->size, &FilePartSource::Read, &FilePartSource::Seek,
                               nullptr, src.get());
      }
      if (rc != CURLE_OK) {
        return Fail(
            Wrap(fmt::format("为文件 {} 创建表单字段失败", path), Error(curl_easy_strerror(rc))));
      }
      // Opening a directory read-only succeeds, and so does fstat, so it is rejected here with the
      // error that a read would give.
      if (S_ISDIR(st.st_mode)) {
        return Fail(Wrap(fmt::format("复制文件 {} 内容失败", path),
                         fsutil::PathError("read", path, EISDIR)));
      }
      // Moving the pointer leaves the object where it is, so the raw address given to libcurl
      // stays valid even when the vector grows.
      sources->push_back(std::move(src));
    }
  }
  return Ok();
}

}  // namespace orvalo::http
