// What a caller of the HTTP service may make the server do with its own disk.
//
// A caller is another system on the network, not a user of this machine: it may name
// model directories only inside the settings' model root (hostPath/subPath), repositories
// only on network transports, and never a directory to clone into. These checks run before
// anything is cloned or uploaded; their error texts name the request member and the
// reason, never the server's files beyond what the caller sent.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reporter.h"
#include "config/config.h"
#include "models/run_config.h"

namespace orvalo {

// How far callers are trusted. The default (not enforced) is for in-process callers such as
// the unit tests of the layers above; the server builds its rules from the settings.
struct CallerRules {
  bool enforced = false;
  std::string hostPath;
  std::string subPath;

  static CallerRules FromSettings(const APIConfig& apiCfg);
};

// The local directory to upload a model record from: its mount_path when given, else its
// path below hostPath/subPath. Under enforced rules the record must name a directory (path
// and mount_path both empty are refused), and the directory, with every symbolic link
// resolved, must lie inside the model root and not be the root itself (that would upload
// every model at once); it is returned in that resolved form; a directory that does not
// exist is returned as named (the upload then reports it). `prefix` is the record's place in the
// request ("" or "model." ...): errors read "<prefix>mount_path: <why>" or "<prefix>path: <why>".
// Without enforced rules the directory is returned as named, unchecked.
[[nodiscard]] Result<std::string> ResolveModelDir(const CallerRules& rules,
                                                  const DataResourceConfig& model,
                                                  const std::string& prefix);

// Refuses a model record whose path or mount_path holds a control character (a NUL, any
// other byte below 0x20, DEL, or a C1 control in UTF-8): such a name would be cut or read
// differently by the file system calls that follow. Errors read "<prefix>path: <why>" or
// "<prefix>mount_path: <why>". Checked whatever the rules, before anything is read.
[[nodiscard]] Status CheckModelPathText(const DataResourceConfig& model, const std::string& prefix);

// Why the service may not clone `url`, or empty text when it may: only https, http, ssh
// (also "git+ssh", "ssh+git") and git addresses, and scp-like "user@host:path" ones, are
// accepted; "file://", local paths, "<helper>::" addresses and anything else are not, nor is
// an address whose host is empty or starts with '-' (git or ssh could read it as an option),
// with or without a user part, in URL or scp-like form, as sent or with its %XX escapes
// decoded. An empty address is left to git. The address itself is never quoted (it may hold
// credentials).
[[nodiscard]] std::string CheckServiceRepositoryAddress(std::string_view url);

// Why the code record's `key` does not do for `url`, or empty text when it does: an ssh
// address (IsSshAddress: "ssh://", "git+ssh://", "ssh+git://", "user@host:path") is cloned
// with the caller's own private key only, so the key must not be empty or blank. The key
// itself is never quoted.
[[nodiscard]] std::string CheckServiceSshKey(std::string_view url, std::string_view key);

// Why git would not take `name` as a branch name, or empty text when it would: the rules of
// "git check-ref-format --branch" (outside a repository, so "@{-N}" is not expanded) for
// "refs/heads/<name>", and no leading '-' (git could read the name as an option). An empty
// name is accepted: it checks out the remote's default branch. The name itself is never
// quoted (it may hold line breaks).
[[nodiscard]] std::string CheckServiceBranchName(std::string_view name);

// Makes the fresh private directory a caller's code is cloned into; its path.
using CodeDirMaker = std::function<Result<std::string>()>;

// Removes a directory made by a CodeDirMaker with everything in it (links are removed,
// never followed). A failure is reported as a warning ("remove temp dir err: ...") and
// otherwise ignored.
void RemoveCodeTempDir(const std::string& dir, Reporter& reporter = *FullTerminalReporter());

// Reports (a warning) that a caller's code_config.mount_path is ignored; nothing when
// `given` is empty.
void PrintIgnoredCodeDir(const std::string& member, const std::string& given,
                         Reporter& reporter = *FullTerminalReporter());

}  // namespace orvalo
