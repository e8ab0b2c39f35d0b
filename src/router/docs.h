// The API documentation page below "/swagger/": the embedded page files, and the service's
// API description (OpenAPI 3) as "doc.json". Pure lookup in static data; thread-safe.
#pragma once

#include <string_view>

#include "handler/response.h"

namespace orvalo {

// The reply for the file `name` below "/swagger/" ("" and "index.html" are the page):
// status 200 with the file and its content type, or 404 for an unknown name.
HTTPReply ServeDocs(std::string_view name);

// Where the page lives; "/docs" and "/swagger" lead there.
inline constexpr const char* kDocsPagePath = "/swagger/index.html";

// A "302 Found" reply that sends the client to the documentation page.
HTTPReply RedirectToDocs();

}  // namespace orvalo
