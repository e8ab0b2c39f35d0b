// A guard that sets one variable of this process's environment for the life of a scope:
// for code under test that reads the environment itself or starts programs that inherit it
// (a stand-in program first on PATH, a setting a caller might have). The destructor puts
// back the value the variable had, or removes it again when it had none, also when an
// assertion ends the test early.
//
//   testing::ScopedEnv path("PATH", bin + ":" + old);
//   testing::ScopedEnv noProxy("NO_PROXY", std::nullopt);  // removed for the scope
//
// A child started through BackgroundProcess, ChildProcess or RunProcess is given its
// variables directly instead. The environment belongs to the whole process: no other
// thread may read or change it while a guard is made or ends.
#pragma once

#include <optional>
#include <string>

namespace orvalo::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or removes it when `value` is std::nullopt.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace orvalo::testing
