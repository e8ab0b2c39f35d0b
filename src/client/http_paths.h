// Path helpers of the HTTP client: the names of uploaded files relative to their directory
// and the local name of a download taken from its Content-Disposition.
#pragma once

#include <string>

#include "base/error.h"

namespace orvalo {

// The path of `fullPath` relative to the directory `prefix` (both made absolute against the
// current directory and cleaned); an error when the path is not inside that directory.
[[nodiscard]] Result<std::string> removePathPrefix(const std::string& fullPath,
                                                   const std::string& prefix);

// The "filename" parameter of a Content-Disposition value (RFC 2183, with RFC 2231
// charset-encoded and continued values), or empty text when absent or unparsable.
std::string extractFilenameFromDisposition(const std::string& contentDisposition);

// The local file name of a download: the last element of the Content-Disposition file name,
// or "file.zip" when there is none or it is ".", ".." or "/". Never holds a "/".
std::string DownloadFileName(const std::string& contentDisposition);

}  // namespace orvalo
