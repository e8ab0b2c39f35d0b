// orvalo-sim's HTTP server: one port that serves the simulated platform and the
// configuration server, with scripted faults and one access line per exchange.
//
// Below /sim/control/ it also answers the calls with which a test drives a run step by step
// instead of by the clock: advancing a job set to its next status, and releasing requests
// that a `hold` fault keeps waiting. They are the simulator's own, not the platform's.
//
// Every request is handed off the I/O threads at once and served on a thread of its own,
// so a slow reply (a scripted delay, a large upload or archive) never holds up others.
//
// Thread-safety: Start, Stop and the destructor are called from one owning thread; requests
// are served concurrently.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform.h"
#include "scenario.h"

namespace orvalo::sim {

struct SimulatorOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 31203;
  std::string base_url;  // the platform address handed out; empty: from host and port
  std::string login_path = "/auth/login";
  std::string user = "demo";
  std::string password;             // must not be empty
  std::filesystem::path state_dir;  // must exist
  std::string config_doc;           // served verbatim when not empty
  Scenario scenario;
  uint64_t max_body_bytes = uint64_t{2} << 30;  // requests above it are refused
  size_t io_threads = 2;
};

// Chooses, for each call of an exchange, the scripted fault (if any): the first `count`
// calls get the first fault of that exchange, the next ones the second, and so on.
// Thread-safe.
class FaultPlan {
 public:
  struct Hit {
    FaultSpec spec;
    int64_t nth = 0;  // 1-based call number within this fault
  };
  explicit FaultPlan(std::vector<FaultSpec> faults);
  std::optional<Hit> Next(const std::string& exchange);

 private:
  std::mutex mu_;
  std::vector<FaultSpec> faults_;
  std::map<std::string, int64_t> calls_;
};

class Simulator {
 public:
  // Creates the platform and starts listening; an error when the address cannot be bound.
  [[nodiscard]] static Result<std::unique_ptr<Simulator>> Start(SimulatorOptions opts);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Stops accepting, wakes delayed replies, waits for requests in progress and shuts the
  // server down. Idempotent.
  void Stop();

  const std::string& BaseURL() const { return platform_->BaseURL(); }

 private:
  struct Server;
  Simulator(SimulatorOptions opts, std::unique_ptr<Platform> platform);

  void Serve(const std::shared_ptr<void>& request);
  // Sleeps up to `seconds`; false when the simulator is stopping.
  bool Delay(double seconds);
  // Keeps a request of `exchange` waiting until a control call releases it (at once when a
  // release was given in advance); false when the simulator is stopping.
  bool Hold(const std::string& exchange);
  // The calls below /sim/control/.
  SimReply Control(const SimRequest& r);
  SimReply Release(const SimRequest& r);

  SimulatorOptions opts_;
  std::unique_ptr<Platform> platform_;
  FaultPlan faults_;
  std::unique_ptr<Server> server_;

  // A request kept by a hold fault, oldest first.
  struct Held {
    std::string exchange;
    bool released = false;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int64_t in_flight_ = 0;
  std::list<std::shared_ptr<Held>> held_;
  // Releases given before their requests came, by exchange ("" for any exchange).
  std::map<std::string, int64_t> released_in_advance_;
};

// The path prefix of the simulator's control calls.
inline constexpr const char* kControlPrefix = "/sim/control/";

// The platform address for a listening host and port: "http://host:port/" ("0.0.0.0" and
// "::" are handed out as the loopback address).
std::string DefaultBaseURL(const std::string& host, uint16_t port);

}  // namespace orvalo::sim
