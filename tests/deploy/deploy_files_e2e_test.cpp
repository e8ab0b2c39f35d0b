// Checks the deployment files under deploy/ without a container engine: the image recipe's
// stages and instructions, the Kubernetes example's keys, and that the run-time image
// installs every library the built binary needs.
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
#include "models/record.h"
#include "testing/file_text.h"

namespace orvalo::testing {
namespace {

namespace fs = std::filesystem;

// One instruction of a Dockerfile: its keyword in upper case and its arguments, with
// continued lines joined and comments left out.
struct Instruction {
  std::string keyword;
  std::string args;
};

std::vector<Instruction> ParseDockerfile(const std::string& text) {
  std::vector<Instruction> out;
  std::istringstream in(text);
  std::string logical;
  for (std::string line; std::getline(in, line);) {
    std::string trimmed = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
    if (trimmed.starts_with("#")) continue;
    if (!line.empty() && line.back() == '\\') {
      logical += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    logical += line;
    std::string s = logical.substr(std::min(logical.find_first_not_of(" \t"), logical.size()));
    logical.clear();
    if (s.empty()) continue;
    size_t sp = s.find_first_of(" \t");
    Instruction ins;
    ins.keyword = s.substr(0, sp);
    std::transform(ins.keyword.begin(), ins.keyword.end(), ins.keyword.begin(), ::toupper);
    if (sp != std::string::npos) ins.args = s.substr(s.find_first_not_of(" \t", sp));
    out.push_back(ins);
  }
  return out;
}

fs::path Source() { return fs::path(ORVALO_SOURCE_DIR); }

// The instructions of the last stage (from its FROM on).
std::vector<Instruction> LastStage(const std::vector<Instruction>& all) {
  auto it = std::find_if(all.rbegin(), all.rend(),
                         [](const Instruction& i) { return i.keyword == "FROM"; });
  return std::vector<Instruction>(it.base() - 1, all.end());
}

TEST(Dockerfile, MultiStageOnBookwormRunningTheServerAsAnUnprivilegedUser) {
  auto all = ParseDockerfile(ReadFileText(Source() / "deploy/Dockerfile"));
  std::vector<std::string> froms;
  for (const auto& i : all) {
    if (i.keyword == "FROM") froms.push_back(i.args);
  }
  ASSERT_GE(froms.size(), 2u) << "a build stage and a run-time stage";
  for (const auto& f : froms) EXPECT_TRUE(f.starts_with("debian:bookworm")) << f;
  EXPECT_TRUE(std::regex_search(froms.front(), std::regex(R"( AS build$)"))) << froms.front();

  auto last = LastStage(all);
  auto find = [&](const std::string& keyword) -> std::vector<std::string> {
    std::vector<std::string> found;
    for (const auto& i : last) {
      if (i.keyword == keyword) found.push_back(i.args);
    }
    return found;
  };
  auto copies = find("COPY");
  EXPECT_TRUE(std::any_of(copies.begin(), copies.end(),
                          [](const std::string& c) { return c.starts_with("--from=build "); }));
  auto users = find("USER");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_NE(users[0], "root");
  EXPECT_NE(users[0], "0");
  // The user is made in this stage.
  auto runs = find("RUN");
  EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [&](const std::string& r) {
    return r.find("useradd") != std::string::npos && r.find(users[0]) != std::string::npos;
  }));

  auto entry = find("ENTRYPOINT");
  ASSERT_EQ(entry.size(), 1u);
  auto entryJson = Json::parse(entry[0]);
  ASSERT_EQ(entryJson.size(), 2u);
  EXPECT_TRUE(entryJson[0].get<std::string>().ends_with("/orvalo"));
  EXPECT_EQ(entryJson[1], "server");

  // The health check asks /health on the port the server is started on and exposes.
  auto cmd = Json::parse(find("CMD").at(0));
  auto port = std::find(cmd.begin(), cmd.end(), "--port");
  ASSERT_NE(port, cmd.end());
  const std::string portText = (port + 1)->get<std::string>();
  EXPECT_EQ(find("EXPOSE"), std::vector<std::string>{portText});
  auto health = find("HEALTHCHECK");
  ASSERT_EQ(health.size(), 1u);
  EXPECT_NE(health[0].find("CMD "), std::string::npos);
  EXPECT_NE(health[0].find("127.0.0.1:" + portText + "/health"), std::string::npos) << health[0];
}

// Every library the binary names (as built here, on the same Debian release) comes from a
// package the run-time stage installs; the C and C++ run-time are part of the base image.
TEST(Dockerfile, RuntimeStageInstallsTheBinarysLibraries) {
  if (RunProcess("/usr/bin/dpkg-query", {"--version"}).exit_status != 0) {
    GTEST_SKIP() << "no dpkg here: the packages cannot be named";
  }
  std::string installs;
  for (const auto& i : LastStage(ParseDockerfile(ReadFileText(Source() / "deploy/Dockerfile")))) {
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

TEST(KubernetesExample, DeploymentWithProbesAndTheTokenFromASecret) {
  std::vector<YAML::Node> docs =
      YAML::LoadAllFromFile((Source() / "deploy/kubernetes.yaml").string());
  YAML::Node deployment;
  for (const auto& d : docs) {
    if (d["kind"] && d["kind"].as<std::string>() == "Deployment") deployment = d;
  }
  ASSERT_TRUE(deployment) << "no Deployment";
  EXPECT_EQ(deployment["apiVersion"].as<std::string>(), "apps/v1");
  YAML::Node pod = deployment["spec"]["template"]["spec"];
  EXPECT_TRUE(pod["securityContext"]["runAsNonRoot"].as<bool>());
  // The pod's labels are what the Deployment selects.
  EXPECT_EQ(deployment["spec"]["selector"]["matchLabels"]["app"].as<std::string>(),
            deployment["spec"]["template"]["metadata"]["labels"]["app"].as<std::string>());

  YAML::Node c = pod["containers"][0];
  ASSERT_TRUE(c.IsMap());
  const std::string portName = c["ports"][0]["name"].as<std::string>();
  const std::string port = std::to_string(c["ports"][0]["containerPort"].as<int>());
  std::vector<std::string> args = c["args"].as<std::vector<std::string>>();
  auto flag = std::find(args.begin(), args.end(), "--port");
  ASSERT_NE(flag, args.end());
  EXPECT_EQ(*(flag + 1), port);

  EXPECT_EQ(c["livenessProbe"]["httpGet"]["path"].as<std::string>(), "/health");
  EXPECT_EQ(c["livenessProbe"]["httpGet"]["port"].as<std::string>(), portName);
  EXPECT_EQ(c["readinessProbe"]["httpGet"]["path"].as<std::string>(), "/ready");
  EXPECT_EQ(c["readinessProbe"]["httpGet"]["port"].as<std::string>(), portName);

  bool token = false;
  for (const auto& e : c["env"]) {
    if (e["name"].as<std::string>() != "ORVALO_SERVER_TOKEN") continue;
    token = true;
    EXPECT_FALSE(e["value"]) << "the token must not stand in the file";
    EXPECT_TRUE(e["valueFrom"]["secretKeyRef"]["name"].IsScalar());
    EXPECT_TRUE(e["valueFrom"]["secretKeyRef"]["key"].IsScalar());
  }
  EXPECT_TRUE(token);
}

}  // namespace
}  // namespace orvalo::testing
