// Request bodies of every HTTP route, fed to the real handlers over services that succeed
// at once (not the handler tests' fakes: those record every call, which grows without end
// over millions of inputs). The first byte picks the route, the rest is the body. Finds crashes, hangs and
// sanitizer reports in the lenient record decoding, the required-member checks and the
// reply encoding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "handler/handler.h"

namespace orvalo {
namespace {

class OkAuth : public AuthService {
 public:
  Result<std::string> GetClusterID(const ContextPtr&, const std::string& name) override {
    return "cluster-" + name;
  }
  Result<AuthData> GetToken(const ContextPtr&) override {
    AuthData a;
    a.Token = "token";
    return a;
  }
  void InvalidateToken() override {}
};

class OkPreparation : public PreparationService {
 public:
  Result<BindResultSet> PrepareAll(const ContextPtr&, const AuthData&, const RunConfig&,
                                   const std::string&) override {
    return BindResultSet{};
  }
  Result<int64_t> PrepareCode(const ContextPtr&, const AuthData&, const RunConfig&,
                              const std::string&) override {
    return 1;
  }
  Result<int64_t> PrepareDataset(const ContextPtr&, const AuthData&, const DataResourceConfig&,
                                 const std::string&) override {
    return 2;
  }
  Result<int64_t> PrepareModel(const ContextPtr&, const AuthData&, const DataResourceConfig&,
                               const std::string&) override {
    return 3;
  }
};

class OkInference : public InferenceService {
 public:
  Result<InferenceAsyncTaskStatusResponse> GetInferenceTaskAsync(const ContextPtr&,
                                                                 const std::string& id) override {
    InferenceAsyncTaskStatusResponse r;
    r.Data.TaskID = id;
    return r;
  }
  Result<InferenceTaskStatusResponse> GetTaskStatus(const ContextPtr&, const AuthData&,
                                                    const std::string&,
                                                    const std::string&) override {
    return InferenceTaskStatusResponse{};
  }
  Result<StopInferenceTaskResponse> StopTask(const ContextPtr&, const AuthData&,
                                             const std::string&, const std::string&) override {
    return StopInferenceTaskResponse{};
  }
  Result<InferenceSubmitTaskResponse> SubmitInferenceTask(const ContextPtr&, const AuthData&,
                                                          InferenceSubmitTaskRequest&,
                                                          const std::string&) override {
    return InferenceSubmitTaskResponse{};
  }
  Result<std::string> SubmitInferenceTaskAsync(const ContextPtr&, const AuthData&,
                                               const InferenceSubmitTaskRequest&,
                                               const std::string&) override {
    return std::string("task");
  }
  Result<AsyncSubmission> SubmitInferenceTaskAsyncKeyed(const ContextPtr&, const AuthData&,
                                                        const InferenceSubmitTaskRequest&,
                                                        const std::string&,
                                                        const SubmissionKey&) override {
    return AsyncSubmission{"task", false};
  }
  Result<InferenceAsyncTaskStatusResponse> CancelInferenceTaskAsync(
      const ContextPtr&, const std::string& id) override {
    InferenceAsyncTaskStatusResponse r;
    r.Data.TaskID = id;
    return r;
  }
};

}  // namespace
}  // namespace orvalo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvalo;
  static const std::shared_ptr<Handler> handler = NewHandler(
      std::make_shared<OkAuth>(), std::make_shared<OkPreparation>(), std::make_shared<OkInference>());
  static const ContextPtr ctx = Context::Background();
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: (void)handler->UploadModel(ctx, body); break;
    case 1: (void)handler->UploadCode(ctx, body); break;
    case 2: (void)handler->SubmitInferenceTask(ctx, body); break;
    case 3: (void)handler->QueryStatus(ctx, body); break;
    case 4: (void)handler->StopInferenceTask(ctx, body); break;
    case 5: (void)handler->SubmitInferenceTaskAsync(ctx, body); break;
    case 6: (void)handler->GetInferenceTaskAsync(ctx, body); break;
  }
  return 0;
}
