// The command line of an `orvalo train` run, built from its options by long name: a test
// starts from a complete set, sets, replaces or removes single options, and builds the
// argument list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvalo::testing {

class TrainCommandLine {
 public:
  TrainCommandLine() = default;
  // The options in the order they are given on the command line.
  explicit TrainCommandLine(std::vector<std::pair<std::string, std::string>> options) {
    for (auto& [name, value] : options) options_.emplace_back(std::move(name), std::move(value));
  }

  // Sets option `name` (e.g. "--image") to `value`, in its place when it is already there and
  // at the end otherwise; std::nullopt leaves it out of the command line.
  TrainCommandLine& Set(const std::string& name, std::optional<std::string> value) {
    for (auto& [n, v] : options_) {
      if (n == name) {
        v = std::move(value);
        return *this;
      }
    }
    options_.emplace_back(name, std::move(value));
    return *this;
  }

  // "train", each option that is set with its value, then `extra` as given.
  std::vector<std::string> Build(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"train"};
    for (const auto& [name, value] : options_) {
      if (!value) continue;
      args.push_back(name);
      args.push_back(*value);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> options_;
};

// The resource option for the simulator's first cluster: `available` CPUs of kind c1, one
// of them asked for.
inline std::string SimResource(int available = 2) {
  return R"({"clusterID":"sim-cluster-1","resources":[{"type":"CPU","name":"c1","availableValue":)" +
         std::to_string(available) + R"(,"number":1}]})";
}

// A run on the simulator's first cluster with image 7, start file src/train.py and the run
// arguments ["epochs=3"]: the code option `codeConfig`, the dataset mounted from `dataset`,
// the results to `out`.
inline TrainCommandLine SimTrainRun(const std::string& codeConfig,
                                    const std::filesystem::path& dataset,
                                    const std::filesystem::path& out) {
  return TrainCommandLine({
      {"--code_config", codeConfig},
      {"--resource", SimResource()},
      {"--image", "7"},
      {"--command", "src/train.py"},
      {"--run_args", R"(["epochs=3"])"},
      {"--dataset", R"({"id":3,"name":"ds","mount_path":")" + dataset.string() + R"("})"},
      {"--task_output", out.string()},
  });
}

}  // namespace orvalo::testing
