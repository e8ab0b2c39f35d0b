// Guards that set one process-wide setting for the life of a scope and put the previous
// value back: the temporary directory, the proxies and the clone time-out, which the
// commands set from their environment at start.
#pragma once

#include <string>

#include "base/duration.h"
#include "base/fs_util.h"
#include "client/http_util.h"
#include "service/preparation/git_clone.h"

namespace orvalo::testing {

class ScopedTempRoot {
 public:
  explicit ScopedTempRoot(std::string dir) : old_(fsutil::TempRoot()) {
    fsutil::SetTempRoot(std::move(dir));
  }
  ~ScopedTempRoot() { fsutil::SetTempRoot(old_); }
  ScopedTempRoot(const ScopedTempRoot&) = delete;
  ScopedTempRoot& operator=(const ScopedTempRoot&) = delete;

 private:
  std::string old_;
};

class ScopedProxies {
 public:
  explicit ScopedProxies(http::ProxySettings settings) : old_(http::CurrentProxySettings()) {
    http::SetProxySettings(std::move(settings));
  }
  ~ScopedProxies() { http::SetProxySettings(old_); }
  ScopedProxies(const ScopedProxies&) = delete;
  ScopedProxies& operator=(const ScopedProxies&) = delete;

 private:
  http::ProxySettings old_;
};

class ScopedGitTimeout {
 public:
  explicit ScopedGitTimeout(Duration timeout) : old_(GitTimeout()) { SetGitTimeout(timeout); }
  ~ScopedGitTimeout() { SetGitTimeout(old_); }
  ScopedGitTimeout(const ScopedGitTimeout&) = delete;
  ScopedGitTimeout& operator=(const ScopedGitTimeout&) = delete;

 private:
  Duration old_;
};

}  // namespace orvalo::testing
