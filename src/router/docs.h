// The API documentation page below "/swagger/": the embedded page files, and the service's
// API description (OpenAPI 3) as "doc.json". Pure lookup in static data; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "http/http_server.h"
#include "http/reply.h"

namespace orvalo {

// The file `name` below "/swagger/" ("" and "index.html" are the page) with its content
// type, its bytes static; nothing for an unknown name.
std::optional<StaticFile> FindDoc(std::string_view name);

// The reply for the file `name` below "/swagger/": status 200 with a copy of the file and
// its content type, or 404 for an unknown name.
HTTPReply ServeDocs(std::string_view name);

// Where the page lives; "/docs" and "/swagger" lead there.
inline constexpr const char* kDocsPagePath = "/swagger/index.html";

// A "302 Found" reply that sends the client to the documentation page.
HTTPReply RedirectToDocs();

}  // namespace orvalo
