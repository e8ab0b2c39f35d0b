// Masking of code-repository secrets inside free text.
//
// Records mask their own secret fields when printed; this helper covers the texts that are
// not records: a raw `code_config` option value that failed to decode, the decoder's error
// about it, and the option parser's reports, which echo argument values back. It masks
//   - the value of every JSON member whose key is "git_password" or "ssh_key" (any letter
//     case), whether or not the surrounding JSON is well formed, and
//   - the credentials of every URL user-info ("https://user:token@host/..."),
// and leaves everything else unchanged. Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvalo {

[[nodiscard]] std::string MaskSecretsInText(std::string_view text);

}  // namespace orvalo
