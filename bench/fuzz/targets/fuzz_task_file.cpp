// The task file that `train --spec` reads, as text. Whatever the document, a refusal
// names the file (and no exception escapes); an accepted document hands on option texts
// that the command line's own decoding takes, since the file's keys and value types were
// checked against the same records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/spec_file.h"
#include "models/record.h"
#include "models/run_config.h"

namespace {

template <class T>
void MustDecode(const std::string& text, const char* option) {
  if (text.empty()) return;
  if (auto v = orvalo::DecodeJson<T>(text); !v) {
    std::fprintf(stderr, "accepted %s does not decode: %s\n", option, v.error().text().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto options = orvalo::ParseSpecText(text, "run.yaml");
  if (!options) {
    if (options.error().text().rfind("spec file run.yaml", 0) != 0) {
      std::fprintf(stderr, "refusal without the file name: %s\n", options.error().text().c_str());
      std::abort();
    }
    return 0;
  }
  MustDecode<orvalo::CodeConfig>(options->code_config, "code_config");
  MustDecode<orvalo::ResourceConfig>(options->resource, "resource");
  MustDecode<orvalo::DataResourceConfig>(options->dataset, "dataset");
  MustDecode<orvalo::DataResourceConfig>(options->model_name, "model_name");
  MustDecode<std::vector<std::string>>(options->run_args, "run_args");
  return 0;
}
