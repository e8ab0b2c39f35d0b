// Fakes of the services behind the HTTP handlers. Each operation runs the function set by
// the test (or a default success) and records its call. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/interfaces.h"

namespace orvalo::fakes {

// Builds one fixed token, so log entries that carry it can be compared as whole strings: passed to
// FakeInference::GetTaskStatus with "a" and "b", it yields "GetTaskStatus:tok-123:a:b".
inline AuthData TestToken() {
  AuthData a;
  a.Token = "tok-123";
  a.WuqUserInfo.Data.UserID = 42;
  return a;
}

// The calls a fake received, in order; Record and Calls may be used from any thread.
class CallLog {
 public:
  // Returns a copy made under the lock, so a test can walk the list while other threads are still
  // recording.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 protected:
  // The fakes call this before running the function the test set, so a call is in the log even
  // when that function returns a failure or throws.
  void Record(std::string c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }

 private:
  // Guards calls_ alone. The std::function members of the fakes are read without it, so a test
  // sets them before other threads start calling.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeAuth : public AuthService, public CallLog {
 public:
  std::function<Result<AuthData>()> token = [] { return Result<AuthData>(TestToken()); };
  // The default derives the ID from the name, so a test can follow it through later calls: "gpu"
  // becomes "cluster-of-gpu".
  std::function<Result<std::string>(const std::string&)> cluster = [](const std::string& name) {
    return Result<std::string>("cluster-of-" + name);
  };

  Result<std::string> GetClusterID(const ContextPtr&, const std::string& name) override {
    Record("GetClusterID:" + name);
    return cluster(name);
  }
  Result<AuthData> GetToken(const ContextPtr&) override {
    Record("GetToken");
    return token();
  }
  void InvalidateToken() override { Record("InvalidateToken"); }
};

class FakePreparation : public PreparationService, public CallLog {
 public:
  // The code and model defaults return different IDs, 501 and 601, so an assertion notices when
  // the two are swapped.
  std::function<Result<int64_t>(const RunConfig&, const std::string&)> code =
      [](const RunConfig&, const std::string&) { return Result<int64_t>(501); };
  std::function<Result<int64_t>(const DataResourceConfig&, const std::string&)> model =
      [](const DataResourceConfig&, const std::string&) { return Result<int64_t>(601); };

  // Fails without recording, so an unexpected call shows up through the returned error and not in
  // Calls(). PrepareDataset does the same.
  Result<BindResultSet> PrepareAll(const ContextPtr&, const AuthData&, const RunConfig&,
                                   const std::string&) override {
    return Fail("not used");
  }
  Result<int64_t> PrepareCode(const ContextPtr&, const AuthData&, const RunConfig& cfg,
                              const std::string& clusterID) override {
    Record("PrepareCode:" + clusterID);
    return code(cfg, clusterID);
  }
  Result<int64_t> PrepareDataset(const ContextPtr&, const AuthData&, const DataResourceConfig&,
                                 const std::string&) override {
    return Fail("not used");
  }
  Result<int64_t> PrepareModel(const ContextPtr&, const AuthData&, const DataResourceConfig& m,
                               const std::string& clusterID) override {
    // The entry joins mount path and cluster with "@": path "/m" on cluster "c1" is logged as
    // "PrepareModel:/m@c1".
    Record("PrepareModel:" + m.MountPath + "@" + clusterID);
    return model(m, clusterID);
  }
};

class FakeInference : public InferenceService, public CallLog {
 public:
  // The functions of this fake start out empty, and calling an empty std::function throws
  // std::bad_function_call. A test therefore sets each one that the code under test will reach.
  std::function<Result<InferenceAsyncTaskStatusResponse>(const std::string&)> getAsync;
  std::function<Result<InferenceTaskStatusResponse>(const std::string&, const std::string&)> status;
  std::function<Result<StopInferenceTaskResponse>(const std::string&, const std::string&)> stop;
  // The request is passed on by non-const reference, so the test's function can change it and the
  // caller sees the change.
  std::function<Result<InferenceSubmitTaskResponse>(const ContextPtr&, InferenceSubmitTaskRequest&,
                                                    const std::string&)>
      submit;
  std::function<Result<std::string>(const InferenceSubmitTaskRequest&, const std::string&)>
      submitAsync;

  Result<InferenceAsyncTaskStatusResponse> GetInferenceTaskAsync(const ContextPtr&,
                                                                 const std::string& id) override {
    Record("GetInferenceTaskAsync:" + id);
    return getAsync(id);
  }
  Result<InferenceTaskStatusResponse> GetTaskStatus(const ContextPtr&, const AuthData& a,
                                                    const std::string& l,
                                                    const std::string& j) override {
    Record("GetTaskStatus:" + a.Token + ":" + l + ":" + j);
    return status(l, j);
  }
  Result<StopInferenceTaskResponse> StopTask(const ContextPtr&, const AuthData& a,
                                             const std::string& l, const std::string& j) override {
    Record("StopTask:" + a.Token + ":" + l + ":" + j);
    return stop(l, j);
  }
  Result<InferenceSubmitTaskResponse> SubmitInferenceTask(const ContextPtr& ctx, const AuthData& a,
                                                          InferenceSubmitTaskRequest& r,
                                                          const std::string& c) override {
    // Only token and cluster go into the log. A test that checks the request itself does so inside
    // `submit`, which receives it.
    Record("SubmitInferenceTask:" + a.Token + ":" + c);
    return submit(ctx, r, c);
  }
  Result<std::string> SubmitInferenceTaskAsync(const ContextPtr&, const AuthData& a,
                                               const InferenceSubmitTaskRequest& r,
                                               const std::string& c) override {
    Record("SubmitInferenceTaskAsync:" + a.Token + ":" + c);
    return submitAsync(r, c);
  }
  // Receives the submission key but not the cluster, while the log entry holds the cluster but not
  // the key; a test that checks both looks in both places.
  std::function<Result<AsyncSubmission>(const InferenceSubmitTaskRequest&, const SubmissionKey&)>
      submitKeyed;
  std::function<Result<InferenceAsyncTaskStatusResponse>(const std::string&)> cancelAsync;
  Result<AsyncSubmission> SubmitInferenceTaskAsyncKeyed(const ContextPtr&, const AuthData& a,
                                                        const InferenceSubmitTaskRequest& r,
                                                        const std::string& c,
                                                        const SubmissionKey& key) override {
    Record("SubmitInferenceTaskAsyncKeyed:" + a.Token + ":" + c);
    return submitKeyed(r, key);
  }
  Result<InferenceAsyncTaskStatusResponse> CancelInferenceTaskAsync(
      const ContextPtr&, const std::string& id) override {
    Record("CancelInferenceTaskAsync:" + id);
    return cancelAsync(id);
  }
};

}  // namespace orvalo::fakes
