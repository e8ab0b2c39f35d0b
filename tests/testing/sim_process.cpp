/*
 * Runs the simulator as a child whose input files and logs live in a temporary work directory.
 * Start writes the files and calls Launch with one free port after another; Launch spawns the
 * child and polls its health address. Counting job sets and held requests means searching the
 * captured stdout, so those methods depend on the exact wording of the simulator's lines, while
 * Advance and Release send HTTP calls. A positive pid_ means a child that has still to be reaped,
 * and the code that reaps it sets pid_ back to -1.
 */
#include "testing/sim_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "models/record.h"
#include "http/http_call.h"
#include "testing/file_text.h"
#include "testing/poll.h"

extern char** environ;

namespace orvalo::testing {

namespace {

namespace fs = std::filesystem;

// Closes the stream before testing it, so that an error in writing out the last buffered bytes is
// reported too.
Status WriteFileText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Fail("cannot write " + p.string());
  return Ok();
}

// libcurl takes a smaller count than it passed in as a write error, so the full size is returned.
// Without a callback it would print the body to the test's stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// True when GET /sim/health answers 200.
bool Answers(int port) {
  CURL* c = curl_easy_init();
  if (!c) return false;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/sim/health";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 1000L);
  // Keeps a proxy set in the test's environment from getting between this call and the loopback
  // address.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  long status = 0;
  bool ok = curl_easy_perform(c) == CURLE_OK &&
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_easy_cleanup(c);
  return ok;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Uses the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137. Anything else
// gives -1.
int DecodeWaitStatus(int ws) {
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return -1;
}

}  // namespace

std::string SimBinaryPath() {
  const char* dir = std::getenv("ORVALO_BINARY_DIR");
#ifdef ORVALO_BINARY_DIR
  if (!dir || !*dir) dir = ORVALO_BINARY_DIR;
#endif
  return std::string(dir ? dir : ".") + "/orvalo-sim";
}

Result<std::unique_ptr<SimProcess>> SimProcess::Start(SimProcessOptions opts) {
  std::string binary = SimBinaryPath();
  if (access(binary.c_str(), X_OK) != 0) {
    return Fail("orvalo-sim not found at " + binary + " (build the orvalo-sim target first)");
  }
  // The constructor is private, so std::make_unique cannot be used. From here on an early return
  // destroys p, and with it the work directory once that is set.
  std::unique_ptr<SimProcess> p(new SimProcess());
  p->opts_ = std::move(opts);
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "orvalo-sim-test-XXXXXX").string();
  if (ec || mkdtemp(tmpl.data()) == nullptr) return Fail("cannot create a temporary directory");
  p->work_dir_ = tmpl;
  // The default lies inside work_dir_ and is deleted with it; a directory the caller named
  // elsewhere outlives this object.
  p->state_dir_ = p->opts_.state_dir.empty() ? p->work_dir_ / "state" : p->opts_.state_dir;
  if (!p->opts_.scenario.empty()) {
    Status st = WriteFileText(p->work_dir_ / "scenario.yaml", p->opts_.scenario);
    if (!st) return Fail(st.error());
  }
  if (!p->opts_.config_doc.empty()) {
    Status st = WriteFileText(p->work_dir_ / "settings.yaml", p->opts_.config_doc);
    if (!st) return Fail(st.error());
  }
  // A port found free can be taken by someone else before the simulator binds it: retry.
  Error last("no attempt made");
  for (int attempt = 0; attempt < 5; attempt++) {
    int port = FreeLoopbackPort();
    if (port == 0) return Fail("no free loopback port");
    Status st = p->Launch(port);
    if (st) return p;
    last = st.error();
    // Launch puts the child's stderr into its error, so a port lost to another process shows up as
    // this text. Other failures would only repeat on a new port and end the loop at once.
    if (last.text().find("cannot listen") == std::string::npos) break;
  }
  return Fail(last);
}

