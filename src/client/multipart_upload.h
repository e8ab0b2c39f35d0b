// The multipart body of an upload: its text fields and one streamed part per file. File
// contents are read from disk while libcurl sends them, one file open at a time, so memory
// use does not grow with the file sizes.
#pragma once

#include <curl/curl.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace orvalo::http {

// One file part of an upload: opened when libcurl first reads it, closed at its end, so at
// most one file of the upload is open at a time. A failure is kept for the error text.
struct FilePartSource {
  std::string path;
  curl_off_t size = -1;  // -1: not a regular file, read to its end
  UniqueFd fd;
  curl_off_t pos = 0;
  bool finished = false;
  std::optional<Error> failure;

  // libcurl's read and seek callbacks of the part.
  static size_t Read(char* buffer, size_t size, size_t nitems, void* arg);
  static int Seek(void* arg, curl_off_t offset, int origin);

  void Finish() {
    fd.Reset();
    finished = true;
  }

  size_t Abort(Error e) {
    fd.Reset();
    if (!failure) failure = std::move(e);
    return CURL_READFUNC_ABORT;
  }
};

// Adds to `mime` the text fields of `formFields`, then one part per path of `files` (field
// name -> paths), named by the path relative to `filesPrefix` escaped as one URL path
// segment. Every file is checked (opened, its size read) before anything is sent; the
// sources of the file parts are appended to `sources`, which must outlive the transfer.
[[nodiscard]] Status AddUploadParts(curl_mime* mime, const std::string& filesPrefix,
                                    const std::map<std::string, std::vector<std::string>>& files,
                                    const std::map<std::string, std::string>& formFields,
                                    std::vector<std::unique_ptr<FilePartSource>>* sources);

}  // namespace orvalo::http
