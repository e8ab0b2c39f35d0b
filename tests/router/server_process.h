// `orvalo server --port PORT` as a background process, for the tests of its start-up,
// serving and stopping. Its output goes to files in a scratch directory; the process is
// killed and reaped when the object goes away.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cmd/run_binary.h"
#include "testing/background_process.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing {

class ServerProcess {
 public:
  // `env` is applied on top of the test's environment; `extraArgs` follow the port.
  ServerProcess(const ScratchDir& dir, int port,
                const std::vector<std::pair<std::string, std::string>>& env,
                const std::vector<std::string>& extraArgs = {})
      : proc_(OrvaloBinary(), Args(port, extraArgs), ToMap(env), dir.path()) {}

  // The exit status, or -1 when still running after `limit`.
  int WaitExit(std::chrono::milliseconds limit) { return proc_.Wait(limit); }
  void Signal(int signo) { proc_.Signal(signo); }
  void Kill() { proc_.Kill(); }
  std::string Out() const { return proc_.Out(); }
  std::string Err() const { return proc_.Err(); }

 private:
  static std::vector<std::string> Args(int port, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"server", "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  static std::map<std::string, std::optional<std::string>> ToMap(
      const std::vector<std::pair<std::string, std::string>>& env) {
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& [k, v] : env) out[k] = v;
    return out;
  }

  BackgroundProcess proc_;
};

}  // namespace orvalo::testing
