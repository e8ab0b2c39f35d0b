// orvalo-sim: a local stand-in for the remote AI computing platform and its configuration
// server, on one port. See docs/simulator.md.
#include <signal.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include "base/output.h"
#include "scenario.h"
#include "simulator.h"

namespace {

using orvalo::Printf;
using orvalo::WriteStderr;

// Draws 20 characters from an alphabet without I, O, l, 0 and 1, which are easily misread. The "-
// 1" keeps the string's closing null byte out of the draw.
std::string GeneratedPassword() {
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 20; i++) out.push_back(kAlphabet[rd() % (sizeof kAlphabet - 1)]);
  return out;
}

// Fails only when the file cannot be opened. An empty file counts as read and gives empty text,
// which main refuses with a message of its own.
bool ReadWholeFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

bool IsLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  orvalo::sim::SimulatorOptions opts;
  std::string state_dir, scenario_file, config_doc_file, password;
  uint64_t max_body_mib = 2048;
  // An int rather than the uint16_t it ends up as, so that 70000 reaches the range check below and
  // gets its message.
  int port = 31203;

  CLI::App app{
      "orvalo-sim: a local simulator of the AI computing platform and of its configuration "
      "server, on one port.\nPoint orvalo at it with NACOS_HOST and NACOS_PORT."};
  app.add_option("--host", opts.host, "address to listen on")->capture_default_str();
  app.add_option("--port", port, "port to listen on")->capture_default_str();
  app.add_option("--state", state_dir,
                 "directory for packages, bindings and job sets (default: a new temporary "
                 "directory, removed at exit)");
  app.add_option("--scenario", scenario_file, "scenario file (YAML or JSON)");
  app.add_option("--config-doc", config_doc_file,
                 "serve this file verbatim as the settings document");
  app.add_option("--user", opts.user, "the platform login's user name")->capture_default_str();
  app.add_option("--password", password,
                 "the platform login's password (prefer the environment variable "
                 "ORVALO_SIM_PASSWORD; default: generated for this run and served in the "
                 "settings document)");
  app.add_option("--login-path", opts.login_path, "path of the login exchange")
      ->capture_default_str();
  app.add_option("--base-url", opts.base_url,
                 "platform address handed out in the settings document and presigned "
                 "addresses (default: http://HOST:PORT/)");
  app.add_option("--max-body-mib", max_body_mib,
                 "largest request body accepted, in MiB (an upload is held in memory while "
                 "it is received)")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports --help by throwing; exit() prints the help and returns 0 for it. Every
    // real usage error becomes 2, the status the option checks below return as well.
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (port < 1 || port > 65535) {
    WriteStderr("orvalo-sim: --port must lie in 1..65535\n");
    return 2;
  }
  // The upper bound also keeps the later shift to bytes in range: 2^20 MiB is 2^40 bytes. The
  // default of 2048 gives 2147483648.
  if (max_body_mib < 1 || max_body_mib > (uint64_t{1} << 20)) {
    WriteStderr("orvalo-sim: --max-body-mib must lie in 1..1048576\n");
    return 2;
  }
  if (opts.login_path.empty() || opts.login_path[0] != '/') {
    WriteStderr("orvalo-sim: --login-path must begin with \"/\"\n");
    return 2;
  }
  opts.port = static_cast<uint16_t>(port);
  opts.max_body_bytes = max_body_mib << 20;

  // The option wins over the environment, and a password is generated when both are missing or
  // empty. Only this description is printed at start, not the password.
  std::string password_source;
  if (!password.empty()) {
    opts.password = password;
    password_source = "given by --password";
  } else if (const char* env = std::getenv("ORVALO_SIM_PASSWORD"); env && *env) {
    opts.password = env;
    password_source = "taken from ORVALO_SIM_PASSWORD";
  } else {
    opts.password = GeneratedPassword();
    password_source = "generated for this run (orvalo reads it from the settings document)";
  }

  // The input files are read before the state directory is made, so a bad scenario or settings
  // document ends the run with nothing to clean up.
  if (!scenario_file.empty()) {
    auto s = orvalo::sim::LoadScenario(scenario_file);
    if (!s) {
      WriteStderr("orvalo-sim: " + s.error().text() + "\n");
      return 2;
    }
    opts.scenario = std::move(*s);
  } else {
    opts.scenario = orvalo::sim::DefaultScenario();
  }
  if (!config_doc_file.empty()) {
    if (!ReadWholeFile(config_doc_file, &opts.config_doc)) {
      WriteStderr("orvalo-sim: settings document " + config_doc_file + ": cannot be read\n");
      return 2;
    }
    if (opts.config_doc.empty()) {
      WriteStderr("orvalo-sim: settings document " + config_doc_file + " is empty\n");
      return 2;
    }
  }

  // Set only for a directory made here; one named with --state keeps its content after the run.
  bool remove_state = false;
  if (state_dir.empty()) {
    std::error_code ec;
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "orvalo-sim-XXXXXX").string();
    if (ec || mkdtemp(tmpl.data()) == nullptr) {
      WriteStderr("orvalo-sim: cannot create a temporary state directory\n");
      return 1;
    }
    state_dir = tmpl;
    remove_state = true;
  } else {
    std::error_code ec;
    // A directory that already exists is no error, so a later run can be given the same one.
    std::filesystem::create_directories(state_dir, ec);
    if (ec) {
      WriteStderr("orvalo-sim: state directory " + state_dir + ": " + ec.message() + "\n");
      return 1;
    }
  }
  // An absolute path keeps its meaning whatever the working directory is, also in the line printed
  // below.
  opts.state_dir = std::filesystem::absolute(state_dir);

  // The signals end the process through sigwait below; every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Has to come before Simulator::Start. A thread with these signals unblocked could receive one,
  // and the default action would end the process before the clean-up at the end of main.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the client has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  if (!IsLoopback(opts.host)) {
    WriteStderr("orvalo-sim: warning: listening on " + opts.host +
                ", not on the loopback address: whoever reaches this port can read the "
                "settings document, login password included\n");
  }
  auto sim = orvalo::sim::Simulator::Start(opts);
  if (!sim) {
    WriteStderr("orvalo-sim: " + sim.error().text() + "\n");
    // This return skips the clean-up at the end of main, so the temporary directory is removed
    // here.
    if (remove_state) {
      std::error_code ec;
      std::filesystem::remove_all(opts.state_dir, ec);
    }
    return 1;
  }
  Printf("orvalo-sim: listening on {}:{}; platform address {}", opts.host, opts.port,
         (*sim)->BaseURL());
  Printf("orvalo-sim: state directory {}{}", opts.state_dir.string(),
         remove_state ? " (removed at exit)" : "");
  Printf("orvalo-sim: login user \"{}\", password {}", opts.user, password_source);
  Printf("orvalo-sim: settings document at {}nacos/v1/cs/configs?dataId={}&group={}",
         (*sim)->BaseURL(), orvalo::sim::kDataID, orvalo::sim::kGroup);
  Printf("orvalo-sim: point orvalo here with NACOS_HOST={} NACOS_PORT={}",
         opts.host == "0.0.0.0" ? "127.0.0.1" : opts.host, opts.port);

  int sig = 0;
  // The main thread sleeps here until it is told to stop. A signal that came after the mask was
  // set, even during Start, has stayed pending and is taken at once.
  sigwait(&signals, &sig);
  Printf("orvalo-sim: stopping ({})", sig == SIGINT ? "interrupt" : "terminate");
  (*sim)->Stop();
  // The simulator is destroyed before its state directory is deleted, so that it no longer uses
  // the files in there.
  sim->reset();
  if (remove_state) {
    std::error_code ec;
    std::filesystem::remove_all(opts.state_dir, ec);
  }
  return 0;
}
