// The paging cursor of the task list, and the list's query text. A cursor that decodes is
// the one encoding of its position (it encodes back to itself); the query, whatever its
// text, is answered with the envelope's code 200 or 400 as JSON, through a lister that
// takes the cursor as the database lister does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "handler/task_list.h"
#include "models/record.h"
#include "storage/async_task_list.h"

namespace orvalo {
namespace {

// Refuses a cursor as the database lister does; otherwise one task at the cursor's
// position, and the same cursor again as the next page's.
class CursorLister : public AsyncTaskLister {
 public:
  Result<AsyncTaskPage> List(const ContextPtr&, const AsyncTaskListQuery& q) override {
    AsyncTaskPage page;
    if (q.cursor.empty()) return page;
    auto c = DecodeTaskCursor(q.cursor);
    if (!c) return Fail(Error::WithPayload("invalid cursor", InvalidListQuery{}));
    AsyncTaskSummary t;
    t.taskID = c->second;
    t.status = q.status.value_or("PENDING");
    page.tasks.push_back(std::move(t));
    page.nextCursor = EncodeTaskCursor(c->first, c->second);
    return page;
  }
};

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace
}  // namespace orvalo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvalo;
  static CursorLister lister;
  static const ContextPtr ctx = Context::Background();
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto c = DecodeTaskCursor(text)) {
    if (EncodeTaskCursor(c->first, c->second) != text) Broken("a cursor does not encode back");
    if (c->second.empty()) Broken("a cursor without a task id was taken");
  }

  HTTPReply reply = ListAsyncTasks(&lister, ctx, text);
  const Json body = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (reply.status != 200 || body.is_discarded() || !reply.envelopeCode ||
      (*reply.envelopeCode != 200 && *reply.envelopeCode != 400)) {
    Broken("the task list's reply is not the envelope with code 200 or 400");
  }
  return 0;
}
