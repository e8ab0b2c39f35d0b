// The Debian package: the one `cpack -G DEB` made in the build directory (scripts/test.sh
// makes it for the release preset) when it holds this build's binaries, else one made here
// into a scratch directory. Its control data (name, version, architecture, the
// dependencies dpkg-shlibdeps found and the programs the service runs, the maintainer
// scripts and the configuration file), its files (the binaries, the systemd unit with its
// start check and environment file, the manual pages, the completion scripts and the
// documentation) and the unpacked binaries themselves, run from where `dpkg-deb -x` put
// them.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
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

// The project's version, as CMakeLists.txt declares it.
std::string ProjectVersion() {
  std::smatch m;
  const std::string text = ReadFileText(Source() / "CMakeLists.txt");
  if (!std::regex_search(text, m, std::regex(R"(project\(orvalo VERSION ([0-9.]+))"))) return "";
  return m[1];
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class DebianPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"dpkg-deb", "dpkg"}) {
      if (FindProgram(tool).empty()) GTEST_SKIP() << "no " << tool << " here";
    }
    ASSERT_FALSE(FindProgram("dpkg-shlibdeps").empty())
        << "dpkg-shlibdeps is not installed (dpkg-dev: bash scripts/install-deps.sh)";
    arch_ = Trimmed(RunProcess(FindProgram("dpkg"), {"--print-architecture"}).out);
    version_ = ProjectVersion();
    ASSERT_FALSE(version_.empty());
    name_ = "orvalo_" + version_ + "_" + arch_ + ".deb";
    root_ = dir_.path();
  }

  // What `orvalo --version` of the unpacked package `deb` says (unpacked under `into`).
  std::string UnpackedVersion(const fs::path& deb, const fs::path& into) {
    fs::create_directories(into);
    ProcessResult x = RunProcess(FindProgram("dpkg-deb"), {"-x", deb.string(), into.string()});
    if (x.exit_status != 0) return "";
    return RunProcess((into / "usr/bin/orvalo").string(), {"--version"}).out;
  }

  // The package of this build: the build directory's when its binary is this build's
  // (same `--version`), else one made now with cpack into the scratch directory.
  fs::path Package(fs::path* unpacked) {
    const std::string want = RunProcess(OrvaloBinary(), {"--version"}).out;
    const fs::path built = BinaryDir() / name_;
    *unpacked = root_ / "found";
    if (fs::exists(built) && UnpackedVersion(built, *unpacked) == want) return built;
    fs::remove_all(*unpacked);
    const std::string cpack = FindProgram("cpack");
    if (cpack.empty()) {
      ADD_FAILURE() << "no package in " << BinaryDir() << " and no cpack to make one";
      return {};
    }
    ProcessResult made =
        RunProcess(cpack,
                   {"-G", "DEB", "--config", (BinaryDir() / "CPackConfig.cmake").string(), "-B",
                    (root_ / "cpack").string()},
                   {}, 600s);
    EXPECT_EQ(made.exit_status, 0) << made.out << made.err;
    const fs::path deb = root_ / "cpack" / name_;
    *unpacked = root_ / "made";
    // cpack builds what it packs first, which may have relinked the binary (a new commit).
    EXPECT_EQ(UnpackedVersion(deb, *unpacked), RunProcess(OrvaloBinary(), {"--version"}).out);
    return deb;
  }

  ScratchDir dir_;
  fs::path root_;
  std::string arch_, version_, name_;
};

