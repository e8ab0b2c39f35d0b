// Process-wide totals of the bytes moved by package transfers (multipart uploads and file
// downloads of the HTTP client), for the summary of a run. JSON exchanges are not counted.
//
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include <cstdint>

typedef void CURL;

namespace orvalo {

struct TransferTotals {
  int64_t Uploaded = 0;    // request body bytes sent by uploads
  int64_t Downloaded = 0;  // reply body bytes received by downloads
};

// The totals so far.
[[nodiscard]] TransferTotals CurrentTransferTotals();

// Adds what the finished (or failed) transfer on `handle` moved: its uploaded bytes when
// `upload`, else its downloaded bytes, as libcurl counted them.
void CountTransfer(CURL* handle, bool upload);

}  // namespace orvalo
