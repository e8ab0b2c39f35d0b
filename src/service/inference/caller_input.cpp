#include "service/inference/caller_input.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "base/fs_util.h"
#include "http/url_text.h"
#include "service/inference/inference_service.h"
#include "service/preparation/file_list.h"
#include "service/preparation/git_clone.h"

namespace orvalo {
namespace {

// `path` with every symbolic link resolved, or empty text when it cannot be (missing).
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> p(::realpath(path.c_str(), nullptr), &std::free);
  return p ? std::string(p.get()) : std::string();
}

// Whether the clean absolute `path` is `root` or lies below it.
bool Within(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (path == root || root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether `authority` ("[user@]host[:port]", the host perhaps in brackets) names no host or
// one git or ssh could read as an option: empty, or starting with '-'. The text after every
// '@' counts, not only after the last one: git and ssh need not split user and host at the
// same '@'.
bool HostMissingOrOption(std::string_view authority) {
  if (authority.empty() || authority.front() == '-') return true;
  for (size_t at = authority.find('@'); at != std::string_view::npos;
       at = authority.find('@', at + 1)) {
    std::string_view after = authority.substr(at + 1);
    if (after.starts_with("[")) after.remove_prefix(1);
    if (after.starts_with("-")) return true;
  }
  std::string_view host = authority;
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host.empty() || host.front() == '-';
}

// The same on the text as sent and with its escapes decoded (git decodes a URL's host
// before handing it to ssh).
bool HostRefused(std::string_view authority) {
  if (HostMissingOrOption(authority)) return true;
  return authority.find('%') != std::string_view::npos &&
         HostMissingOrOption(http::PercentDecodeLenient(authority));
}

}  // namespace

CallerRules CallerRules::FromSettings(const APIConfig& apiCfg) {
  return CallerRules{.enforced = true, .hostPath = apiCfg.HostPath, .subPath = apiCfg.SubPath};
}

namespace {

// The first control character of `text` as "U+XXXX", or empty text when it has none.
std::string FirstControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return fmt::format("U+{:04X}", c);
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return fmt::format("U+{:04X}", next);
    }
  }
  return "";
}

}  // namespace

Status CheckModelPathText(const DataResourceConfig& model, const std::string& prefix) {
  for (const auto& [member, text] :
       {std::pair<const char*, const std::string*>{"path", &model.Path},
        {"mount_path", &model.MountPath}}) {
    if (std::string found = FirstControl(*text); !found.empty()) {
      return Fail(
          fmt::format("{}{}: the name holds a control character ({})", prefix, member, found));
    }
  }
  return Ok();
}

Result<std::string> ResolveModelDir(const CallerRules& rules, const DataResourceConfig& model,
                                    const std::string& prefix) {
  APIConfig cfg;
  cfg.HostPath = rules.hostPath;
  cfg.SubPath = rules.subPath;
  const bool given = !model.MountPath.empty();
  const std::string named = given ? model.MountPath : getLocalPath(cfg, model.Path);
  if (!rules.enforced) return named;

  const std::string member = prefix + (given ? "mount_path" : "path");
  // Neither member names a model, and the record would otherwise stand for the whole model
  // directory: every user's models at once.
  if (!given && model.Path.empty()) {
    return Fail(prefix + "path: no model directory is named (path and mount_path are both empty)");
  }
  if (rules.hostPath.empty() && rules.subPath.empty()) {
    return Fail(member + ": the server has no model directory (hostPath and subPath are not set)");
  }
  auto root = AbsolutePath(getLocalPath(cfg, ""));
  auto dir = AbsolutePath(named);
  if (!root || !dir) return Fail(member + ": " + (root ? dir : root).error().text());
  const std::string realRoot = RealPath(*root);
  // First by name, so that nothing outside the root is even looked at.
  if (!Within(*dir, *root) && !Within(*dir, realRoot)) {
    return Fail(
        fmt::format("{}: the directory lies outside the model directory {}", member, *root));
  }
  const auto wholeRoot = [&] {
    return Fail(fmt::format(
        "{}: the directory is the model directory {} itself, not a model directory below it",
        member, *root));
  };
  if (*dir == *root || (!realRoot.empty() && *dir == realRoot)) return wholeRoot();
  const std::string real = RealPath(*dir);
  if (real.empty()) return *dir;  // missing: nothing to read; the upload says so
  if (!Within(real, realRoot.empty() ? *root : realRoot)) {
    return Fail(
        fmt::format("{}: the directory leads outside the model directory {} through a "
                    "symbolic link",
                    member, *root));
  }
  if (real == realRoot) return wholeRoot();  // a link inside that leads back to the root
  return real;
}

