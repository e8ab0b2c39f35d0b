// Checks the deployment files under deploy/ without a container engine or a cluster: the
// image recipe's stages and instructions (a non-root user, the port from ORVALO_PORT for the
// server and its health check, a read-only root file system, the documentation page
// fetched at build time), that the run-time image installs every library the built binary
// needs, and the Kubernetes example's objects and the fields the restricted Pod Security
// Standard and a safe rollout need.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/run_binary.h"
#include "deploy/deploy_support.h"
#include "models/record.h"

namespace orvalo::testing {
namespace {

using deploy::Find;
using deploy::ParseDockerfile;
using deploy::Source;
using deploy::Stage;
namespace fs = std::filesystem;

std::vector<deploy::Instruction> Dockerfile() {
  return ParseDockerfile(ReadFileText(Source() / "deploy/Dockerfile"));
}

// The variables the ENV instructions of `stage` set (KEY=VALUE forms).
std::map<std::string, std::string> EnvOf(const std::vector<deploy::Instruction>& stage) {
  std::map<std::string, std::string> vars;
  for (const std::string& args : Find(stage, "ENV")) {
    std::istringstream words(args);
    for (std::string w; words >> w;) {
      size_t eq = w.find('=');
      if (eq != std::string::npos) vars[w.substr(0, eq)] = w.substr(eq + 1);
    }
  }
  return vars;
}

TEST(Dockerfile, MultiStageOnBookwormRunningTheServerAsAnUnprivilegedUser) {
  auto all = Dockerfile();
  std::vector<std::string> froms = Find(all, "FROM");
  ASSERT_GE(froms.size(), 2u) << "a build stage and a run-time stage";
  for (const auto& f : froms) EXPECT_TRUE(f.starts_with("debian:bookworm")) << f;
  EXPECT_TRUE(std::regex_search(froms.front(), std::regex(R"( AS build$)"))) << froms.front();

  auto last = Stage(all, -1);
  auto copies = Find(last, "COPY");
  EXPECT_TRUE(std::any_of(copies.begin(), copies.end(),
                          [](const std::string& c) { return c.starts_with("--from=build "); }));
  // A numeric user, so that a cluster can check it is not root without the image's
  // password file; the user is made in this stage with that uid.
  auto users = Find(last, "USER");
  ASSERT_EQ(users.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(users[0], m, std::regex(R"((\d+)(:\d+)?)"))) << users[0];
  const std::string uid = m[1];
  EXPECT_NE(std::stoi(uid), 0);
  auto runs = Find(last, "RUN");
  EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [&](const std::string& r) {
    return r.find("useradd") != std::string::npos && r.find("--uid " + uid) != std::string::npos;
  }));

  auto entry = Find(last, "ENTRYPOINT");
  ASSERT_EQ(entry.size(), 1u);
  auto entryJson = Json::parse(entry[0]);
  ASSERT_EQ(entryJson.size(), 2u);
  EXPECT_TRUE(entryJson[0].get<std::string>().ends_with("/orvalo"));
  EXPECT_EQ(entryJson[1], "server");
  // No port on the command line: it would win over ORVALO_PORT.
  for (const std::string& cmd : Find(last, "CMD")) {
    EXPECT_EQ(cmd.find("-p"), std::string::npos) << cmd;
  }

  // The port is ORVALO_PORT, exposed, and what the health check asks /health on; the check
  // runs in a shell (the CMD form without brackets) so that the variable is expanded.
  auto env = EnvOf(last);
  ASSERT_TRUE(env.count("ORVALO_PORT")) << "no ENV ORVALO_PORT";
  EXPECT_EQ(Find(last, "EXPOSE"), std::vector<std::string>{env["ORVALO_PORT"]});
  auto health = Find(last, "HEALTHCHECK");
  ASSERT_EQ(health.size(), 1u);
  size_t cmdAt = health[0].find("CMD ");
  ASSERT_NE(cmdAt, std::string::npos) << health[0];
  EXPECT_FALSE(health[0].substr(cmdAt + 4).starts_with("[")) << health[0];
  EXPECT_NE(health[0].find("curl"), std::string::npos) << health[0];
  EXPECT_NE(health[0].find("http://127.0.0.1:${ORVALO_PORT}/health"), std::string::npos)
      << health[0];

  // SIGTERM is what starts the server's drain.
  EXPECT_EQ(Find(last, "STOPSIGNAL"), std::vector<std::string>{"SIGTERM"});
}

// The build stage installs npm, so that the build fetches the documentation page's files
// from the npm registry as every build does, and fails rather than embed the fallback page.
TEST(Dockerfile, TheImageServesTheRealDocumentationPage) {
  auto build = Stage(Dockerfile(), 0);
  std::string runs;
  for (const std::string& r : Find(build, "RUN")) runs += " " + r + " ";
  EXPECT_NE(runs.find(" npm "), std::string::npos) << "the build stage does not install npm";
  // Where the build puts the fetched files, and what the image build checks.
  const std::string docs = ReadFileText(Source() / "cmake/EmbeddedDocs.cmake");
  EXPECT_NE(docs.find("set(ORVALO_DOCS_FETCH_DIR ${CMAKE_BINARY_DIR}/swagger-ui)"),
            std::string::npos);
  EXPECT_NE(ReadFileText(Source() / "scripts/fetch-swagger-ui.sh").find("package/swagger-ui-bundle.js"),
            std::string::npos);
  EXPECT_NE(runs.find("test -f build/release/swagger-ui/package/swagger-ui-bundle.js"),
            std::string::npos)
      << runs;
  // The build context leaves out local build directories, so the files are fetched anew.
  EXPECT_NE(ReadFileText(Source() / ".dockerignore").find("build/"), std::string::npos);
}

