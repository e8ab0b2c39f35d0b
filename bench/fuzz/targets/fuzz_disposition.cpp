// Content-Disposition values of a download reply: the parsed file name, and the local name
// the download is written under, which must always be one plain element inside the
// download directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  (void)orvalo::extractFilenameFromDisposition(value);
  std::string local = orvalo::DownloadFileName(value);
  if (local.empty() || local == "." || local == ".." || local.find('/') != std::string::npos) {
    std::abort();
  }
  return 0;
}