TEST_F(DebianPackage, HoldsBothProgramsTheUnitAndTheMaintainerScripts) {
  fs::path unpacked;
  const fs::path deb = Package(&unpacked);
  ASSERT_TRUE(fs::is_regular_file(deb)) << deb;
  const std::string dpkgDeb = FindProgram("dpkg-deb");

  ProcessResult info = RunProcess(dpkgDeb, {"-I", deb.string()});
  ASSERT_EQ(info.exit_status, 0) << info.err;
  EXPECT_NE(info.out.find(" Package: orvalo\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(" Version: " + version_ + "\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(" Architecture: " + arch_ + "\n"), std::string::npos) << info.out;
  std::smatch depends;
  ASSERT_TRUE(std::regex_search(info.out, depends, std::regex(R"( Depends: ([^\n]+))")))
      << info.out;
  const std::string deps = depends[1];
  // From dpkg-shlibdeps: the C library and the libraries the binaries link.
  for (const char* dep : {"libc6 (>=", "libcurl4", "libmariadb3", "libarchive13"}) {
    EXPECT_NE(deps.find(dep), std::string::npos) << dep << " missing in " << deps;
  }
  // Named by the package: what postinst and the service run.
  for (const char* dep : {"adduser", "git", "openssh-client", "ca-certificates"}) {
    EXPECT_NE(deps.find(dep), std::string::npos) << dep << " missing in " << deps;
  }
  for (const char* script : {"postinst", "prerm", "postrm", "conffiles"}) {
    EXPECT_NE(info.out.find(std::string(" ") + script + " "), std::string::npos)
        << script << " missing:\n"
        << info.out;
  }

  // The maintainer scripts: postinst makes the system user the unit runs as.
  const fs::path control = root_ / "control";
  ASSERT_EQ(RunProcess(dpkgDeb, {"-e", deb.string(), control.string()}).exit_status, 0);
  const std::string postinst = ReadFileText(control / "postinst");
  EXPECT_NE(postinst.find("adduser --system"), std::string::npos) << postinst;
  EXPECT_NE(postinst.find(" orvalo\n"), std::string::npos) << postinst;
  EXPECT_EQ(ReadFileText(control / "conffiles"), "/etc/orvalo/server.env\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_EQ(fs::status(control / script).permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec)
        << script;
  }

  // The files: both programs, the unit, its start check and environment file, the manual
  // pages, the completion scripts and the documentation.
  for (const char* file :
       {"usr/bin/orvalo", "usr/bin/orvalo-sim", "usr/lib/systemd/system/orvalo.service",
        "usr/lib/orvalo/check-server-env", "etc/orvalo/server.env",
        "usr/share/bash-completion/completions/orvalo", "usr/share/zsh/vendor-completions/_orvalo",
        "usr/share/doc/orvalo/README.md", "usr/share/doc/orvalo/copyright",
        "usr/share/doc/orvalo/changelog.gz"}) {
    EXPECT_TRUE(fs::is_regular_file(unpacked / file)) << file;
  }
  for (const char* page : {"orvalo.1", "orvalo-train.1", "orvalo-server.1", "orvalo-status.1"}) {
    const fs::path man1 = unpacked / "usr/share/man/man1";
    EXPECT_TRUE(fs::is_regular_file(man1 / page) ||
                fs::is_regular_file(man1 / (std::string(page) + ".gz")))
        << page;
  }
  // The completion scripts are the program's own.
  EXPECT_EQ(ReadFileText(unpacked / "usr/share/bash-completion/completions/orvalo"),
            RunProcess((unpacked / "usr/bin/orvalo").string(), {"completion", "bash"}).out);
  EXPECT_EQ(ReadFileText(unpacked / "usr/share/zsh/vendor-completions/_orvalo"),
            RunProcess((unpacked / "usr/bin/orvalo").string(), {"completion", "zsh"}).out);
  const std::string unit = ReadFileText(unpacked / "usr/lib/systemd/system/orvalo.service");
  for (const char* line :
       {"\nUser=orvalo\n", "\nEnvironmentFile=/etc/orvalo/server.env\n",
        "\nExecStartPre=/usr/lib/orvalo/check-server-env /etc/orvalo/server.env\n",
        "\nExecStart=/usr/bin/orvalo server $ORVALO_SERVER_OPTIONS\n",
        "\nRestartPreventExitStatus=2\n", "\nNoNewPrivileges=yes\n", "\nProtectSystem=strict\n",
        "\nProtectHome=yes\n", "\nPrivateTmp=yes\n", "\nCapabilityBoundingSet=\n",
        "\nKillSignal=SIGTERM\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << "no" << line << "in the unit";
  }
  // The token line is there to fill in, commented out: a set but empty token is refused,
  // and the unit does not start until a token, a token file or ORVALO_ALLOW_OPEN=1 is set.
  const std::string env = ReadFileText(unpacked / "etc/orvalo/server.env");
  EXPECT_NE(env.find("\n#ORVALO_SERVER_TOKEN=\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\n#ORVALO_ALLOW_OPEN=1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nORVALO_HOST="), std::string::npos) << env;
  EXPECT_FALSE(std::regex_search(env, std::regex(R"((^|\n)ORVALO_SERVER_TOKEN=)"))) << env;
  // Readable by root and the service's group only (postinst sets the group).
  ProcessResult listing = RunProcess(dpkgDeb, {"-c", deb.string()});
  EXPECT_NE(listing.out.find("-rw-r----- root/root"), std::string::npos) << listing.out;
}

TEST_F(DebianPackage, TheUnpackedProgramsRun) {
  fs::path unpacked;
  const fs::path deb = Package(&unpacked);
  ASSERT_TRUE(fs::is_regular_file(deb)) << deb;
  ProcessResult version = RunProcess((unpacked / "usr/bin/orvalo").string(), {"--version"});
  EXPECT_EQ(version.exit_status, 0) << version.err;
  EXPECT_NE(version.out.find(version_), std::string::npos) << version.out;
  ProcessResult sim = RunProcess((unpacked / "usr/bin/orvalo-sim").string(), {"--help"});
  EXPECT_EQ(sim.exit_status, 0) << sim.out << sim.err;
  EXPECT_NE(sim.out.find("--port"), std::string::npos) << sim.out;
}

}  // namespace
}  // namespace orvalo::testing