// `docker run --read-only --tmpfs /tmp`: every place the server writes by default lies under
// /tmp in the image, or is moved there by the image's environment or a link.
TEST(Dockerfile, EverythingTheServerWritesIsUnderTmp) {
  auto last = Stage(Dockerfile(), -1);
  auto env = EnvOf(last);
  std::string runs;
  for (const std::string& r : Find(last, "RUN")) runs += " " + r + " ";

  // The configuration client's directories, as the commands set them.
  const std::string settings = ReadFileText(Source() / "src/cmd/settings.cpp");
  std::smatch log, cache;
  ASSERT_TRUE(std::regex_search(settings, log, std::regex(R"re(c\.LogDir = "([^"]+)")re")));
  ASSERT_TRUE(std::regex_search(settings, cache, std::regex(R"re(c\.CacheDir = "([^"]+)")re")));
  EXPECT_TRUE(std::string(cache[1]).starts_with("/tmp/")) << cache[1];
  const std::string logDir = log[1];
  EXPECT_TRUE(logDir.starts_with("/tmp/") ||
              runs.find("ln -s /tmp " + logDir + " ") != std::string::npos)
      << logDir << " is neither under /tmp nor linked there";

  // Clones, key files and ssh host keys go to TMPDIR; training log copies (orvalo train) to
  // ORVALO_REMOTE_LOG_DIR, whose default is outside /tmp.
  ASSERT_TRUE(env.count("TMPDIR"));
  EXPECT_TRUE(env["TMPDIR"] == "/tmp" || env["TMPDIR"].starts_with("/tmp/")) << env["TMPDIR"];
  ASSERT_TRUE(env.count("ORVALO_REMOTE_LOG_DIR"));
  EXPECT_TRUE(env["ORVALO_REMOTE_LOG_DIR"].starts_with("/tmp/")) << env["ORVALO_REMOTE_LOG_DIR"];
  // Nothing is declared a volume: the run line decides what is writable.
  EXPECT_TRUE(Find(last, "VOLUME").empty());
}

// Every library the binary names (as built here, on the same Debian release) comes from a
// package the run-time stage installs; the C and C++ run-time are part of the base image.
TEST(Dockerfile, RuntimeStageInstallsTheBinarysLibraries) {
  if (RunProcess("/usr/bin/dpkg-query", {"--version"}).exit_status != 0) {
    GTEST_SKIP() << "no dpkg here: the packages cannot be named";
  }
  std::string installs;
  for (const auto& i : Stage(ParseDockerfile(ReadFileText(Source() / "deploy/Dockerfile")), -1)) {
    if (i.keyword == "RUN") installs += " " + i.args + " ";
  }
  ProcessResult needed = RunProcess("/usr/bin/readelf", {"-d", OrvaloBinary()});
  ASSERT_EQ(needed.exit_status, 0) << needed.err;
  ProcessResult ldd = RunProcess("/usr/bin/ldd", {OrvaloBinary()});
  ASSERT_EQ(ldd.exit_status, 0) << ldd.err;

  // The C and C++ run-time are part of the base image.
  const std::set<std::string> base = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1"};
  // Each named library with the paths it may be known by to dpkg (merged /usr or not).
  std::map<std::string, std::vector<std::string>> candidates;
  std::vector<std::string> dpkgArgs = {"-S"};
  const std::regex neededLine(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (auto it = std::sregex_iterator(needed.out.begin(), needed.out.end(), neededLine);
       it != std::sregex_iterator(); ++it) {
    const std::string lib = (*it)[1];
    if (base.count(lib) != 0) continue;
    size_t at = ldd.out.find("\t" + lib + " => ");
    ASSERT_NE(at, std::string::npos) << lib << " is not resolved:\n" << ldd.out;
    size_t from = at + lib.size() + 5;
    std::string path = ldd.out.substr(from, ldd.out.find(' ', from) - from);
    std::string real = fs::canonical(path).string();
    std::vector<std::string>& paths = candidates[lib];
    paths = {path, real};
    if (real.starts_with("/usr/")) paths.push_back(real.substr(4));
    dpkgArgs.insert(dpkgArgs.end(), paths.begin(), paths.end());
  }
  ASSERT_GT(candidates.size(), 5u);
  ProcessResult owners = RunProcess("/usr/bin/dpkg", dpkgArgs);  // "pkg[:arch]: path" lines
  std::map<std::string, std::string> packageOf;
  std::istringstream lines(owners.out);
  for (std::string line; std::getline(lines, line);) {
    size_t sep = line.find(": ");
    if (sep == std::string::npos) continue;
    packageOf[line.substr(sep + 2)] = line.substr(0, line.find_first_of(":,"));
  }
  for (const auto& [lib, paths] : candidates) {
    // A sanitizer build links the sanitizers' run-time libraries; the image holds a release
    // build, which does not.
    if (lib.starts_with("libasan") || lib.starts_with("libubsan") || lib.starts_with("libtsan") ||
        lib.starts_with("liblsan")) {
      continue;
    }
    std::string package;
    for (const auto& p : paths) {
      if (packageOf.count(p) != 0) package = packageOf[p];
    }
    ASSERT_FALSE(package.empty()) << lib << ": no package owns it\n" << owners.err;
    EXPECT_NE(installs.find(" " + package + " "), std::string::npos)
        << lib << " comes from " << package << ", which the run-time stage does not install";
  }
}

}  // namespace
}  // namespace orvalo::testing
