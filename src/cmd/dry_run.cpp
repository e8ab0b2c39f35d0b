/*
 * Runs the checks of a training run in sequence and prints one line for each. RunDryRun carries
 * results forward in local variables: valid options, settings, login and a found branch each
 * unlock the checks that need them, and a check without its input is recorded as skipped. A
 * failure does not stop the sequence, so one run shows as many problems as it can. The helpers
 * return a result or an error and leave the printing to Checks, apart from CheckData, which
 * records its own outcome.
 */
#include "cmd/dry_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/fs_util.h"
#include "base/output.h"
#include "client/transfer_progress.h"
#include "cmd/command_output.h"
#include "cmd/launch.h"
#include "cmd/summary.h"
#include "config/config.h"
#include "models/auth.h"
#include "models/validator.h"
#include "platform/platform_api.h"
#include "service/auth/token_service.h"
#include "service/preparation/file_list.h"
#include "service/preparation/git_clone.h"

namespace orvalo {
namespace {

constexpr std::string_view kPrefix = "dry-run: ";
constexpr int kClusterPageSize = 100;
constexpr int kMaxClusterPages = 100;

// Counts the checks and prints their lines.
class Checks {
 public:
  void Pass(std::string_view name, const std::string& detail) {
    ++total_;
    PrintLine(std::string(kPrefix) + std::string(name) + " ok" +
              (detail.empty() ? "" : ": " + detail));
  }
  void Failed(std::string_view name, const std::string& reason) {
    ++total_;
    ++failed_;
    PrintLine(std::string(kPrefix) + std::string(name) + " FAILED: " + reason);
  }
  // Counts as a failure too, so a check that could not run keeps the whole dry run from
  // succeeding.
  void Skipped(std::string_view name, const std::string& why) {
    ++total_;
    ++failed_;
    PrintLine(std::string(kPrefix) + std::string(name) + " skipped: " + why);
  }
  int total() const { return total_; }
  int failed() const { return failed_; }