std::string CheckServiceRepositoryAddress(std::string_view url) {
  if (url.empty()) return "";
  constexpr std::string_view kAccepted =
      "only https, http, ssh and git repository addresses (or user@host:path) are accepted";
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fmt::format("the address holds a control character; {}", kAccepted);
    }
  }
  if (url.front() == '-') return fmt::format("the address starts with '-'; {}", kAccepted);
  // "<helper>::<address>" hands the address to a remote helper ("ext::" runs a command).
  size_t p = 0;
  while (p < url.size() && (std::isalnum(static_cast<unsigned char>(url[p])) || url[p] == '+' ||
                            url[p] == '-' || url[p] == '.')) {
    ++p;
  }
  // git takes "::<address>" as that form too, with an empty helper name.
  if (url.substr(p, 2) == "::") {
    if (p == 0) return fmt::format("the address starts with \"::\"; {}", kAccepted);
    return fmt::format("the transport \"{}\" is not accepted; {}", url.substr(0, p), kAccepted);
  }
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    const std::string scheme = Lower(url.substr(0, sep));
    bool known = false;
    for (const char* s : {"https", "http", "ssh", "git", "git+ssh", "ssh+git"}) {
      known = known || scheme == s;
    }
    if (!known) {
      return fmt::format("the transport \"{}\" is not accepted; {}", url.substr(0, sep), kAccepted);
    }
    std::string_view rest = url.substr(sep + 3);
    if (HostRefused(rest.substr(0, rest.find_first_of("/?#")))) {
      return fmt::format("the address names no host; {}", kAccepted);
    }
    return "";
  }
  // scp-like "[user@]host:path": a colon before any slash (git's own rule).
  size_t colon = url.find(':');
  size_t slash = url.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    // As git splits it: a host in brackets ("[::1]:r", "user@[host]:r") may hold colons, and
    // the path starts at the first colon after the closing bracket.
    size_t from = 0;
    const size_t userBracket = url.find("@[");
    const size_t start = userBracket == std::string_view::npos ? 0 : userBracket + 1;
    if (url[start] == '[') {
      if (size_t close = url.find(']', start); close != std::string_view::npos) from = close;
    }
    const size_t pathColon = url.find(':', from);
    if (pathColon == std::string_view::npos || HostRefused(url.substr(0, pathColon)) ||
        pathColon + 1 >= url.size()) {
      return fmt::format("the address names no host or no path; {}", kAccepted);
    }
    return "";
  }
  return fmt::format("a local path is not accepted; {}", kAccepted);
}

std::string CheckServiceSshKey(std::string_view url, std::string_view key) {
  if (!IsSshAddress(url)) return "";
  const bool blank = std::all_of(
      key.begin(), key.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  if (!blank) return "";
  return "an ssh repository address needs the caller's private key; the server never uses a "
         "key of its own";
}

std::string CheckServiceBranchName(std::string_view name) {
  if (name.empty()) return "";
  const auto refused = [](std::string_view why) {
    return fmt::format("not a valid git branch name ({})", why);
  };
  if (name.front() == '-') return refused("it starts with '-'");
  if (name == "HEAD") return refused("HEAD names the checked-out commit, not a branch");
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return refused("it holds a control character");
    if (c == ' ') return refused("it holds a space");
    if (std::string_view("~^:?*[\\").find(ch) != std::string_view::npos) {
      return refused(fmt::format("it holds '{}'", ch));
    }
  }
  if (name.find("..") != std::string_view::npos) return refused("it holds \"..\"");
  if (name.find("@{") != std::string_view::npos) return refused("it holds \"@{\"");
  // Each '/'-separated part: not empty (no leading, trailing or doubled '/'), not starting
  // with '.', not ending with ".lock".
  for (size_t start = 0;;) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty()) return refused("it has an empty part between '/'");
    if (part.front() == '.') return refused("a part starts with '.'");
    if (part.ends_with(".lock")) return refused("a part ends with \".lock\"");
    if (end == name.size()) break;
    start = end + 1;
  }
  if (name.back() == '.') return refused("it ends with '.'");
  return "";
}

void RemoveCodeTempDir(const std::string& dir, Reporter& reporter) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) reporter.Linef(ReportLevel::kWarning, "remove temp dir err: {}: {}", dir, ec.message());
}

void PrintIgnoredCodeDir(const std::string& member, const std::string& given, Reporter& reporter) {
  if (given.empty()) return;
  reporter.Linef(
      ReportLevel::kWarning,
      "{} from the caller is ignored ({}): code is cloned into a fresh temporary directory", member,
      given);
}

}  // namespace orvalo
