// Cloning a git repository with the `git` command-line client.
//
// git is spawned directly (no shell) with an argument vector, "--" before the address, its
// standard input on /dev/null, in a new session without a controlling terminal and with
// GIT_TERMINAL_PROMPT=0, so a repository that wants a password or a host-key confirmation
// fails instead of waiting. No credentials are handed over: an SSH address authenticates the
// way the user's own git and ssh do by default.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/bounded_integer.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace orvalo {

inline constexpr Duration kDefaultGitTimeout = std::chrono::seconds(600);
// The setting the commands read the clone time-out from.
inline constexpr BoundedInteger kGitTimeoutSetting{
    "ORVALO_GIT_TIMEOUT", "time-out", "whole seconds", 1, 604800, 600};

// Clones `url` into `targetDir` as an ordinary working copy with the whole history of all
// branches and no submodules. A non-empty `branch` is the branch to check out (by its short
// name); an empty one checks out the remote's default branch. Blocks until git ends.
//
// Deadlines: the clone may take at most GitTimeout() (default 600 s), and an HTTP transfer slower
// than 1,000 bytes/s for 30 s (or the whole time-out, if shorter) fails early. When the time-out
// passes or `ctx` ends, git and everything it started (its process group) are killed at once.
//
// Failure: "克隆失败: %w" whose cause text is git's own error output, the deadline or the
// cancellation (or, when git could not be run, why). After a failure the target holds
// nothing of the clone: a directory the clone created is removed, an empty one it was
// given is emptied again, and a non-empty one (which git refuses) is left alone. An
// address whose transport is not https, http, ssh, git or file (for instance "ext::..." or
// another "<helper>::" form) is refused before anything runs.
[[nodiscard]] Status CloneRepository(const ContextPtr& ctx, const std::string& url,
                                     const std::string& targetDir, const std::string& branch);
// The same without cancellation (the deadline still applies).
[[nodiscard]] Status CloneRepository(const std::string& url, const std::string& targetDir,
                                     const std::string& branch);

// The clone time-out of this process: kDefaultGitTimeout until the command sets its own
// (from kGitTimeoutSetting) at start.
[[nodiscard]] Duration GitTimeout();
void SetGitTimeout(Duration timeout);

// The seam through which the preparation service clones; CloneRepository in production.
using RepositoryCloner =
    std::function<Status(const ContextPtr& ctx, const std::string& url,
                         const std::string& targetDir, const std::string& branch)>;

// Runs `git <args>` (no shell, no prompt, the transports a clone may use) and returns its
// standard output. `url` is the repository address the arguments hold: it is checked as
// for a clone first, and its credentials are masked in the error, which is git's own error
// output (or why git could not be run).
[[nodiscard]] Result<std::string> RunGitOutput(const std::vector<std::string>& args,
                                               const std::string& url);

// Why `url` may not be handed to git, or empty text when it may.
[[nodiscard]] std::string CheckRepositoryAddress(const std::string& url);

}  // namespace orvalo
