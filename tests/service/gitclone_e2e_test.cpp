#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "service/prep_test_util.h"
#include "service/preparation/git_clone.h"
#include "testing/file_text.h"
#include "testing/local_http_server.h"
#include "testing/process_settings.h"
#include "testing/scoped_env.h"

namespace orvalo {
namespace {

using preptest::MakeSampleRepository;
using preptest::TempDir;
using preptest::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class GitCloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeSampleRepository(t_ / "origin");
    url_ = "file://" + (t_ / "origin");
  }
  TempDir t_;
  std::string url_;
};

TEST_F(GitCloneTest, DefaultBranchWithFullHistoryAndAllBranches) {
  const std::string dst = t_ / "clone";
  std::filesystem::create_directories(dst);  // an empty directory made beforehand is fine
  Status s = CloneRepository(url_, dst, "");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(std::filesystem::exists(dst + "/README"));
  EXPECT_FALSE(std::filesystem::exists(dst + "/feature.py"));
  EXPECT_TRUE(std::filesystem::is_symlink(dst + "/link.py"));
  EXPECT_TRUE(std::filesystem::exists(dst + "/my data.txt"));
  // Whole history (no depth limit) and every branch of the remote.
  EXPECT_EQ(preptest::Run({"git", "-C", dst, "cat-file", "-e", "HEAD~1"}), 0);
  EXPECT_EQ(preptest::Run({"git", "-C", dst, "rev-parse", "--verify", "-q", "origin/feature"}), 0);
}

TEST_F(GitCloneTest, NamedBranchIsCheckedOut) {
  const std::string dst = t_ / "clone";
  Status s = CloneRepository(url_, dst, "feature");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(std::filesystem::exists(dst + "/feature.py"));
  EXPECT_THAT(testing::ReadFileText(dst + "/.git/HEAD"), HasSubstr("refs/heads/feature"));
}

TEST_F(GitCloneTest, FailuresCarryGitsOwnMessage) {
  struct Case {
    std::string url;
    std::string branch;
    std::string dst;
    std::string cause_has;
  };
  WriteFile(t_ / "busy/file", "x");  // a non-empty target directory
  const Case cases[] = {
      {url_, "no-such-branch", t_ / "c1", "no-such-branch"},
      {"file://" + (t_ / "missing"), "", t_ / "c2", "does not appear to be a git repository"},
      {url_, "", t_ / "busy", "already exists and is not an empty directory"},
      // An address that looks like an option is only ever an address.
      {"--upload-pack=touch " + (t_ / "pwned"), "", t_ / "c3", "does not exist"},
  };
  for (const auto& c : cases) {
    Status s = CloneRepository(c.url, c.dst, c.branch);
    ASSERT_FALSE(s) << c.url;
    EXPECT_THAT(s.error().text(), StartsWith("克隆失败: ")) << c.url;
    EXPECT_THAT(s.error().text(), HasSubstr(c.cause_has)) << c.url;
    ASSERT_NE(s.error().cause(), nullptr);
  }
  EXPECT_FALSE(std::filesystem::exists(t_ / "pwned"));
}

TEST_F(GitCloneTest, CommandTransportsAreRefusedBeforeGitRuns) {
  const std::string marker = t_ / "ran";
  const std::string refused[] = {
      "ext::sh -c touch% " + marker, "fd::3", "foo::bar", "ftp://127.0.0.1/repo.git",
      "hg://127.0.0.1/repo",
  };
  for (const auto& url : refused) {
    Status s = CloneRepository(url, t_ / "x", "");
    ASSERT_FALSE(s) << url;
    EXPECT_THAT(s.error().text(), StartsWith("克隆失败: repository address uses the unsupported"))
        << url;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(t_ / "x"));
  for (const char* ok : {"https://h/r.git", "http://h/r", "ssh://git@h/r", "git://h/r", "file:///r",
                         "git@github.example:org/r.git", "/local/path", "rel/path"}) {
    EXPECT_EQ(CheckRepositoryAddress(ok), "") << ok;
  }
}

