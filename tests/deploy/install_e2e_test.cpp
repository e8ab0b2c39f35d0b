// `cmake --install` of this build into a prefix of the test's own: everything lands inside
// the prefix (the environment file in its etc/orvalo, the unit naming the installed paths),
// and the unit's start check refuses an open API unless the environment file allows one.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/run_binary.h"
#include "deploy/deploy_support.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing {
namespace {

using deploy::BinaryDir;
using deploy::FindProgram;
using deploy::Source;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InstallPrefix, EverythingStaysInsideThePrefixAndTheUnitNamesIt) {
  const std::string cmake = FindProgram("cmake");
  ASSERT_FALSE(cmake.empty()) << "no cmake on the PATH";
  ScratchDir dir;
  const fs::path prefix = fs::path(dir.path()) / "opt";
  ProcessResult installed =
      RunProcess(cmake, {"--install", BinaryDir().string(), "--prefix", prefix.string()}, {}, 300s);
  ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;

  // Every file cmake reports it installed lies under the prefix.
  std::istringstream lines(installed.out);
  int files = 0;
  for (std::string line; std::getline(lines, line);) {
    for (const char* verb : {"-- Installing: ", "-- Up-to-date: "}) {
      if (!line.starts_with(verb)) continue;
      files++;
      EXPECT_TRUE(line.substr(std::string(verb).size()).starts_with(prefix.string() + "/")) << line;
    }
  }
  EXPECT_GT(files, 5) << installed.out;

  for (const char* file :
       {"bin/orvalo", "etc/orvalo/server.env", "lib/systemd/system/orvalo.service",
        "lib/orvalo/check-server-env", "share/doc/orvalo/README.md", "share/doc/orvalo/copyright",
        "share/doc/orvalo/changelog.gz"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
  }
  EXPECT_EQ(fs::status(prefix / "etc/orvalo/server.env").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  const std::string unit = ReadFileText(prefix / "lib/systemd/system/orvalo.service");
  const std::string p = prefix.string();
  for (const std::string& line :
       {"\nEnvironmentFile=" + p + "/etc/orvalo/server.env\n",
        "\nExecStartPre=" + p + "/lib/orvalo/check-server-env " + p + "/etc/orvalo/server.env\n",
        "\nExecStart=" + p + "/bin/orvalo server $ORVALO_SERVER_OPTIONS\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << "no" << line << "in\n" << unit;
  }
  EXPECT_EQ(unit.find("@ORVALO"), std::string::npos) << unit;
}

// The unit's start check (its ExecStartPre), with server.env's variables in its environment.
TEST(UnitStartCheck, RefusesAnOpenAPIUnlessAllowed) {
  const std::string check = (Source() / "deploy/debian/check-server-env").string();
  using Env = std::map<std::string, std::optional<std::string>>;
  const Env none = {{"ORVALO_SERVER_TOKEN", std::nullopt},
                    {"ORVALO_SERVER_OPTIONS", std::nullopt},
                    {"ORVALO_ALLOW_OPEN", std::nullopt}};
  struct Case {
    const char* what;
    Env env;
    int status;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, 2},
      {"a token", {{"ORVALO_SERVER_TOKEN", "s3cret"}}, 0},
      // A set but blank token is the server's to refuse, with its own message.
      {"a blank token", {{"ORVALO_SERVER_TOKEN", ""}}, 0},
      {"a token file", {{"ORVALO_SERVER_OPTIONS", "--token-file /etc/orvalo/token"}}, 0},
      {"a token file (=)", {{"ORVALO_SERVER_OPTIONS", "--token-file=/etc/orvalo/token"}}, 0},
      {"other options only", {{"ORVALO_SERVER_OPTIONS", "--host 127.0.0.1"}}, 2},
      {"an open API allowed", {{"ORVALO_ALLOW_OPEN", "1"}}, 0},
      {"an open API not allowed", {{"ORVALO_ALLOW_OPEN", "0"}}, 2},
  };
  for (const Case& c : cases) {
    Env env = none;
    for (const auto& [k, v] : c.env) env[k] = v;
    ProcessResult r = RunProcess("/bin/sh", {check, "/etc/orvalo/server.env"}, env);
    EXPECT_EQ(r.exit_status, c.status) << c.what << "\n" << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("no API token is set"), std::string::npos) << c.what << r.err;
      EXPECT_NE(r.err.find("/etc/orvalo/server.env"), std::string::npos) << c.what << r.err;
      EXPECT_NE(r.err.find("ORVALO_ALLOW_OPEN=1"), std::string::npos) << c.what << r.err;
    } else {
      EXPECT_EQ(r.err, "") << c.what;
    }
  }
  // The shipped environment file sets none of them, and says how to allow an open API.
  const std::string env = ReadFileText(Source() / "deploy/debian/server.env");
  EXPECT_NE(env.find("\n#ORVALO_ALLOW_OPEN=1\n"), std::string::npos) << env;
}

}  // namespace
}  // namespace orvalo::testing
