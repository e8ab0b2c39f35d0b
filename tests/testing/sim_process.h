// Runs the orvalo-sim binary (the local platform and configuration server) as a child
// process for end-to-end tests: on a free loopback port, with a given scenario, settings
// document and state directory; Start returns once the simulator answers, and the owner
// stops it (SIGTERM, then SIGKILL after 10 s) when it goes away.
//
//   auto sim = SimProcess::Start({.scenario = "statuses: [{status: Completed}]\n"});
//   ASSERT_TRUE(sim) << sim.error().text();
//   // orvalo finds it through (*sim)->Env(): NACOS_HOST / NACOS_PORT
//
// A test moves a run on by events rather than by the clock with the simulator's control
// calls: a scenario status `{status: Running, until: advanced}` lasts until Advance(), and a
// `hold` fault keeps a request waiting until Release():
//
//   auto sim = SimProcess::Start({.scenario = "faults: [{exchange: submit, kind: hold}]\n"});
//   ...                                    // something sends a job submission
//   ASSERT_TRUE((*sim)->WaitHeld("submit", 1));
//   ...                                    // act while the submission is held
//   ASSERT_TRUE((*sim)->Release("submit"));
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

  // Waits until the simulator's output holds `text` at least `times` times; false after
  // `limit` (a failure detector, not a pause).
  bool WaitForOutput(const std::string& text, size_t times = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // The job sets submitted so far, in the order of their submissions (read from the access
  // lines, "(training job set N)" or "(inference job set N)").
  std::vector<std::string> JobSets() const;
  // Waits until `nth` job sets (1-based) were submitted; the id of the nth, or empty text
  // after `limit`.
  std::string WaitJobSet(size_t nth = 1,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Moves job set `job_set` on to its next status now (POST
  // /sim/control/jobsets/<id>/advance); the status it is in afterwards, or the reason it
  // cannot move.
  [[nodiscard]] Result<std::string> Advance(const std::string& job_set) const;

  // Releases requests that `hold` faults keep waiting (POST /sim/control/release): those of
  // `exchange` (empty: of any exchange); with `count` 0 every one held now, else the `count`
  // oldest, and when fewer are held the rest go through at once when they come. How many
  // held requests were released now.
  [[nodiscard]] Result<int64_t> Release(const std::string& exchange = "", int64_t count = 0) const;

  // How many requests of `exchange` hold faults have kept waiting so far (the lines "hold
  // fault: holding the <exchange> request until released").
  size_t Held(const std::string& exchange) const;
  // Waits until Held(exchange) reaches `n`; false after `limit`.
  bool WaitHeld(const std::string& exchange, size_t n,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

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