TEST_F(GitCloneTest, CredentialsInTheAddressDoNotReachTheErrorText) {
  // The real git already leaves them out of its messages; a stand-in git that echoes the
  // address verbatim shows that the error text is masked whatever git prints.
  const std::string bin = t_ / "bin";
  WriteFile(bin + "/git",
            "#!/bin/sh\n"
            "for a in \"$@\"; do last2=$last1; last1=$a; done\n"
            "echo \"fatal: repository '$last2' not found\" >&2\n"
            "exit 128\n");
  std::filesystem::permissions(bin + "/git", std::filesystem::perms::owner_all);
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  for (bool fake : {false, true}) {
    Status s = [&] {
      std::optional<testing::ScopedEnv> path;
      if (fake) path.emplace("PATH", bin + ":" + old_path);
      return CloneRepository("http://alice:s3cr3t-token@127.0.0.1:1/r.git", t_ / "c", "");
    }();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().text(), StartsWith("克隆失败: fatal: ")) << fake;
    EXPECT_THAT(s.error().text(), Not(HasSubstr("s3cr3t-token"))) << fake;
    if (fake) {
      EXPECT_EQ(s.error().text(),
                "克隆失败: fatal: repository 'http://alice:******@127.0.0.1:1/r.git' not found");
    }
  }
}

TEST_F(GitCloneTest, CredentialsAreNotLeftInTheClonesConfiguration) {
  // A real clone over HTTP from a server that asks for the user and password of the
  // address: the clone works with them, and afterwards nothing in the clone's directory
  // holds the password; the stored remote address is the one without user-info.
  const std::string bare = t_ / "origin.git";
  ASSERT_EQ(preptest::Run({"git", "clone", "-q", "--bare", t_ / "origin", bare}), 0);
  ASSERT_EQ(preptest::Run({"git", "-C", bare, "update-server-info"}), 0);
  std::atomic<int> authorised{0};
  testing::LocalHttpServer server([&](const testing::HttpRequest& r) {
    testing::HttpResponse reply;
    if (r.Header("Authorization") != "Basic YWxpY2U6czNjcjN0") {  // alice:s3cr3t
      reply.status = 401;
      reply.reason = "Unauthorized";
      reply.headers = {{"WWW-Authenticate", "Basic realm=\"repo\""}};
      return reply;
    }
    authorised++;
    const std::string prefix = "/origin.git/";
    const std::filesystem::path file = bare + "/" + r.path.substr(prefix.size());
    if (!r.path.starts_with(prefix) || r.path.find("..") != std::string::npos ||
        !std::filesystem::is_regular_file(file)) {
      reply.status = 404;
      reply.reason = "Not Found";
      return reply;
    }
    reply.body = testing::ReadFileText(file);
    return reply;
  });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string dst = t_ / "clone";
  Status s = CloneRepository("http://alice:s3cr3t@" + host + "/origin.git", dst, "");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_GT(authorised.load(), 0);
  EXPECT_TRUE(std::filesystem::exists(dst + "/README"));
  EXPECT_THAT(testing::ReadFileText(dst + "/.git/config"),
              HasSubstr("url = http://" + host + "/origin.git\n"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dst + "/.git")) {
    if (!entry.is_regular_file()) continue;
    const std::string text = testing::ReadFileText(entry.path());
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("alice:"), std::string::npos) << entry.path();
  }
}

TEST_F(GitCloneTest, GitIsRunWithoutShellPromptOrTerminal) {
  // A stand-in git on PATH records how it was started.
  const std::string bin = t_ / "bin";
  const std::string log = t_ / "git-call.txt";
  WriteFile(bin + "/git",
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '[%s]' \"$a\"; done > " +
                log +
                "\n"
                "echo >> " +
                log +
                "\n"
                "readlink /proc/self/fd/0 >> " +
                log +
                "\n"
                "env | grep -E '^GIT_(TERMINAL_PROMPT|ALLOW_PROTOCOL)=' | sort >> " +
                log +
                "\n"
                "if [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ]; then echo own-session >> " +
                log + "; fi\n");
  std::filesystem::permissions(bin + "/git", std::filesystem::perms::owner_all);
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  Status s = [&] {
    testing::ScopedEnv path("PATH", bin + ":" + old_path);
    testing::ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");  // a caller's setting does not win
    return CloneRepository("-x; touch pwned", "dir with blank", "dev");
  }();
  ASSERT_TRUE(s) << s.error().text();
  // How git was started, not which options it was given (the clones above show what they
  // do): the address and the directory arrive whole, as plain arguments after "--", with
  // no shell in between; no input, no prompt, a session of its own.
  const std::string calls = testing::ReadFileText(log);
  const size_t firstLine = calls.find('\n');
  ASSERT_NE(firstLine, std::string::npos) << calls;
  EXPECT_TRUE(calls.substr(0, firstLine).ends_with("[--][-x; touch pwned][dir with blank]"))
      << calls;
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_EQ(calls.substr(firstLine + 1),
            "/dev/null\n"
            "GIT_ALLOW_PROTOCOL=http:https:ssh:git:file\n"
            "GIT_TERMINAL_PROMPT=0\n"
            "own-session\n");
}

}  // namespace
}  // namespace orvalo