// Returns Ok only after the health address has answered. On failure no child is left behind: it
// was never started, was reaped here, or was ended by Stop().
Status SimProcess::Launch(int port) {
  port_ = port;
  std::vector<std::string> args = {
      SimBinaryPath(),     "--host", "127.0.0.1", "--port", std::to_string(port), "--state",
      state_dir_.string(), "--user", opts_.user};
  if (!opts_.scenario.empty()) {
    args.push_back("--scenario");
    args.push_back((work_dir_ / "scenario.yaml").string());
  }
  if (!opts_.config_doc.empty()) {
    args.push_back("--config-doc");
    args.push_back((work_dir_ / "settings.yaml").string());
  }
  for (const auto& a : opts_.extra_args) args.push_back(a);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change between here and the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // Drops an inherited password (the name with its "=" is 20 characters), so that the child
    // finds just the entry added below.
    if (std::strncmp(*e, "ORVALO_SIM_PASSWORD=", 20) != 0) env.emplace_back(*e);
  }
  // Passed in the environment because command-line arguments show up in process listings.
  env.push_back("ORVALO_SIM_PASSWORD=" + opts_.password);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out = (work_dir_ / "stdout.log").string();
  const std::string err = (work_dir_ / "stderr.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Truncating matters for retries: Start searches the error text for "cannot listen", and a line
  // from an earlier attempt would mislead it.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Fail(std::string("cannot start orvalo-sim: ") + std::strerror(rc));
  pid_ = pid;
  exit_status_ = -1;

  auto deadline = std::chrono::steady_clock::now() + opts_.start_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int ws = 0;
    // Looking for an exit first reports a dead child at once instead of after the time-out. The
    // pid is forgotten because the system may give a reaped number to another process, which
    // Stop() would then signal.
    if (waitpid(pid_, &ws, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = DecodeWaitStatus(ws);
      return Fail("orvalo-sim exited with status " + std::to_string(exit_status_) + ": " +
                  Errors());
    }
    if (Answers(port)) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Stopping first means that Errors() also includes what the child wrote while it shut down.
  Stop();
  return Fail("orvalo-sim did not answer within the start time-out: " + Errors());
}

SimProcess::~SimProcess() {
  // The child must be gone before the directory is removed, as it may still be writing there.
  Stop();
  std::error_code ec;
  fs::remove_all(work_dir_, ec);
}

std::string SimProcess::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string SimProcess::Output() const { return ReadFileText(work_dir_ / "stdout.log"); }
std::string SimProcess::Errors() const { return ReadFileText(work_dir_ / "stderr.log"); }

std::vector<std::pair<std::string, std::string>> SimProcess::Env() const {
  return {{"NACOS_HOST", host()}, {"NACOS_PORT", std::to_string(port_)}};
}

bool SimProcess::WaitForOutput(const std::string& text, size_t times,
                               std::chrono::milliseconds limit) const {
  return PollUntil([&] { return Count(Output(), text) >= times; }, limit,
                   std::chrono::milliseconds(20));
}

std::vector<std::string> SimProcess::JobSets() const {
  // The note may begin with what a fault did ("(fault hold 1/1; inference job set 8001)").
  static const std::regex kSubmitted(R"(\((?:[^()]*; )?(?:training|inference) job set ([0-9]+)\))");
  const std::string out = Output();
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kSubmitted);
       it != std::sregex_iterator(); ++it) {
    // Group 1 holds the digits, the other groups being non-capturing: "(training job set 12)"
    // gives "12".
    ids.push_back((*it)[1].str());
  }
  return ids;
}

std::string SimProcess::WaitJobSet(size_t nth, std::chrono::milliseconds limit) const {
  std::vector<std::string> ids;
  (void)PollUntil(
      [&] {
        ids = JobSets();
        return ids.size() >= nth;
      },
      limit, std::chrono::milliseconds(20));
  // ids still holds what the last poll read. With "8001" and "8002" submitted, nth 2 gives "8002";
  // nth 0 ends the wait at once and is caught here, before ids[nth - 1] could wrap around.
  return nth >= 1 && ids.size() >= nth ? ids[nth - 1] : std::string();
}

namespace {

// One control call; its JSON reply, or why it failed.
Result<Json> ControlCall(int port, const std::string& path) {
  CallResult r = Call(static_cast<uint16_t>(port), "POST", path, "", 10000);
  if (!r.error.empty()) return Fail("POST " + path + ": " + r.error);
  auto body = ParseJsonText(r.body);
  // Insisting on an object lets the callers look up fields by name without checking the type
  // again.
  if (r.status != 200 || !body || !body->is_object()) {
    return Fail("POST " + path + ": HTTP " + std::to_string(r.status) + " " + r.body);
  }
  return *body;
}

}  // namespace

Result<std::string> SimProcess::Advance(const std::string& job_set) const {
  auto reply = ControlCall(port_, "/sim/control/jobsets/" + job_set + "/advance");
  if (!reply) return Fail(reply.error());
  return reply->value("status", "");
}

Result<int64_t> SimProcess::Release(const std::string& exchange, int64_t count) const {
  std::string query;
  // Only the filters that were given are sent: "submit" with count 2 makes
  // "?exchange=submit&count=2", and the defaults make no query at all.
  if (!exchange.empty()) query += "exchange=" + exchange;
  if (count > 0)
    query += (query.empty() ? "" : "&") + std::string("count=") + std::to_string(count);
  auto reply = ControlCall(port_, "/sim/control/release" + (query.empty() ? "" : "?" + query));
  if (!reply) return Fail(reply.error());
  // The type of the default decides the type value() returns, so a plain 0 would narrow the number
  // to int.
  return reply->value("released", int64_t{0});
}

// Counts log lines, which stay after a release. To wait for a second held request, a test
// therefore asks WaitHeld for 2, even when the first has already gone through.
size_t SimProcess::Held(const std::string& exchange) const {
  return Count(Output(), "hold fault: holding the " + exchange + " request until released");
}

bool SimProcess::WaitHeld(const std::string& exchange, size_t n,
                          std::chrono::milliseconds limit) const {
  return WaitForOutput("hold fault: holding the " + exchange + " request until released", n, limit);
}

int SimProcess::Stop() {
  // Besides making repeated calls harmless, this keeps -1 away from kill(), which would signal
  // every process the user may signal.
  if (pid_ <= 0) return exit_status_;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int ws = 0;
  while (true) {
    pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) break;
    // The child cannot be waited for, for instance because it was reaped elsewhere; its status is
    // unknown and becomes -1 below.
    if (r < 0) {
      ws = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      // This wait can block without a limit of its own because SIGKILL can be neither caught nor
      // ignored. The status then normally comes out as 137.
      waitpid(pid_, &ws, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  exit_status_ = ws == -1 ? -1 : DecodeWaitStatus(ws);
  pid_ = -1;
  return exit_status_;
}

}  // namespace orvalo::testing
