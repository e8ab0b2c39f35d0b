#include "service/preparation/prepare_all.h"

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log_line.h"

namespace orvalo {
namespace {

// The outcome of one preparation: its id (0 on failure) and its error.
struct result {
  int64_t id = 0;
  std::optional<Error> err;
};

// Records the first error in time order and cancels the shared context at that moment;
// carries the first exception over to the waiting thread.
class TaskGroup {
 public:
  explicit TaskGroup(const ContextPtr& parent) {
    auto [ctx, cancel] = Context::WithCancel(parent ? parent : Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // The derived context ends with the group.
  ~TaskGroup() {
    Wait();
    cancel_();
  }

  const ContextPtr& ctx() const { return ctx_; }

  // Starts `task`, which fills `slot`; runs it here when no thread can be started.
  void Go(std::function<Result<int64_t>()> task, result& slot) {
    // The lines of the preparation carry the fields of the request or task it serves.
    auto body = [this, task = std::move(task), &slot, fields = CurrentLogFields()] {
      LogFieldsScope scope(fields);
      try {
        Result<int64_t> r = task();
        if (r) {
          slot.id = *r;
        } else {
          slot.err = r.error();
          Record(r.error());
        }
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!exception_) exception_ = std::current_exception();
        if (!first_error_) first_error_ = Error("preparation ended by an unexpected fault");
        cancel_();
      }
    };
    try {
      threads_.emplace_back(body);
    } catch (const std::system_error&) {
      body();
    }
  }

  void Wait() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  // After Wait: the first failure, if any; rethrows a carried exception.
  std::optional<Error> FirstError() {
    std::lock_guard<std::mutex> lock(mu_);
    if (exception_) std::rethrow_exception(exception_);
    return first_error_;
  }

 private:
  void Record(const Error& e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!first_error_) {
      first_error_ = e;
      cancel_();
    }
  }

  ContextPtr ctx_;
  std::function<void()> cancel_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::optional<Error> first_error_;
  std::exception_ptr exception_;
};

}  // namespace

Result<BindResultSet> RunPreparations(PreparationService& service, const ContextPtr& ctx,
                                      const AuthData& authData, const RunConfig& config,
                                      const std::string& clusterID) {
  result code;
  result dataset;
  result model;
  const bool with_model = !config.ModelName.Path.empty();
  std::optional<Error> first;
  {
    TaskGroup group(ctx);
    const ContextPtr& gctx = group.ctx();
    group.Go([&] { return service.PrepareCode(gctx, authData, config, clusterID); }, code);
    group.Go([&] { return service.PrepareDataset(gctx, authData, config.Dataset, clusterID); },
             dataset);
    if (with_model) {
      group.Go([&] { return service.PrepareModel(gctx, authData, config.ModelName, clusterID); },
               model);
    }
    group.Wait();
    first = group.FirstError();
  }
  if (first) return Fail(*first);

  BindResultSet set;
  set.BindCodeID = code.id;
  set.BindDatasetID = dataset.id;
  set.BindModelID = with_model ? model.id : 0;
  set.BindSubModelID = 0;
  return set;
}

}  // namespace orvalo