namespace orvalo {
namespace {

// A loopback port that takes connections (into its listen queue) and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/r.git"; }
  uint16_t port() const { return port_; }
  // Waits until a connection is queued.
  bool WaitForConnection() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 30000) == 1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(GitCloneDeadlines, ASilentRemoteFailsAtTheTimeOutAndLeavesNoDirectory) {
  TempDir t;
  SilentListener remote;
  testing::ScopedGitTimeout timeout(std::chrono::seconds(1));
  const std::string dst = t / "clone";
  Status s = CloneRepository(remote.URL(), dst, "");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("克隆失败: "));
  EXPECT_FALSE(std::filesystem::exists(dst));
}

TEST(GitCloneDeadlines, TheDeadlineRunsOnTheGitClock) {
  TempDir t;
  SilentListener remote;
  FakeClock clock;
  SetGitClock(&clock);
  struct Restore {
    ~Restore() { SetGitClock(nullptr); }
  } restore;
  const std::string dst = t / "clone";
  std::thread passer([&] {
    remote.WaitForConnection();  // git is waiting for the remote now
    clock.Advance(GitTimeout() + std::chrono::seconds(1));
  });
  Status s = CloneRepository(remote.URL(), dst, "");
  passer.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "克隆失败: git did not finish within 10m0s (ORVALO_GIT_TIMEOUT)");
  EXPECT_FALSE(std::filesystem::exists(dst));
}

TEST(GitCloneDeadlines, CancellingTheContextKillsGitAndEmptiesTheGivenDirectory) {
  TempDir t;
  SilentListener remote;
  const std::string dst = t / "clone";
  std::filesystem::create_directories(dst);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    remote.WaitForConnection();  // git is waiting for the remote now
    cancel();
  });
  Status s = CloneRepository(ctx, remote.URL(), dst, "");
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "克隆失败: context canceled");
  EXPECT_TRUE(std::filesystem::is_directory(dst));
  EXPECT_TRUE(std::filesystem::is_empty(dst));
}

// A stand-in ssh: it records its arguments, the path and mode of the key file it is given
// (-i) in $log and a copy of that file in $seen, then fails as an unreachable host would.
constexpr const char* kRecordingSsh =
    "key=; prev=\n"
    "for a in \"$@\"; do [ \"$prev\" = -i ] && key=$a; prev=$a; done\n"
    "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$log\"\n"
    "printf '\\n%s\\n' \"$key\" >> \"$log\"\n"
    "stat -c %a \"$key\" >> \"$log\"\n"
    "cp \"$key\" \"$seen\"\n"
    "echo 'ssh: connect to host h port 22: Connection refused' >&2\n"
    "exit 255\n";

// The stand-in ssh first on the PATH.
class CallerSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(state_);
    WriteFile(t_ / "bin/ssh",
              "#!/bin/sh\nlog=" + log_ + "\nseen=" + (t_ / "key-seen") + "\n" + kRecordingSsh);
    std::filesystem::permissions(t_ / "bin/ssh", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", t_ / "bin:" + (path != nullptr ? path : ""));
  }

  // The recorded lines: the arguments, the key file's path, its mode while ssh ran.
  std::vector<std::string> Recorded() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::ReadFileText(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir t_;
  const std::string state_ = t_ / "state";
  const std::string log_ = t_ / "ssh-call.txt";
  std::optional<testing::ScopedEnv> path_;
};

