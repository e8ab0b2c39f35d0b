/*
 * Keeps one process-wide atomic counter per direction, so concurrent transfers add their bytes
 * without a lock.
 */
#include "client/transfer_totals.h"

#include <curl/curl.h>

#include <atomic>

namespace orvalo {
namespace {

std::atomic<int64_t> gUploaded{0};
std::atomic<int64_t> gDownloaded{0};

}  // namespace

TransferTotals CurrentTransferTotals() {
  // The two loads are separate, so a concurrent transfer may be counted between them.
  return TransferTotals{gUploaded.load(), gDownloaded.load()};
}

void CountTransfer(CURL* handle, bool upload) {
  curl_off_t bytes = 0;
  CURLcode rc =
      curl_easy_getinfo(handle, upload ? CURLINFO_SIZE_UPLOAD_T : CURLINFO_SIZE_DOWNLOAD_T, &bytes);
  if (rc != CURLE_OK || bytes <= 0) return;
  (upload ? gUploaded : gDownloaded).fetch_add(static_cast<int64_t>(bytes));
}

}  // namespace orvalo
