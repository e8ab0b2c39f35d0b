// Access control of the service's API: one bearer token that every caller presents.
//
// The token comes from a file named on the command line (it wins) or from the environment
// variable ORVALO_SERVER_TOKEN. With a token, every route under the API prefix answers a
// request without "Authorization: Bearer <token>" with HTTP 401 and
// {"code":401,"data":null,"message":"..."} as soon as the request's head has arrived (a
// guard of the server): its body is never read, and when one was announced the connection
// is closed after the reply. Nothing is printed but the access line. The probes and the
// documentation page are not under the prefix and stay open.
//
// Thread-safety: the functions are pure or act on the server before it starts; the guard
// they install is read-only and runs on many request threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http_server.h"
#include "http/reply.h"

namespace orvalo {

inline constexpr const char* kServerTokenEnv = "ORVALO_SERVER_TOKEN";

// Payload of LoadAPIToken's error when the variable is set but holds no token: a mistake in
// the command that started the server, which would otherwise open the API to everyone.
struct BlankTokenVariable {};

// The API token: the content of `tokenFile` when it is not empty, else `envValue` (null: no
// token), either without the blanks and line ends around it (a header cannot present them).
// A token file must be a regular file that neither group nor others may read or write; the
// token must not hold inner line breaks; a variable that is set must hold more than blanks
// (the error then carries BlankTokenVariable); otherwise the error says why. Neither the
// token nor the file's content ever appears in an error text.
[[nodiscard]] Result<std::optional<std::string>> LoadAPIToken(const std::string& tokenFile,
                                                              const char* envValue);

// Whether an "Authorization" header value is "Bearer <token>" (scheme in any letter case).
// The comparison takes the same time wherever the first difference lies; it depends only
// on the length of `token`.
[[nodiscard]] bool BearerTokenMatches(std::string_view authorization, std::string_view token);

// HTTP 401 with {"code":401,"data":null,"message":"未授权: ..."}.
HTTPReply UnauthorizedReply();

// Every route of `server` at or below `prefix` (registered before or after) requires the
// bearer `token`.
void RequireBearerToken(HTTPServer& server, const std::string& prefix, std::string token);

}  // namespace orvalo
