// The option texts of `train`: code, resource, dataset, model and run-argument JSON, the
// start command and the output directory, as separate fields of one input (split at NUL
// bytes), through the configuration builder, the validator and the printed summary. The
// last field is also split into lines and given to the run-argument parser directly.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/run.h"
#include "models/validator.h"

namespace {

// Each configuration build makes an empty code directory under $TMPDIR; one private
// TMPDIR is emptied after every input so that a long run does not fill the disk.
const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string buf =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvalo-fuzz-XXXXXX";
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    setenv("TMPDIR", buf.c_str(), 1);
    return buf;
  }();
  return dir;
}

void EmptyScratchDir() {
  DIR* d = opendir(ScratchDir().c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    rmdir((ScratchDir() + "/" + name).c_str());
  }
  closedir(d);
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == sep) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScratchDir();
  std::vector<std::string> f = Split(std::string(reinterpret_cast<const char*>(data), size), '\0');
  f.resize(7);
  orvalo::TrainOptions opts;
  opts.code_config = f[0];
  opts.resource = f[1];
  opts.dataset = f[2];
  opts.model_name = f[3];
  opts.run_args = f[4];
  opts.command = f[5];
  opts.task_output = f[6];
  auto cfg = orvalo::parseParams(opts);
  if (cfg) {
    (void)orvalo::ValidateConfig(*cfg);
    orvalo::printParams(*cfg);
  }
  EmptyScratchDir();
  (void)orvalo::ParseRunArgs(Split(f[6], '\n'));
  return 0;
}
