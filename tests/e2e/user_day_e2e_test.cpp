// End-to-end checks of what a new user meets first, with the real `orvalo` and `orvalo-sim`
// binaries: settings cached from one configuration server never used for another one, an
// output directory that cannot be written found before anything is uploaded, `attach` of a
// job set the platform does not know, results that cannot be stored reported with their
// cause and the command that fetches them, progress lines on a terminal that never swallow
// an output line, and the HTTP service's documentation addresses and failure counts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "cmd/run_binary.h"
#include "e2e/e2e_support.h"
#include "testing/child_process.h"
#include "testing/scratch_dir.h"
#include "testing/sim_process.h"

namespace orvalo::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

using e2e::WriteText;

using e2e::Describe;

// How many exchanges the simulator has answered (one access line each, "METHOD /path ...").
size_t SimExchanges(const SimProcess& sim) {
  std::istringstream in(sim.Output());
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    // The simulator's own readiness probe may be logged at any time after its start.
    if (line.starts_with("GET /sim/health")) continue;
    if (line.starts_with("GET /") || line.starts_with("POST /")) n++;
  }
  return n;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class UserDayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(dir_.path());
    repo_ = root_ / "repo";
    dataset_ = root_ / "dataset";
    ASSERT_TRUE(e2e::MakeTrainInputs(root_));
    out_ = root_ / "out";
    logs_ = root_ / "logs";
  }

  std::vector<std::string> TrainArgs(const fs::path& out) {
    return e2e::TrainArgs(e2e::RepoCodeConfig(repo_), dataset_, out);
  }

  std::map<std::string, std::optional<std::string>> Env(const SimProcess& sim) {
    return e2e::SimEnv(sim,
                       {{"ORVALO_REMOTE_LOG_DIR", logs_.string()}, {"TMPDIR", root_.string()}});
  }

  ScratchDir dir_;
  fs::path root_, repo_, dataset_, out_, logs_;
};

// `attach` of a job set the platform does not know ends at once, with one status query and
// no back-off; the settings it read are cached for that server only: with the server's
// address mistyped, the cached copy is not used and nothing reaches the simulator.
TEST_F(UserDayE2E, UnknownJobSetAndCachedSettingsOfAnotherServer) {
  auto sim = SimProcess::Start();
  ASSERT_TRUE(sim) << sim.error().text();

  ProcessResult unknown = RunProcess(
      OrvaloBinary(), {"attach", "no-such-jobset", "-o", out_.string()}, Env(**sim), seconds(60));
  EXPECT_EQ(unknown.exit_status, 2) << Describe(unknown);
  EXPECT_NE(unknown.out.find("job set no-such-jobset is not known to the platform"),
            std::string::npos)
      << Describe(unknown);
  EXPECT_EQ(Count((*sim)->Output(), "GET /wuq/v2/jobs/details"), 1u) << (*sim)->Output();
  EXPECT_EQ(unknown.out.find("任务查询失败"), std::string::npos) << "retried with back-off";
  EXPECT_EQ((*sim)->Output().find("/wuq/v2/jobs/logs"), std::string::npos) << "log captured";
  EXPECT_EQ(unknown.err.find("keeps running"), std::string::npos) << unknown.err;

  // The settings document of this server is cached now, under its address.
  const std::string cached =
      "/tmp/nacos/cache/127.0.0.1_" + std::to_string((*sim)->port()) + "@remote-task-config@RIRE";
  ASSERT_TRUE(fs::exists(cached)) << cached;

  const size_t before = SimExchanges(**sim);
  auto env = Env(**sim);
  env["NACOS_HOST"] = "127.0.0.2";  // a mistyped address where nothing listens
  ProcessResult other = RunProcess(OrvaloBinary(), TrainArgs(out_), env, seconds(60));
  EXPECT_EQ(other.exit_status, 1) << Describe(other);
  EXPECT_NE(other.err.find("初始化配置读取器失败"), std::string::npos) << Describe(other);
  EXPECT_EQ(other.out.find("cached copy"), std::string::npos) << Describe(other);
  EXPECT_EQ(SimExchanges(**sim), before) << (*sim)->Output();

  // The same server, unreachable, still gets its own copy, with a warning on both streams.
  (*sim)->Stop();
  ProcessResult same = RunProcess(OrvaloBinary(), {"attach", "no-such-jobset", "-o", out_.string()},
                                  Env(**sim), seconds(60));
  EXPECT_NE(same.err.find("warning: configuration server unreachable"), std::string::npos)
      << Describe(same);
  EXPECT_NE(same.out.find("using the cached copy " + cached), std::string::npos) << Describe(same);
}

