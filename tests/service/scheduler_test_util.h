// What the scheduler tests share: sample requests and replies, the scheduler's options for a
// test, and a latch the task functions wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "service/inference/async_task_scheduler.h"

namespace orvalo::scheduler_test {

using namespace std::chrono_literals;
using BeforeSubmit = std::function<Status(const BindResultSet&)>;

inline InferenceSubmitTaskRequest SampleRequest() {
  InferenceSubmitTaskRequest r;
  r.Version = "v1";
  r.Description = "推理";
  r.Model.Path = "m/v1";
  r.CodeConfig_.GitUrl = "https://git.example/r.git";
  r.CodeConfig_.GitBranch = "main";
  r.Resource.ClusterID = "c-1";
  r.Command = "serve.py";
  return r;
}

inline InferenceSubmitTaskRequest SecretRequest() {
  InferenceSubmitTaskRequest r = SampleRequest();
  r.CodeConfig_.GitUrl = "https://bob:tok3n@git.example/r.git";
  r.CodeConfig_.GitPassword = "pw-1";
  return r;
}

inline InferenceSubmitTaskResponse SampleReply(const std::string& jobSetID) {
  InferenceSubmitTaskResponse r;
  r.Code = 200;
  r.Data.TaskInfo.UserID = 42;
  Job job;
  job.LocalJobID = "1";
  job.Type = "QTX_Inference";
  job.OnlyCreate = true;
  r.Data.TaskInfo.JobSetInfo_.Jobs.push_back(job);
  r.Data.ResultInfo = {"1", jobSetID};
  return r;
}

inline AsyncTaskScheduler::Options Opts(int workers = 2, bool start = true) {
  AsyncTaskScheduler::Options o;
  o.workers = workers;
  o.leaseSeconds = 60;
  o.pollInterval = 20ms;
  o.startWorkers = start;
  o.lowerPriority = false;
  return o;
}

// A latch the task functions wait on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  void Enter() {
    std::unique_lock lk(mu);
    entered++;
    cv.notify_all();
  }
  // Waits until opened or `ctx` ends; whether it was opened.
  bool Hold(const ContextPtr& ctx) {
    std::unique_lock lk(mu);
    while (!open) {
      if (ctx && ctx->Done()) return false;
      cv.wait_for(lk, 5ms);
    }
    return true;
  }
  bool WaitEntered(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

}  // namespace orvalo::scheduler_test
