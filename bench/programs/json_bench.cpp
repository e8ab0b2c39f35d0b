// Decoding throughput of request bodies: the service's reader (ReadJsonText under the
// request limits) beside plain nlohmann::json::parse of the same bytes, for ordinary and
// hostile shapes of 1, 8 and 64 MiB (or the sizes given).
//
//   orvalo-bench-json [MIB...]
//
// One line per shape and size, in MiB/s of text: the reader under the request limits (its
// outcome: read, or refused, and the start of why), the same reader without the size bound
// (it builds the whole value), and nlohmann::json::parse. Each figure is the best of RUNS
// (environment, default 3) runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_read.h"

namespace {

using orvalo::Json;
using Clock = std::chrono::steady_clock;

// Builds a text of about `bytes` bytes by repeating `item` inside `head` ... `tail`.
std::string Fill(size_t bytes, std::string_view head, std::string_view item,
                 std::string_view tail) {
  std::string s(head);
  s.reserve(bytes + item.size() + tail.size());
  bool first = true;
  while (s.size() + item.size() + tail.size() < bytes) {
    if (!first) s += ',';
    first = false;
    s += item;
  }
  s += tail;
  return s;
}

struct Shape {
  const char* name;
  std::function<std::string(size_t)> make;
};

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      // Records as the service's callers send them: texts, numbers, a nested record.
      {"ordinary",
       [](size_t n) {
         return Fill(n, R"({"task_id":"t-1","items":[)",
                     R"({"name":"model-a/v1","path":"models/team/model-a/v1","size":"1048576",)"
                     R"("id":12345,"ok":true,"spec":{"cpu":4,"memory":"16Gi","gpu":1}})",
                     "]}");
       }},
      // The same records carrying a private key of an RSA key's size each, as submissions
      // with ssh keys do: most bytes are texts, so the request limits read it whole.
      {"records+texts",
       [](size_t n) {
         const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----" + std::string(3000, 'k') +
                                 "-----END OPENSSH PRIVATE KEY-----";
         return Fill(n, R"({"task_id":"t-1","items":[)",
                     R"({"name":"model-a/v1","path":"models/team/model-a/v1","ssh_key":")" + key +
                         R"(","id":12345,"spec":{"cpu":4,"memory":"16Gi"}})",
                     "]}");
       }},
      {"deep arrays",
       [](size_t n) {
         std::string s;
         s.reserve(n);
         s.append(n / 2, '[');
         s.append(n / 2, ']');
         return s;
       }},
      {"empty objects", [](size_t n) { return Fill(n, R"({"task_id":"x","x":[)", "{}", "]}"); }},
      {"empty arrays", [](size_t n) { return Fill(n, R"({"x":[)", "[]", "]}"); }},
      {"many keys",
       [](size_t n) {
         std::string s = "{";
         s.reserve(n + 32);
         for (size_t i = 0; s.size() + 24 < n; i++) {
           if (i > 0) s += ',';
           s += "\"k" + std::to_string(i) + "\":0";
         }
         return s + "}";
       }},
      {"long string",
       [](size_t n) {
         std::string s = R"({"task_id":")";
         s.append(n > 32 ? n - 32 : 1, 'x');
         return s + "\"}";
       }},
  };
  return shapes;
}

template <class F>
double Best(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; i++) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; i++) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1, 8, 64};
  const char* runsEnv = std::getenv("RUNS");
  const int runs = runsEnv != nullptr ? std::max(1, std::atoi(runsEnv)) : 3;

  std::printf("%-14s %5s  %-8s %8s  %8s  %8s  %s\n", "shape", "MiB", "outcome", "limited", "whole",
              "nlohmann", "why refused");
  for (size_t mib : sizes) {
    for (const Shape& shape : Shapes()) {
      const std::string text = shape.make(mib << 20);
      const double size = static_cast<double>(text.size()) / (1 << 20);
      std::string outcome = "read";
      std::string why;
      const double limited = Best(runs, [&] {
        auto r = orvalo::ReadJsonText(text, orvalo::RequestJsonLimits(nullptr));
        if (!r) {
          outcome = "refused";
          why = r.error().text().substr(0, 48);
        }
      });
      // The same reader without the size bound (nesting is still limited): the time to
      // build the whole value, whatever its shape.
      const double whole = Best(runs, [&] { (void)orvalo::ReadJsonText(text, {}); });
      const double library = Best(runs, [&] {
        try {
          (void)nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception&) {
        }
      });
      std::printf("%-14s %5zu  %-8s %8.1f  %8.1f  %8.1f  %s\n", shape.name, mib, outcome.c_str(),
                  size / limited, size / whole, size / library, why.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
