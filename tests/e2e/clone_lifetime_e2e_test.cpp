// `orvalo server` killed (SIGKILL) while it clones a caller's repository: git and
// everything it started end with the server, and the next server to start on the same
// state directory removes the clone directory the killed one left.
//
// The clone hangs on purpose: the repository is an ssh address, and a stand-in ssh first on
// the server's PATH writes its pid to a file and then sleeps.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "e2e/e2e_support.h"
#include "testing/file_text.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing::e2e {
namespace {

using namespace std::chrono_literals;

// The fields of /proc/<pid>/stat after the command name: [0] is the state, [1] the parent
// pid, [19] the start time; empty when the process is gone.
std::vector<std::string> StatFields(pid_t pid) {
  std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Whether the process has ended (gone, or a zombie not yet reaped).
bool Ended(pid_t pid) {
  std::vector<std::string> f = StatFields(pid);
  return f.empty() || f[0] == "Z";
}

// Processes this test found; those still running when it ends are killed (only the very
// processes found, told apart from later ones with the same pid by their start time), so
// a failing test leaves nothing behind.
class Reaper {
 public:
  ~Reaper() {
    for (const auto& [pid, started] : found_) {
      std::vector<std::string> f = StatFields(pid);
      if (f.size() > 19 && f[19] == started) ::kill(pid, SIGKILL);
    }
  }
  void Add(pid_t pid) {
    std::vector<std::string> f = StatFields(pid);
    if (f.size() > 19) found_.emplace_back(pid, f[19]);
  }

 private:
  std::vector<std::pair<pid_t, std::string>> found_;
};

// The names in `dir` that start with `prefix`.
std::set<std::string> Entries(const fs::path& dir, const std::string& prefix) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) out.insert(name);
  }
  return out;
}

TEST(CloneLifetime, AKilledServersCloneEndsWithItAndTheNextServerRemovesItsDirectory) {
  ScratchDir dir;
  const fs::path root = dir.path();
  const fs::path tmp = root / "tmp";
  const fs::path sshPid = root / "ssh.pid";
  fs::create_directories(tmp);
  const std::string pidNew = (root / "ssh.pid.new").string();
  WriteText(root / "bin/ssh", "#!/bin/sh\necho $$ > " + pidNew + "\nmv " + pidNew + " " +
                                  sshPid.string() + "\nexec sleep 100000\n");
  fs::permissions(root / "bin/ssh", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::map<std::string, std::optional<std::string>> env = {
      {"TMPDIR", tmp.string()},
      {"PATH", (root / "bin").string() + ":" + (path != nullptr ? path : "")}};

  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim) << sim.error().text();
  Reaper reaper;
  auto server = std::make_unique<ServerUnderTest>(**sim, root / "first", env);
  ASSERT_TRUE(server->ready()) << server->failure();
  const pid_t serverPid = server->process().pid();
  ASSERT_GT(serverPid, 0);

  // The request waits for the clone; it ends with an error when the server is killed.
  std::thread request([port = server->port()] {
    (void)Call(port, "POST", "/api/v1/uploadCode",
               R"({"run_config":{"code_config":{"git_url":"ssh://git@git.invalid/r.git",)"
               R"("git_branch":"main","ssh_key":"k"},"command":"src/train.py","image":7}})",
               300000);
  });
  // However the test ends: the server gone first, so that the request returns.
  struct Stop {
    ServerUnderTest& server;
    std::thread& request;
    ~Stop() {
      server.process().Kill();
      request.join();
    }
  } stop{*server, request};

  ASSERT_TRUE(PollUntil([&] { return fs::exists(sshPid); }, 120s))
      << server->process().Out() << server->process().Err();
  // The processes of the clone: ssh and everything between it and the server (the shell
  // git runs ssh through, git, git's supervisor).
  std::vector<pid_t> clone;
  for (pid_t pid = std::stoi(ReadFileText(sshPid)); pid > 1 && pid != serverPid;) {
    clone.push_back(pid);
    reaper.Add(pid);
    std::vector<std::string> f = StatFields(pid);
    pid = f.size() > 1 ? std::stoi(f[1]) : 0;
  }
  ASSERT_GE(clone.size(), 3u) << "ssh, git and its supervisor";
  const std::string owned = "orvalo-server-" + std::to_string(serverPid) + "-";
  const std::set<std::string> left = Entries(tmp, owned);
  ASSERT_EQ(left.size(), 2u) << "the clone directory and the key file";

  server->process().Signal(SIGKILL);
  ASSERT_EQ(server->process().Wait(60s), 128 + SIGKILL);
  PollUntil([&] { return std::all_of(clone.begin(), clone.end(), Ended); }, 60s);
  for (pid_t pid : clone) {
    EXPECT_TRUE(Ended(pid)) << "process " << pid << " ("
                            << ReadFileText("/proc/" + std::to_string(pid) + "/comm")
                            << ") outlived the server";
  }
  EXPECT_EQ(Entries(tmp, owned), left);  // nothing removed them: their server is gone

  // The next server removes what the killed one left, and says so.
  ServerUnderTest next(**sim, root / "next", env);
  ASSERT_TRUE(next.ready()) << next.failure();
  EXPECT_EQ(Entries(tmp, owned), std::set<std::string>());
  const std::string out = next.process().Out();
  for (const std::string& name : left) {
    EXPECT_NE(out.find("removed " + (tmp / name).string() + ": left by server process " +
                       std::to_string(serverPid) + ", which has ended"),
              std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace orvalo::testing::e2e
