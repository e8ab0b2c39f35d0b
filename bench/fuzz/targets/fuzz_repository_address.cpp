// Repository addresses and branch names as callers of the HTTP service send them (split at
// the first NUL byte: address, then branch). Whatever the text, the checks answer without
// crashing; an address the service accepts is one the clone accepts too and names a host
// that git or ssh cannot read as an option; an accepted branch name cannot be read as an
// option or cross a line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "http/url_text.h"
#include "service/inference/caller_input.h"
#include "service/preparation/git_clone.h"

namespace {

[[noreturn]] void Broken(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// The host git hands to ssh or connects to: after the last '@' of the address's authority
// ("[user@]host[:port]"), without brackets or port. Neither it nor the authority itself may
// be empty or start with '-'.
void CheckAuthority(std::string_view authority, std::string_view url) {
  if (authority.empty() || authority.front() == '-') Broken("accepted without a host", url);
  std::string_view host = authority.substr(authority.rfind('@') + 1);
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty() || host.front() == '-') Broken("accepted with an empty or option host", url);
}

void CheckAcceptedAddress(std::string_view url) {
  if (!orvalo::CheckRepositoryAddress(std::string(url)).empty()) {
    Broken("accepted by the service, refused by the clone", url);
  }
  std::string_view authority;
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    std::string_view rest = url.substr(sep + 3);
    authority = rest.substr(0, rest.find_first_of("/?#"));
  } else {
    // scp-like "[user@]host:path"; a bracketed host may hold colons.
    size_t from = url.find("@[");
    from = from == std::string_view::npos ? (url.starts_with("[") ? url.find(']') : 0)
                                          : url.find(']', from);
    authority = url.substr(0, url.find(':', from == std::string_view::npos ? 0 : from));
  }
  CheckAuthority(authority, url);
  CheckAuthority(orvalo::http::PercentDecodeLenient(authority), url);
}

void CheckAcceptedBranch(std::string_view name) {
  if (name.front() == '-') Broken("accepted branch starts with '-'", name);
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ' || c == ':') {
      Broken("accepted branch holds a control character, a space or ':'", name);
    }
  }
  if (name.find("..") != std::string_view::npos) Broken("accepted branch holds \"..\"", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [url, branch] = orvalo::fuzz::SplitAtNul(data, size);

  (void)orvalo::CheckRepositoryAddress(std::string(url));
  if (!url.empty() && orvalo::CheckServiceRepositoryAddress(url).empty()) {
    CheckAcceptedAddress(url);
  }
  if (!branch.empty() && orvalo::CheckServiceBranchName(branch).empty()) {
    CheckAcceptedBranch(branch);
  }
  return 0;
}