TEST_F(CallerSshTest, TheCallersKeyIsTheOnlyIdentityAndIsRemovedAfterwards) {
  const std::string key =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----";
  const std::string hostKeys = state_ + "/orvalo-ssh-" + std::to_string(::geteuid());
  for (const char* url : {"ssh://git@h/r.git", "git@h:r.git"}) {
    SCOPED_TRACE(url);
    const std::string dst = t_ / "clone";
    Status s = CloneForCaller(Context::Background(), url, dst, "main", key, {.stateDir = state_});
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().text(), StartsWith("克隆失败: ssh: connect to host h port 22"));
    EXPECT_THAT(s.error().text(), Not(HasSubstr("abc")));
    const std::vector<std::string> lines = Recorded();
    ASSERT_EQ(lines.size(), 3u) << testing::ReadFileText(log_);
    const std::string keyFile = lines[1];
    EXPECT_THAT(lines[0],
                StartsWith("[-i][" + keyFile +
                           "][-o][IdentitiesOnly=yes][-o][IdentityAgent=none][-o]"
                           "[BatchMode=yes][-F][/dev/null][-o][UserKnownHostsFile=" +
                           hostKeys + "/known_hosts][-o][StrictHostKeyChecking=accept-new]"));
    EXPECT_THAT(keyFile,
                StartsWith(state_ + "/orvalo-server-" + std::to_string(::getpid()) + "-key-"));
    EXPECT_EQ(lines[2], "600");
    EXPECT_EQ(testing::ReadFileText(t_ / "key-seen"), key + "\n");  // with the line end ssh needs
    EXPECT_FALSE(std::filesystem::exists(keyFile));
    EXPECT_FALSE(std::filesystem::exists(dst));
    // Host keys accepted on first use are kept in a directory of this user only.
    struct stat st {};
    ASSERT_EQ(::stat(hostKeys.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::remove(log_);
  }
}

TEST_F(CallerSshTest, AConfiguredKnownHostsFileIsCheckedStrictly) {
  WriteFile(t_ / "known", "h ssh-ed25519 AAAA\n");
  Status s = CloneForCaller(Context::Background(), "ssh+git://h/r", t_ / "c", "", "k",
                            {.stateDir = state_, .knownHostsFile = t_ / "known"});
  ASSERT_FALSE(s);
  const std::vector<std::string> lines = Recorded();
  ASSERT_EQ(lines.size(), 3u) << testing::ReadFileText(log_);
  EXPECT_THAT(lines[0], HasSubstr("[-o][UserKnownHostsFile=" + (t_ / "known") +
                                  "][-o][StrictHostKeyChecking=yes]"));
  EXPECT_TRUE(std::filesystem::is_empty(state_));  // no key file left, no host keys kept
}

TEST_F(CallerSshTest, WithoutAKeyOrWithAPathSshWouldMisreadNothingRuns) {
  struct Case {
    std::string key, stateDir, knownHosts, error;
  };
  const std::string plain = "only letters, digits and \"/._-+,=@:~\" are passed to it";
  const std::string noKey = "an ssh repository address needs the caller's private key (ssh_key)";
  const Case cases[] = {
      {"", state_, "", noKey},
      {" \n\t", state_, "", noKey},
      {"k", t_ / "with space", "",
       "ssh cannot be given the path \"" + (t_ / "with space") + "\": it holds ' '; " + plain},
      {"k", "relative", "",
       "ssh cannot be given the path \"relative\": it is not an absolute path; " + plain},
      {"k", state_, t_ / "it's",
       "ssh cannot be given the path \"" + (t_ / "it's") + "\": it holds '''; " + plain},
      {"k", state_, "/k/%h", "ssh cannot be given the path \"/k/%h\": it holds '%'; " + plain},
  };
  for (const Case& c : cases) {
    Status s = CloneForCaller(Context::Background(), "git@h:r", t_ / "c", "", c.key,
                              {.stateDir = c.stateDir, .knownHostsFile = c.knownHosts});
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().text(), "克隆失败: " + c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(log_));
  EXPECT_TRUE(std::filesystem::is_empty(state_));
}

TEST_F(CallerSshTest, OtherAddressesAreClonedWithoutTheKey) {
  MakeSampleRepository(t_ / "origin");
  Status s = CloneForCaller(Context::Background(), "file://" + (t_ / "origin"), t_ / "c", "", "k",
                            {.stateDir = state_});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(std::filesystem::exists(t_ / "c/README"));
  EXPECT_TRUE(std::filesystem::is_empty(state_));
}

// The real ssh takes the command line as built: it gets as far as connecting (to a port
// nothing listens on), with no complaint about its options.
TEST(CallerSsh, TheRealSshAcceptsTheCommand) {
  if (::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "ssh is not installed";
  TempDir t;
  std::filesystem::create_directories(t / "state");
  int port = 0;
  {
    SilentListener closed;  // its port is free again once it is closed
    port = closed.port();
  }
  Status s = CloneForCaller(Context::Background(),
                            "ssh://git@127.0.0.1:" + std::to_string(port) + "/r.git", t / "c", "",
                            "not a key", {.stateDir = t / "state"});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("Connection refused"));
  EXPECT_THAT(s.error().text(), Not(HasSubstr("Bad configuration option")));
  EXPECT_THAT(s.error().text(), Not(HasSubstr("usage:")));
}

}  // namespace
}  // namespace orvalo
