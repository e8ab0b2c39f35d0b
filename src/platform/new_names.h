// The policy for a name the platform says is taken: a package, application or job-set name
// refused as in use already (ExchangeFailure::kNameTaken) gets a new name, and the exchange
// that made it is repeated under that name - a package with a new presign and a new
// upload - at most kMaxNewNames times.
#pragma once

#include <string>

#include "base/error.h"
#include "base/reporter.h"
#include "platform/platform_api.h"

namespace orvalo {

inline constexpr int kMaxNewNames = 3;

// Runs `attempt(name)` with the name `newName()` makes; while the platform answers that the
// name is taken, with a further new name, up to kMaxNewNames more times. The last attempt's
// outcome is returned (a taken name then fails with the platform's refusal). Each new name
// is reported to `reporter` (a warning).
template <class NewName, class Attempt>
auto WithNewNames(Reporter& reporter, NewName&& newName, Attempt&& attempt)
    -> decltype(attempt(newName())) {
  for (int renamed = 0;; ++renamed) {
    const std::string name = newName();
    auto outcome = attempt(name);
    if (outcome || renamed == kMaxNewNames ||
        FailureOf(outcome.error()) != ExchangeFailure::kNameTaken) {
      return outcome;
    }
    reporter.Line(ReportLevel::kWarning, "名称 " + name + " 已被占用，换用新名称重试");
  }
}

}  // namespace orvalo
