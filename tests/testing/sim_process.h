// Runs the orvalo-sim binary (the local platform and configuration server) as a child
// process for end-to-end tests: on a free loopback port, with a given scenario, settings
// document and state directory; Start returns once the simulator answers, and the owner
// stops it (SIGTERM, then SIGKILL after 10 s) when it goes away.
//
//   auto sim = SimProcess::Start({.scenario = "statuses: [{status: Completed}]\n"});
//   ASSERT_TRUE(sim) << sim.error().text();
//   // orvalo finds it through (*sim)->Env(): NACOS_HOST / NACOS_PORT
//
// The binary is ORVALO_BINARY_DIR/orvalo-sim (the environment variable, else the build
// directory compiled in); build the `orvalo-sim` target before the tests.
//
// Thread-safety: one owner thread; Output()/Errors() may be read from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testing/loopback_port.h"

namespace orvalo::testing {

struct SimProcessOptions {
  std::string scenario;             // scenario text (YAML or JSON); empty: the simulator's defaults
  std::string config_doc;           // settings document served verbatim; empty: generated
  std::filesystem::path state_dir;  // empty: a fresh directory removed with the process
  std::string user = "demo";
  std::string password = "sim-test-password";  // handed over in the environment
  std::vector<std::string> extra_args;
  std::chrono::milliseconds start_timeout{20000};
};

class SimProcess {
 public:
  [[nodiscard]] static Result<std::unique_ptr<SimProcess>> Start(SimProcessOptions opts = {});
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // The platform address the simulator hands out: "http://127.0.0.1:<port>/".
  std::string BaseURL() const;
  const std::filesystem::path& state_dir() const { return state_dir_; }
  const std::string& user() const { return opts_.user; }
  const std::string& password() const { return opts_.password; }
  pid_t pid() const { return pid_; }

  // What the simulator wrote so far: its access lines (stdout) and diagnostics (stderr).
  std::string Output() const;
  std::string Errors() const;

  // Environment entries that point orvalo at the simulator.
  std::vector<std::pair<std::string, std::string>> Env() const;

  // Stops the simulator and waits for it; its exit status (128 + signal when killed).
  // Idempotent: later calls return the first status.
  int Stop();

 private:
  SimProcess() = default;
  Status Launch(int port);

  SimProcessOptions opts_;
  std::filesystem::path work_dir_;  // logs and files of this process; removed at the end
  std::filesystem::path state_dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

// Where the simulator binary is expected.
std::string SimBinaryPath();

}  // namespace orvalo::testing