 private:
  int total_ = 0;
  int failed_ = 0;
};

// A temporary directory removed with everything in it when the object goes away.
class TempDir {
 public:
  static Result<TempDir> Make(const std::string& prefix) {
    std::string dir = fsutil::TempRoot();
    if (dir.back() != '/') dir.push_back('/');
    std::string buf = dir + prefix + "XXXXXX";
    // mkdtemp replaces the X's inside `buf` itself, so afterwards `buf` holds the real directory
    // name.
    if (mkdtemp(buf.data()) == nullptr) return Fail(fsutil::PathError("mkdir", buf, errno));
    return TempDir(buf);
  }
  // Clearing the source leaves one owner. A moved-from string has no guaranteed content, and a
  // leftover path would make the source's destructor delete the directory while it is still in
  // use.
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    // With an error code remove_all reports a failed removal there instead of throwing from a
    // destructor; the result is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// Strips spaces only; tabs and line ends stay. For "  train.py " the first kept index is 2 and the
// last is 9, so 8 characters remain.
std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Fetches pages until one comes back short, or until the page cap, which bounds the result at 100
// * 100 = 10000 clusters. With 250 clusters the pages hold 100, 100 and 50, and the third ends the
// loop; with exactly 200, an empty third page does.
Result<std::vector<ClusterItem>> ListClusters(const ContextPtr& ctx, const APIConfig& api,
                                              std::shared_ptr<PlatformSession> session,
                                              std::shared_ptr<Reporter> reporter) {
  PlatformChannel platform{
      NewPlatformAPI(api.BaseURL, std::chrono::seconds(30), std::move(reporter)),
      std::move(session)};
  std::vector<ClusterItem> all;
  for (int page = 1; page <= kMaxClusterPages; page++) {
    auto replied = Call(
        platform, ctx, exchange::kClusterList,
        Query{{"pageNum", std::to_string(page)}, {"pageSize", std::to_string(kClusterPageSize)}});
    if (!replied) {
      // A refusal by the platform is reported with the platform's own message; other errors are
      // passed on as they are.
      if (const auto* refusal = replied.error().find<PlatformRefusal>()) {
        return Fail("cluster list refused: " + refusal->Message);
      }
      return Fail(replied.error());
    }
    std::vector<ClusterItem>& list = replied->reply.Data.List;
    const bool lastPage = list.size() < static_cast<size_t>(kClusterPageSize);
    for (auto& c : list) all.push_back(std::move(c));
    if (lastPage) break;
  }
  return all;
}

// The next record of `rest`, ended by `sep` or by the end of the text; `rest` moves past it.
std::string_view NextRecord(std::string_view& rest, char sep) {
  // Without a separator `end` is npos, so substr takes the whole remainder and `rest` becomes
  // empty, which ends the callers' loops. "a\nb" yields "a", then "b".
  const size_t end = rest.find(sep);
  std::string_view record = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return record;
}

// The ref the branch names on the remote: the branch, else a tag of that name.
Result<std::string> FindBranch(const CodeConfig& code) {
  const std::string& url = code.GitUrl;
  if (url.empty()) return Fail("the code's git_url is empty");
  // "--" ends git's options, so an address that starts with "-" is still read as the repository.
  std::vector<std::string> args = {"ls-remote", "--", url};
  if (code.GitBranch.empty()) {
    args.push_back("HEAD");
  } else {
    // Full ref names are needed because ls-remote matches a bare name against the end of a ref:
    // "main" would also match a branch called "team/main".
    args.push_back("refs/heads/" + code.GitBranch);
    args.push_back("refs/tags/" + code.GitBranch);
  }
  auto out = RunGitOutput(args, url);
  if (!out) return Fail(out.error());
  std::string_view rest = *out;
  while (!rest.empty()) {
    std::string_view line = NextRecord(rest, '\n');
    size_t tab = line.find('\t');
    // Lines without a tab are not ref lines. The first one that has a tab decides, and is returned
    // as "<object> <ref>".
    if (tab == std::string_view::npos) continue;
    return std::string(line.substr(0, tab)) + " " + std::string(line.substr(tab + 1));
  }
  if (code.GitBranch.empty()) return Fail("the repository has no default branch");
  return Fail("branch \"" + code.GitBranch + "\" not found in the repository");
}

// Whether the start file is a file of the branch: a shallow clone without checkout, then
// the tree's file list.
Status FindStartFile(const CodeConfig& code, const std::string& command) {
  // The trimmed command is compared as a whole with paths relative to the repository root, so
  // "./train.py" does not match the entry "train.py".
  const std::string wanted = TrimBlanks(command);
  // `dir` has to live until ls-tree has read the clone; its destructor removes the clone on every
  // return path below.
  auto dir = TempDir::Make("orvalo-dry-run-");
  if (!dir) return Fail(dir.error());
  const std::string clone = dir->path() + "/repo";
  std::vector<std::string> args = {"clone",     "--quiet",       "--no-progress",
                                   "--depth=1", "--no-checkout", "--single-branch"};
  // git's --branch takes a tag name as well, which fits the tag lookup in FindBranch. Without a
  // branch the remote's default is cloned.
  if (!code.GitBranch.empty()) args.push_back("--branch=" + code.GitBranch);
  args.insert(args.end(), {"--", code.GitUrl, clone});
  if (auto cloned = RunGitOutput(args, code.GitUrl); !cloned) return Fail(cloned.error());
  // ls-tree reads the commit's tree, so no checked-out files are needed. With -z git ends entries
  // with NUL and leaves paths unquoted, so names with special characters still compare equal.
  auto tree = RunGitOutput({"-C", clone, "ls-tree", "-r", "-z", "HEAD"}, code.GitUrl);
  if (!tree) return Fail(tree.error());
  std::string_view rest = *tree;
  while (!rest.empty()) {
    std::string_view entry = NextRecord(rest, '\0');
    // "<mode> <type> <object>\t<path>"; submodules ("commit") are not cloned as files.
    size_t tab = entry.find('\t');
    if (tab == std::string_view::npos || entry.find(" blob ") == std::string_view::npos) continue;
    if (entry.substr(tab + 1) == wanted) return Ok();
  }
  return Fail("start file \"" + command + "\" is not a file of the branch");
}

void CheckData(Checks& checks, std::string_view name, const DataResourceConfig& data) {
  // An empty path means the current directory, so an unset dataset path is still checked rather
  // than passed over.
  const std::string dir = data.MountPath.empty() ? "." : data.MountPath;
  auto content = CheckReadableDirectory(dir);
  if (!content) {
    checks.Failed(name, content.error().text());
    return;
  }
  checks.Pass(name, fmt::format("{}: {} files, {} ({} bytes)", dir, content->Files,
                                FormatBytes(content->Bytes), content->Bytes));
}

}  // namespace

// Stops at the first file that cannot be opened or is not regular, so the totals exist only when
// every listed file passed. An empty directory gives zero files and zero bytes, not an error.
Result<DirectoryContent> CheckReadableDirectory(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return Fail(fsutil::PathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(dir + " is not a directory");
  auto listed = GetAllFiles(dir);
  if (!listed) return Fail(listed.error());
  DirectoryContent content;
  for (const std::string& file : listed->Files) {
    // Non-blocking, so a FIFO cannot hold the check up; it is refused below.
    int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(fsutil::PathError("open", file, errno));
    int rc = fstat(fd, &st);
    // Saved before close, which may overwrite errno.
    int err = errno;
    close(fd);
    if (rc != 0) return Fail(fsutil::PathError("stat", file, err));
    if (!S_ISREG(st.st_mode)) return Fail(file + " is not a regular file");
    content.Files++;
    content.Bytes += st.st_size;
  }
  return content;
}

// Climbs from `dir` to the nearest existing ancestor and tries to create a file there. If only
// "/data" exists, "/data/out/run1" becomes "/data/out", then "/data", and the text is
// "/data/out/run1 (will be created in /data)".
Result<std::string> CheckOutputForDryRun(const std::string& dir, MakeTempFile makeProbe) {
  if (dir.empty()) return Fail("the output directory is empty");
  std::string existing = dir;
  bool created = false;
  struct stat st {};
  while (stat(existing.c_str(), &st) != 0) {
    // Only a missing entry leads one level up. Other errors, such as a regular file in the middle
    // of the path or a denied search, would also stop a later creation, so they end the check.
    if (errno != ENOENT) return Fail(fsutil::PathError("stat", existing, errno));
    created = true;
    while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
    // Trailing slashes are gone by now, so each round drops a real path component. A relative name
    // without a slash ends at ".", and "/out" at "/", so the climb always reaches a last
    // candidate.
    size_t slash = existing.rfind('/');
    if (slash == std::string::npos) {
      existing = ".";
    } else {
      existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
  }
  if (!S_ISDIR(st.st_mode)) return Fail(existing + " is not a directory");
  // makeProbe fills in the X's in place, so the unlink below removes exactly the file that was
  // created.
  std::string probe = fsutil::JoinPath(existing, ".orvalo-write-probe-XXXXXX");
  int fd = makeProbe(probe.data());
  if (fd < 0) return Fail(fsutil::PathError("create a file in", existing, errno));
  close(fd);
  unlink(probe.c_str());
  return created ? dir + " (will be created in " + existing + ")" : dir;
}

// Each check adds exactly one to the total on every path, so the total is always 9. When only the
// options are bad, cluster, repository, start file, dataset and model are skipped as well, giving
// "6 of 9 checks failed".
Status RunDryRun(const TrainOptions& opts, const CommandEnvironment& env) {
  // Only the checks' own lines on standard output: the exchanges' dumps would bury them.
  const std::shared_ptr<Reporter> reporter = OwnOutputReporter();
  (void)ShowTransferProgressOn(-1);
  Checks checks;

  // Set only after both parsing and validation succeed; later checks treat an empty `cfg` as "no
  // valid options".
  std::optional<RunConfig> cfg;
  if (auto parsed = parseParams(opts); !parsed) {
    checks.Failed("options", parsed.error().text());
  } else {
    // The code directory is created by the parse; a dry run leaves nothing behind.
    std::error_code ec;
    // Removed before validation, so options that parse but do not validate leave no directory
    // either. A failed removal is ignored.
    std::filesystem::remove_all(parsed->CodeConfig_.MountPath, ec);
    if (Status valid = ValidateConfig(*parsed); !valid) {
      checks.Failed("options", valid.error().text());
    } else {
      checks.Pass("options", "");
      cfg = *std::move(parsed);
    }
  }

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // `reader` can be set while `api` is not, when the document opens but its API part cannot be
  // read. The end of the function therefore closes it by its own test.
  std::shared_ptr<ConfigReader> reader;
  std::shared_ptr<const APIConfig> api;
  if (auto r = NewConfigReader(ctx, TrainingNacosConfig(env), reporter); !r) {
    checks.Failed("settings", r.error().text());
  } else {
    reader = *r;
    if (auto a = reader->GetAPIConfig(); !a) {
      checks.Failed("settings", a.error().text());
    } else {
      api = *a;
      checks.Pass("settings", "platform " + api->BaseURL);
    }
  }

  std::optional<AuthData> login;
  std::shared_ptr<PlatformSession> session;
  // One session serves both the login and the cluster list, which is why the cluster check waits
  // for a login.
  if (api) session = NewPlatformSessionFor(*api, RealClock(), reporter);
  if (!api) {
    checks.Skipped("login", "no settings");
  } else if (auto token = NewTokenService(*api, session, reporter)->GetToken(ctx); !token) {
    checks.Failed("login", token.error().text());
  } else {
    login = *token;
    checks.Pass("login", "user " + api->Username);
  }

  if (!cfg) {
    checks.Skipped("cluster", "no valid options");
  } else if (!login) {
    checks.Skipped("cluster", "no login");
  } else if (auto clusters = ListClusters(ctx, *api, session, reporter); !clusters) {
    checks.Failed("cluster", clusters.error().text());
  } else {
    const std::string& id = cfg->Resource.ClusterID;
    const ClusterItem* found = nullptr;
    for (const ClusterItem& c : *clusters) {
      if (c.ID == id) found = &c;
    }
    if (found == nullptr) {
      checks.Failed("cluster", "no cluster with id \"" + id + "\" on the platform");
    } else {
      checks.Pass("cluster", id + " (\"" + found->Name + "\")");
    }
  }

  // Keeps the start file check from attempting a clone of a branch already known to be absent.
  bool branchFound = false;
  if (!cfg) {
    checks.Skipped("repository", "no valid options");
  } else if (auto ref = FindBranch(cfg->CodeConfig_); !ref) {
    checks.Failed("repository", ref.error().text());
  } else {
    branchFound = true;
    checks.Pass("repository", *ref);
  }

  if (!cfg) {
    checks.Skipped("start file", "no valid options");
  } else if (!branchFound) {
    checks.Skipped("start file", "the branch was not found");
  } else if (Status st = FindStartFile(cfg->CodeConfig_, cfg->Command); !st) {
    checks.Failed("start file", st.error().text());
  } else {
    checks.Pass("start file", TrimBlanks(cfg->Command));
  }

  if (!cfg) {
    checks.Skipped("dataset", "no valid options");
    checks.Skipped("model", "no valid options");
  } else {
    CheckData(checks, "dataset", cfg->Dataset);
    // A model is optional, so an empty path passes here instead of reaching CheckData, which would
    // check the current directory.
    if (cfg->ModelName.Path.empty()) {
      checks.Pass("model", "none (no model path given)");
    } else {
      CheckData(checks, "model", cfg->ModelName);
    }
  }

  // Uses the raw option rather than `cfg`, so the output directory is checked even when the
  // options are invalid.
  if (auto out = CheckOutputForDryRun(opts.task_output); !out) {
    checks.Failed("output directory", out.error().text());
  } else {
    checks.Pass("output directory", *out);
  }

  if (reader) reader->Close();
  cancel();
  if (checks.failed() == 0) {
    PrintLine(fmt::format("{}all {} checks passed; nothing was created", kPrefix, checks.total()));
    return Ok();
  }
  PrintLine(fmt::format("{}{} of {} checks failed", kPrefix, checks.failed(), checks.total()));
  // The payload carries exit status 1 alongside the short error text; the details are already on
  // standard output.
  return Fail(Error::WithPayload("dry run failed", ExitWithStatus{1}));
}

}  // namespace orvalo
