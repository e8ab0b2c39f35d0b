// `orvalo server --port PORT` as a background process, for the tests of its start-up,
// serving and stopping. Its output goes to files in a scratch directory; the process is
// killed and reaped when the object goes away.
#pragma once

#include <chrono>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cmd/run_binary.h"
#include "testing/background_process.h"
#include "testing/poll.h"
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

  // The port of the start line ("Starting HTTP server on HOST:PORT"), written once the
  // listener is bound: with port 0 the server takes a free one and says which. 0 when no
  // such line came within `limit`.
  int WaitPort(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    static const std::regex kStarted("Starting HTTP server on .*:([0-9]+)\n");
    int port = 0;
    (void)PollUntil(
        [&] {
          const std::string out = Out();
          std::smatch m;
          if (std::regex_search(out, m, kStarted)) port = std::stoi(m[1].str());
          return port != 0 || proc_.Wait(std::chrono::milliseconds(0)) >= 0;
        },
        limit, std::chrono::milliseconds(10));
    return port;
  }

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