// An output directory that cannot be made fails the run before the settings are read or
// anything is uploaded, naming the cause.
TEST_F(UserDayE2E, UnwritableOutputFailsBeforeAnyUpload) {
  auto sim = SimProcess::Start();
  ASSERT_TRUE(sim) << sim.error().text();
  const size_t started = SimExchanges(**sim);  // its own start-up probe
  WriteText(root_ / "blocker", "a file where a directory is wanted\n");
  const fs::path out = root_ / "blocker" / "out";
  ProcessResult r = RunProcess(OrvaloBinary(), TrainArgs(out), Env(**sim), seconds(60));
  EXPECT_EQ(r.exit_status, 1) << Describe(r);
  EXPECT_NE(
      r.err.find("Validation error: output directory " + out.string() +
                 " cannot be written: mkdir " + (root_ / "blocker").string() + ": not a directory"),
      std::string::npos)
      << Describe(r);
  EXPECT_EQ(SimExchanges(**sim), started) << (*sim)->Output();
  EXPECT_EQ(r.out.find("获取token成功"), std::string::npos) << r.out;

  // The same for `attach`.
  ProcessResult a =
      RunProcess(OrvaloBinary(), {"attach", "8001", "-o", out.string()}, Env(**sim), seconds(60));
  EXPECT_EQ(a.exit_status, 1) << Describe(a);
  EXPECT_EQ(SimExchanges(**sim), started) << (*sim)->Output();
}

// The output directory is taken away while the task runs: the download fails with the
// system's cause, and the user is told how to fetch the results later; the run's failure
// detail names the job set, its last status and the log copy.
TEST_F(UserDayE2E, ResultsThatCannotBeStoredNameTheCauseAndTheAttachCommand) {
  // The job set runs until the output directory is gone.
  auto sim = SimProcess::Start(
      {.scenario = "statuses: [{status: Running, until: advanced}, {status: Completed}]\n"
                   "result_delay_seconds: 0\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  ChildProcess child(OrvaloBinary(), TrainArgs(out_), Env(**sim));
  ASSERT_TRUE(child.WaitForOutput("任务提交成功", std::chrono::seconds(60))) << child.Out();
  fs::remove_all(out_);
  WriteText(out_, "not a directory any more\n");
  const std::string running = (*sim)->WaitJobSet();
  ASSERT_FALSE(running.empty()) << (*sim)->Output();
  auto advanced = (*sim)->Advance(running);
  ASSERT_TRUE(advanced) << advanced.error().text();
  ASSERT_EQ(*advanced, "Completed");
  ProcessResult r = child.Wait(std::chrono::seconds(120));
  ASSERT_EQ(r.exit_status, 2) << Describe(r);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m,
                                std::regex("the results of job set (\\S+) were not fetched: (.*)")))
      << Describe(r);
  const std::string jobset = m[1];
  EXPECT_NE(m[2].str().find(out_.string() + "/"), std::string::npos) << m[2];
  EXPECT_NE(m[2].str().find("not a directory"), std::string::npos) << m[2];
  EXPECT_NE(r.err.find("fetch them with: orvalo attach " + jobset + " -o " + out_.string()),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("job set " + jobset + ": last status Completed; log copy: " +
                       (logs_ / (jobset + ".log")).string()),
            std::string::npos)
      << r.out;

  // The command it names does fetch them.
  fs::remove(out_);
  ProcessResult a =
      RunProcess(OrvaloBinary(), {"attach", jobset, "-o", out_.string()}, Env(**sim), seconds(120));
  ASSERT_EQ(a.exit_status, 0) << Describe(a);
  EXPECT_TRUE(fs::exists(out_ / "result/summary.txt"));
  EXPECT_NE(a.out.find("job set " + jobset + " completed: results in " + out_.string()),
            std::string::npos)
      << a.out;
}

