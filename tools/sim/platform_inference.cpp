// The inference instances of the simulated platform: a running inference job set answers at
// its own address below "/sim/infer/".
#include "platform_state.h"

namespace orvalo::sim {

SimReply Platform::Infer(const SimRequest& req) {
  std::string id = req.path.substr(std::string_view(kInferPrefix).size());
  std::lock_guard<std::mutex> lock(mu_);
  auto it = job_sets_.find(id);
  if (it == job_sets_.end() || !it->second->inference) {
    return FailureReply("infer", 404, Json(), "no inference instance " + id);
  }
  std::string status = StatusOf(*it->second, clock_->Now());
  if (status != "Running") {
    return FailureReply("infer", 503, Json(), "inference instance " + id + " is " + status);
  }
  Json out = Json::object();
  out["jobSetID"] = id;
  out["status"] = status;
  out["prediction"] = "simulated";
  out["inputBytes"] = req.body->size();
  SimReply r;
  r.body = out.dump();
  return r;
}

}  // namespace orvalo::sim
