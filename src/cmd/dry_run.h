// `train --dry-run`: every check of a training run that can be made without creating
// anything on the platform, one line each on standard output ("dry-run: <check> ok ..." or
// "dry-run: <check> FAILED: <reason>"), in this order:
//
//   options     the options decode and validate as for a run;
//   settings    the settings document is read from the configuration server;
//   login       the platform accepts the settings' login;
//   cluster     the cluster id of the resource is on the platform's cluster list;
//   repository  `git ls-remote` reaches the repository and finds the branch (or tag);
//   start file  the start file is a file of that branch (a shallow, checkout-less clone
//               into a temporary directory, removed afterwards);
//   dataset     the dataset directory exists and every file in it can be read (count and
//               total size shown); model likewise when a model path is set;
//   output      the output directory exists and can be written, or can be created.
//
// A check whose input is missing (no settings, so no login) says "skipped" and counts as
// failed. Other output of the exchanges (request dumps) is left out. The temporary code
// directory of the options is removed again. Success only when every check passed; else
// an error with an ExitWithStatus payload of 1, after the line "dry-run: N of M checks
// failed".
#pragma once

#include <stdlib.h>

#include <string>

#include "base/error.h"
#include "cmd/environment.h"
#include "cmd/run.h"

namespace orvalo {

[[nodiscard]] Status RunDryRun(const TrainOptions& opts, const CommandEnvironment& env);

// Whether `dir` is a directory this process can write files into, or one that can be
// created: its nearest existing ancestor must be a writable directory. Writes and removes
// a probe file; leaves nothing behind. Ok's text tells which case it was.
//
// The probe is created with `makeProbe` (mkstemp's contract: the template's X's replaced,
// an open descriptor, or -1 with errno set); tests pass one that is refused.
using MakeTempFile = int (*)(char* pathTemplate);
[[nodiscard]] Result<std::string> CheckOutputForDryRun(const std::string& dir,
                                                       MakeTempFile makeProbe = ::mkstemp);

// Every file below `dir` (as the upload lists them) can be opened for reading and is a
// regular file (or a link to one); returns the count and total size in bytes.
struct DirectoryContent {
  int64_t Files = 0;
  int64_t Bytes = 0;
};
[[nodiscard]] Result<DirectoryContent> CheckReadableDirectory(const std::string& dir);

}  // namespace orvalo