// A remote failure says, after the error line, which job set failed with which status and
// where its log copy is.
TEST_F(UserDayE2E, RemoteFailureNamesTheJobSetItsStatusAndTheLogCopy) {
  auto sim = SimProcess::Start({.scenario = "statuses: [{status: Failed}]\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  ProcessResult r = RunProcess(OrvaloBinary(), TrainArgs(out_), Env(**sim), seconds(120));
  ASSERT_EQ(r.exit_status, 2) << Describe(r);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex("Workflow failed with error: 远程任务执行失败:\njob set (\\S+): last "
                 "status Failed; log copy: (\\S+)\n")))
      << r.out;
  EXPECT_EQ(m[2].str(), (logs_ / (m[1].str() + ".log")).string());
  EXPECT_TRUE(fs::exists(m[2].str()));
}

// A small terminal: enough of one to place what a program writes at rows and columns.
// Handles what orvalo writes to a terminal: text, "\r", "\n", and the escape sequences
// for cursor up (CSI n A), erase to the end of the line (CSI K) and of the screen (CSI J).
class Screen {
 public:
  void Feed(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); i++) {
      char ch = bytes[i];
      if (ch == '\r') {
        col_ = 0;
      } else if (ch == '\n') {
        row_++;
      } else if (ch == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        size_t j = i + 2;
        int n = 0;
        bool digits = false;
        while (j < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[j]))) {
          n = n * 10 + (bytes[j] - '0');
          digits = true;
          j++;
        }
        if (j >= bytes.size()) break;
        char op = bytes[j];
        if (op == 'A') {
          row_ = std::max(0, row_ - (digits ? n : 1));
        } else if (op == 'K') {
          Row().resize(std::min(Row().size(), static_cast<size_t>(col_)));
        } else if (op == 'J') {
          Row().resize(std::min(Row().size(), static_cast<size_t>(col_)));
          if (rows_.size() > static_cast<size_t>(row_) + 1) rows_.resize(row_ + 1);
        }
        i = j;
      } else {
        std::string& r = Row();
        if (r.size() < static_cast<size_t>(col_)) r.resize(col_, ' ');
        if (static_cast<size_t>(col_) < r.size()) {
          r[col_] = ch;
        } else {
          r.push_back(ch);
        }
        col_++;
      }
    }
  }
  const std::vector<std::string>& rows() const { return rows_; }

 private:
  std::string& Row() {
    if (rows_.size() <= static_cast<size_t>(row_)) rows_.resize(row_ + 1);
    return rows_[row_];
  }
  std::vector<std::string> rows_;
  int row_ = 0;
  int col_ = 0;
};

