// The main() of a fuzz target built without libFuzzer: feeds every file named on the command
// line, and every file of every directory named (in name order), to LLVMFuzzerTestOneInput
// once. Exit status 0 when all were taken; an exception that escapes the target ends the
// replay with status 1, naming the input. A crash, an abort or a sanitizer report names the
// input on the error stream before the process dies.
//
// As under libFuzzer's -close_fd_mask=1, the target's standard output is discarded (the
// handlers print lines there). TMPDIR points at a private directory for the replay, removed
// at the end, so targets that make scratch files leave nothing behind.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Provided by the sanitizer runtimes when the build uses them.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

// The input being replayed, kept in a fixed buffer so the signal handler can write it.
char current[4096];

void SayCurrent() {
  constexpr char kPrefix[] = "\nfuzz replay: the last input was ";
  ssize_t ignored = write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  ignored = write(STDERR_FILENO, current, strnlen(current, sizeof current));
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
}

void OnFatalSignal(int sig) {
  SayCurrent();
  signal(sig, SIG_DFL);
  raise(sig);
}

std::vector<fs::path> Inputs(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; i++) {
    fs::path p = argv[i];
    if (!fs::is_directory(p)) {
      files.push_back(p);
      continue;
    }
    std::vector<fs::path> in;
    for (const auto& e : fs::directory_iterator(p)) {
      if (e.is_regular_file()) in.push_back(e.path());
    }
    std::sort(in.begin(), in.end());
    files.insert(files.end(), in.begin(), in.end());
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
    return 2;
  }
  const std::vector<fs::path> files = Inputs(argc, argv);
  if (files.empty()) {
    std::fprintf(stderr, "fuzz replay: no inputs in the paths given\n");
    return 1;
  }

  std::string scratch = (fs::temp_directory_path() / "orvalo-fuzz-replay-XXXXXX").string();
  if (mkdtemp(scratch.data()) == nullptr) {
    std::perror("fuzz replay: mkdtemp");
    return 1;
  }
  setenv("TMPDIR", scratch.c_str(), 1);
  fflush(stdout);
  if (int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDOUT_FILENO);

  // A sanitizer reports faults itself (and says the input through its death callback);
  // its handlers stay in place. An abort is not its to report.
  signal(SIGABRT, OnFatalSignal);
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(SayCurrent);
  } else {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, OnFatalSignal);
  }

  int status = 0;
  for (const fs::path& file : files) {
    std::snprintf(current, sizeof current, "%s", file.c_str());
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", file.c_str());
      status = 1;
      break;
    }
    try {
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fuzz replay: %s: exception escaped the target: %s\n", file.c_str(),
                   e.what());
      status = 1;
      break;
    } catch (...) {
      std::fprintf(stderr, "fuzz replay: %s: exception escaped the target\n", file.c_str());
      status = 1;
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  if (status == 0) std::fprintf(stderr, "fuzz replay: %zu inputs taken\n", files.size());
  return status;
}
