// What a caller of the HTTP service may name: model directories confined to the model root
// (on a real directory tree with links), repository addresses on network transports, and
// the private code directories the service makes instead of the caller's.
#include "service/inference/caller_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fs_util.h"
#include "cmd/run_binary.h"
#include "service/branch_names.h"
#include "service/preparation/git_clone.h"
#include "testing/process_settings.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;

TEST(ResolveModelDir, KeepsCallerDirectoriesInsideTheModelRoot) {
  testing::ScratchDir dir;
  const std::string base = fs::canonical(dir.path()).string();
  const std::string models = base + "/models";
  fs::create_directories(models + "/m/v1");
  fs::create_directories(base + "/outside");
  fs::create_directory_symlink(base + "/outside", models + "/out");
  fs::create_directory_symlink(models + "/m", models + "/alias");
  fs::create_directory_symlink(models, models + "/m/root");
  CallerRules rules{.enforced = true, .hostPath = base, .subPath = "models"};

  struct Case {
    std::string mountPath, path, prefix;
    std::string want;   // the directory, when accepted
    std::string error;  // else the error's text
  };
  const std::string outsideRoot = ": the directory lies outside the model directory " + models;
  const std::string viaLink =
      ": the directory leads outside the model directory " + models + " through a symbolic link";
  const std::string wholeRoot = ": the directory is the model directory " + models +
                                " itself, not a model directory below it";
  const std::string unnamed =
      "path: no model directory is named (path and mount_path are both empty)";
  const Case cases[] = {
      {models + "/m/v1", "", "", models + "/m/v1", ""},
      {models + "/m/v1/", "ignored", "", models + "/m/v1", ""},
      {"", "m/v1", "model.", models + "/m/v1", ""},
      {"", "../../outside", "", models + "/outside", ""},      // the path cannot climb out
      {models + "/alias/v1", "", "", models + "/m/v1", ""},    // a link inside stays inside
      {models + "/missing", "", "", models + "/missing", ""},  // the upload reports it
      {"/etc", "", "model.", "", "model.mount_path" + outsideRoot},
      {base + "/outside", "", "", "", "mount_path" + outsideRoot},
      {models + "/m/../../outside", "", "sub_model.", "", "sub_model.mount_path" + outsideRoot},
      {"models/m/v1", "", "", "", "mount_path" + outsideRoot},  // relative: the working dir
      {models + "/out", "", "", "", "mount_path" + viaLink},
      {models + "/out/", "", "model.", "", "model.mount_path" + viaLink},
      {"", "out", "sub_model.", "", "sub_model.path" + viaLink},
      // Nothing named, or the model directory itself: that would be every model at once.
      {"", "", "", "", unnamed},
      {"", "", "model.", "", "model." + unnamed},
      {"", ".", "sub_model.", "", "sub_model.path" + wholeRoot},
      {"", "/", "", "", "path" + wholeRoot},
      {"", "m/..", "model.", "", "model.path" + wholeRoot},
      {"", "..", "", "", "path" + wholeRoot},
      {models, "m/v1", "", "", "mount_path" + wholeRoot},
      {models + "/", "", "model.", "", "model.mount_path" + wholeRoot},
      {models + "/m/..", "", "", "", "mount_path" + wholeRoot},
      {models + "/m/root", "", "", "", "mount_path" + wholeRoot},  // a link back to the root
      {"", "m/root/", "", "", "path" + wholeRoot},
  };
  for (const Case& c : cases) {
    DataResourceConfig model;
    model.MountPath = c.mountPath;
    model.Path = c.path;
    auto got = ResolveModelDir(rules, model, c.prefix);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.mountPath << "|" << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.mountPath << "|" << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.mountPath << "|" << c.path << " gave " << *got;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(ResolveModelDir, WithoutAModelRootEveryDirectoryIsRefused) {
  CallerRules rules{.enforced = true};
  DataResourceConfig model;
  model.Path = "m/v1";
  auto got = ResolveModelDir(rules, model, "model.");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "model.path: the server has no model directory (hostPath and subPath are not set)");
}

TEST(ResolveModelDir, UnenforcedRulesTakeTheDirectoryAsNamed) {
  CallerRules rules{.enforced = false, .hostPath = "/data", .subPath = "models"};
  DataResourceConfig model;
  model.MountPath = "/anywhere";
  EXPECT_EQ(*ResolveModelDir(rules, model, ""), "/anywhere");
  model.MountPath = "";
  model.Path = "m/v1";
  EXPECT_EQ(*ResolveModelDir(rules, model, ""), "/data/models/m/v1");
}

TEST(CheckServiceRepositoryAddress, AcceptsNetworkTransportsOnly) {
  const char* accepted[] = {
      "https://git.example/org/r.git",
      "http://127.0.0.1:8080/r.git",
      "ssh://git@git.example/org/r.git",
      "git://git.example/r.git",
      "git+ssh://git.example/r.git",
      "HTTPS://git.example/r.git",
      "git@git.example:org/r.git",
      "git.example:org/r.git",
      "https://user:tok@git.example/r.git",
      "ssh://git@git.example:2222/org/r.git",
      "ssh://git@[::1]:2222/r.git",
      "https://[::1]/r.git",
      "git@[::1]:r.git",
      "[::1]:r.git",
      "[git@git.example:22]:r.git",
      "https://git.example?x=-y",
      "",  // left to git, which reports it
  };
  for (const char* url : accepted) EXPECT_EQ(CheckServiceRepositoryAddress(url), "") << url;

  const std::string tail =
      "; only https, http, ssh and git repository addresses (or user@host:path) are accepted";
  const std::pair<const char*, std::string> refused[] = {
      {"file:///srv/repo", "the transport \"file\" is not accepted" + tail},
      {"FILE:///srv/repo", "the transport \"FILE\" is not accepted" + tail},
      {"/srv/repo", "a local path is not accepted" + tail},
      {"./repo", "a local path is not accepted" + tail},
      {"repo", "a local path is not accepted" + tail},
      {"../x:y/z", "a local path is not accepted" + tail},
      {"ext::sh -c touch% /tmp/x", "the transport \"ext\" is not accepted" + tail},
      {"fd::3", "the transport \"fd\" is not accepted" + tail},
      {"::x", "the address starts with \"::\"" + tail},
      // Read as user@[host]:path it would pass; git reads it as a helper address first.
      {"::u@[h]:r", "the address starts with \"::\"" + tail},
      {"ftp://host/r.git", "the transport \"ftp\" is not accepted" + tail},
      {"-uhttps://x", "the address starts with '-'" + tail},
      {"https:///r.git", "the address names no host" + tail},
      {"ssh://-oProxyCommand=x/r", "the address names no host" + tail},
      {"git@:r.git", "the address names no host or no path" + tail},
      {"git@-oProxyCommand=x:r", "the address names no host or no path" + tail},
      {"host:", "the address names no host or no path" + tail},
      // A host that is missing, or that git or ssh could take for an option.
      {"ssh://git@-oProxyCommand=x/r", "the address names no host" + tail},
      {"ssh://-oProxyCommand=x@git.example/r", "the address names no host" + tail},
      {"ssh://u@git.example@-x/r", "the address names no host" + tail},
      {"ssh://git@[-oProxyCommand=x]/r", "the address names no host" + tail},
      {"ssh://[-x]:22/r", "the address names no host" + tail},
      {"ssh://%2doProxyCommand=x/r", "the address names no host" + tail},
      {"ssh://git@%2Dx/r", "the address names no host" + tail},
      {"git://@/r", "the address names no host" + tail},
      {"git://@", "the address names no host" + tail},
      {"git://", "the address names no host" + tail},
      {"https://user@/r.git", "the address names no host" + tail},
      {"https://user:pw@:443/r.git", "the address names no host" + tail},
      {"ssh://:22/r", "the address names no host" + tail},
      {"ssh://[]/r", "the address names no host" + tail},
      {"https://?x", "the address names no host" + tail},
      {"git@-x:r", "the address names no host or no path" + tail},
      {"git@[-x]:r", "the address names no host or no path" + tail},
      {"[-x]:r", "the address names no host or no path" + tail},
      {"[-x:22]:r", "the address names no host or no path" + tail},
      {"a@b@-x:r", "the address names no host or no path" + tail},
      {"@:r", "the address names no host or no path" + tail},
      {"[::1]", "the address names no host or no path" + tail},
      {"https://h/r\n", "the address holds a control character" + tail},
  };
  for (const auto& [url, why] : refused) EXPECT_EQ(CheckServiceRepositoryAddress(url), why) << url;
}

TEST(CheckServiceSshKey, AnSshAddressNeedsTheCallersKey) {
  const std::string refused =
      "an ssh repository address needs the caller's private key; the server never uses a key "
      "of its own";
  struct Case {
    std::string url;
    bool ssh;
  };
  const Case cases[] = {
      {"ssh://git@git.example/org/r.git", true},
      {"SSH://git.example/r.git", true},
      {"git+ssh://git.example/r.git", true},
      {"ssh+git://git.example/r.git", true},
      {"git@git.example:org/r.git", true},
      {"git.example:org/r.git", true},
      {"git@[::1]:r.git", true},
      {"https://git.example/r.git", false},
      {"http://127.0.0.1:8080/r.git", false},
      {"git://git.example/r.git", false},
      {"https://git.example/a:b", false},  // the colon comes after a slash
      {"ext::ssh -i k host", false},       // a helper's address, refused on its own
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSshAddress(c.url), c.ssh) << c.url;
    for (const char* blank : {"", " ", "\n\t \r\n"}) {
      EXPECT_EQ(CheckServiceSshKey(c.url, blank), c.ssh ? refused : "") << c.url;
    }
    EXPECT_EQ(CheckServiceSshKey(c.url, "-----BEGIN OPENSSH PRIVATE KEY-----\n"), "") << c.url;
  }
}