// `args` run on a pseudo-terminal (standard output and error both on it). What the terminal
// receives is read on a thread of its own, so that the test can act on it while it runs.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env) {
    SpawnVectors vectors(OrvaloBinary(), args, env);
    winsize ws{};
    ws.ws_row = 50;
    ws.ws_col = 250;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      execve(vectors.argv()[0], vectors.argv(), vectors.envp());
      _exit(127);
    }
    if (pid_ > 0) reader_ = std::thread([this] { Read(); });
  }
  ~TerminalRun() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      (void)Finish(seconds(10));
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool started() const { return pid_ > 0; }

  // Waits until what the terminal received so far satisfies `cond`; false after `limit` or
  // once the program closed the terminal without it.
  bool WaitFor(const std::function<bool(const std::string&)>& cond,
               std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return cond(received_) || closed_; });
    return cond(received_);
  }

  // Waits for the end (SIGKILL after `limit`): what the terminal received, and the exit
  // status (-1 when it had to be killed).
  std::pair<std::string, int> Finish(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [&] { return closed_; })) kill(pid_, SIGKILL);
    }
    int status = 0;
    if (!reaped_) waitpid(pid_, &status, 0);
    reaped_ = true;
    // Whatever the program wrote before it ended is read before the reader stops.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, seconds(5), [&] { return closed_; });
    return {received_, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

 private:
  void Read() {
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the child side is closed
      std::lock_guard lock(mu_);
      received_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string received_;
  bool closed_ = false;
  std::thread reader_;
};

// On a terminal each transfer has its own labelled line, and a line printed while a transfer
// is shown starts at column 0 of its own row instead of being glued to the progress line.
TEST_F(UserDayE2E, OutputDuringATransferStartsAtColumnZeroOnATerminal) {
  // Both uploads are held until both progress lines are on the screen; then one is let go,
  // and its preparation prints its lines while the other transfer is still shown.
  auto sim =
      SimProcess::Start({.scenario = "statuses: [{status: Completed}]\nresult_delay_seconds: 0\n"
                                     "faults: [{exchange: upload, kind: hold, count: 2}]\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  const std::regex progress(R"((code|dataset|model|result) \d+(\.\d)? (B|KiB|MiB) / )");
  const std::regex codeShown(R"(code \d+(\.\d)? (B|KiB|MiB) / )");
  const std::regex datasetShown(R"(dataset \d+(\.\d)? (B|KiB|MiB) / )");
  TerminalRun run(TrainArgs(out_), Env(**sim));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE((*sim)->WaitHeld("upload", 2)) << (*sim)->Output();
  ASSERT_TRUE(run.WaitFor(
      [&](const std::string& shown) {
        return std::regex_search(shown, codeShown) && std::regex_search(shown, datasetShown);
      },
      seconds(60)))
      << "no progress line for both transfers";
  auto released = (*sim)->Release("upload", 1);
  ASSERT_TRUE(released) << released.error().text();
  // The released package is bound next: its lines are out once the binding reaches the
  // simulator.
  ASSERT_TRUE((*sim)->WaitForOutput("POST /apis/wuq/v2/app/submit 200")) << (*sim)->Output();
  released = (*sim)->Release("upload");
  ASSERT_TRUE(released) << released.error().text();
  auto [received, status] = run.Finish(seconds(120));
  ASSERT_EQ(status, 0) << received;

  // An ordinary line was written while a progress line was shown: right after the block was
  // cleared, text that is not a progress line.
  std::smatch m;
  std::string rest = received;
  bool interleaved = false;
  while (std::regex_search(rest, m, std::regex("\x1b\\[\\d+A\r\x1b\\[J"))) {
    rest = m.suffix();
    if (!rest.empty() && rest[0] != '\r' && !std::regex_search(rest.substr(0, 40), progress)) {
      interleaved = true;
    }
  }
  EXPECT_TRUE(interleaved) << "no line was printed while a transfer was shown";

  Screen screen;
  screen.Feed(received);
  bool code = false, dataset = false, finished = false;
  for (const std::string& row : screen.rows()) {
    if (std::regex_search(row, m, progress)) {
      // A progress row holds that progress line and nothing else, from column 0.
      EXPECT_EQ(m.position(0), 0) << "[" << row << "]";
      EXPECT_TRUE(std::regex_match(row, std::regex(R"(\w+ .* ETA \S+\s*)"))) << "[" << row << "]";
      code = code || row.starts_with("code ");
      dataset = dataset || row.starts_with("dataset ");
    }
    if (row.find("request url") != std::string::npos) {
      EXPECT_TRUE(row.starts_with("request url")) << "[" << row << "]";
    }
    finished = finished || row == "Workflow started successfully!";
  }
  EXPECT_TRUE(code && dataset) << received;
  EXPECT_TRUE(finished) << received;
}

// The documentation page is reached from /docs and /swagger, and a failure envelope (HTTP
// 200) is counted under its own code in /metrics.
TEST_F(UserDayE2E, DocsLeadToThePageAndFailureEnvelopesAreCountedByCode) {
  auto sim = SimProcess::Start();
  ASSERT_TRUE(sim) << sim.error().text();
  e2e::ServerUnderTest server(**sim, root_);
  ASSERT_TRUE(server.ready()) << server.failure();

  for (const char* path : {"/docs", "/swagger"}) {
    SCOPED_TRACE(path);
    auto r = Call(server.port(), "GET", path);
    EXPECT_EQ(r.status, 302);
    const std::string page =
        "http://127.0.0.1:" + std::to_string(server.port()) + "/swagger/index.html";
    EXPECT_EQ(r.redirect, page);
  }
  auto page = Call(server.port(), "GET", "/swagger/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");

  auto bad = server.Post("/api/v1/getInferenceTaskAsync", "{not json");
  ASSERT_EQ(bad.status, 200);
  EXPECT_NE(bad.body.find("\"code\":400"), std::string::npos) << bad.body;
  auto metrics = Call(server.port(), "GET", "/metrics");
  EXPECT_NE(metrics.body.find(R"(orvalo_http_requests_total{route="/api/v1/getInferenceTaskAsync",)"
                              R"(method="POST",code="200",envelope_code="400"} 1)"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("orvalo_build_info{version=\""), std::string::npos);
}

}  // namespace
}  // namespace orvalo::testing
