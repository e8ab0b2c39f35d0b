// The archive module's text for a failed system call: "<what>: <system message>".
#pragma once

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "base/error.h"

namespace orvalo::unpack {

inline Error SysError(const std::string& what, int err) {
  return Error(fmt::format("{}: {}", what, std::generic_category().message(err)));
}

}  // namespace orvalo::unpack