TEST(CheckServiceBranchName, FollowsGitsRulesAndRefusesALeadingDash) {
  EXPECT_EQ(CheckServiceBranchName(""), "");  // the remote's default branch
  for (const auto& [name, why] : kBranchNames) {
    EXPECT_EQ(CheckServiceBranchName(name),
              why.empty() ? "" : "not a valid git branch name (" + why + ")")
        << name;
  }
}

TEST(CodeTempDir, IsFreshPrivateAndRemovedWithoutFollowingLinks) {
  testing::ScratchDir tmp;
  testing::ScratchDir elsewhere;
  const std::string kept = elsewhere.Write("keep.txt", "x");
  std::optional<testing::ScopedTempRoot> tempRoot(std::in_place, tmp.path());
  auto a = fsutil::MakeCodeTempDir();
  auto b = fsutil::MakeCodeTempDir();
  tempRoot.reset();
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_NE(*a, *b);
  EXPECT_EQ(fs::path(*a).parent_path().string(), tmp.path());
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::create_directories(*a + "/src/.git");
  std::ofstream(*a + "/src/train.py") << "print(1)\n";
  fs::create_directory_symlink(elsewhere.path(), *a + "/src/link");
  RemoveCodeTempDir(*a);
  EXPECT_FALSE(fs::exists(*a));
  EXPECT_TRUE(fs::exists(kept));  // the link was removed, not followed
  RemoveCodeTempDir(*b);
  EXPECT_FALSE(fs::exists(*b));
}

}  // namespace
}  // namespace orvalo
