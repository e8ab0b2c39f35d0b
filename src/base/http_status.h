// The reason phrases of HTTP status codes, shared by the client, the server and the
// simulator.
#pragma once

#include <string_view>

namespace orvalo::http {

// The standard reason phrase of an HTTP status code, or empty text.
std::string_view StatusText(long code);

}  // namespace orvalo::http
