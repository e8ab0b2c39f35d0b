// The "Authorization" header against the service's API token (split at the first NUL byte:
// token, then header value), and the token taken from the environment variable. A header
// matches only when it is "Bearer" in any letter case, blanks, then exactly the token; the
// token's own header always matches it, and so does the header of any token the server
// takes from its environment variable.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "router/api_token.h"

namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The same rule as the token check, written plainly.
bool Matches(std::string_view header, std::string_view token) {
  if (token.empty() || header.size() < 7) return false;
  for (size_t i = 0; i < 6; i++) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != "bearer"[i]) return false;
  }
  if (!IsBlank(header[6])) return false;
  std::string_view given = header.substr(7);
  while (!given.empty() && IsBlank(given.front())) given.remove_prefix(1);
  while (!given.empty() && IsBlank(given.back())) given.remove_suffix(1);
  return given == token;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [token, header] = orvalo::fuzz::SplitAtNul(data, size);

  if (orvalo::BearerTokenMatches(header, token) != Matches(header, token)) {
    Broken("the header check differs from the rule");
  }
  if (!token.empty() && !IsBlank(token.front()) && !IsBlank(token.back()) &&
      !orvalo::BearerTokenMatches("Bearer " + std::string(token), token)) {
    Broken("a token's own header does not match it");
  }

  // The variable's value is a C string: up to the first NUL.
  const std::string env(token);
  auto loaded = orvalo::LoadAPIToken("", env.c_str());
  if (loaded && (!*loaded || !orvalo::BearerTokenMatches("Bearer " + **loaded, **loaded))) {
    Broken("the server would take a token from the variable that no caller can present");
  }
  return 0;
}
