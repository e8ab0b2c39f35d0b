#include "base/context.h"

namespace orvalo {

ContextPtr Context::Background() {
  // Never destroyed: detached threads (background readings, probes) may still ask for it
  // while the process runs its exit-time destructors.
  static const ContextPtr* const bg = new ContextPtr(std::make_shared<Context>());
  return *bg;
}

std::pair<ContextPtr, std::function<void()>> Context::WithCancel(const ContextPtr& parent) {
  auto child = std::make_shared<Context>();
  bool parent_done = false;
  // The background context is never cancelled, so it need not know its children. Every
  // request of the HTTP service derives one from it: recording them would keep each
  // child's memory (the weak reference holds the shared allocation) for the life of the
  // process.
  if (parent && parent != Background()) {
    std::lock_guard lock(parent->mu_);
    parent_done = parent->done_;
    if (!parent_done) {
      // Children that are gone are dropped whenever the list would grow, so a long-lived
      // parent with many short-lived children stays small.
      if (parent->children_.size() == parent->children_.capacity()) {
        std::erase_if(parent->children_,
                      [](const std::weak_ptr<Context>& w) { return w.expired(); });
      }
      parent->children_.push_back(child);
    }
  }
  if (parent_done) child->Cancel();
  std::weak_ptr<Context> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->Cancel();
          }};
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Error Context::Err() const {
  std::lock_guard lock(mu_);
  return done_ ? ContextCanceled() : Error();
}

bool Context::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return done_; });
}

void Context::Cancel() {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    children.swap(children_);
  }
  cv_.notify_all();
  for (auto& w : children) {
    if (auto c = w.lock()) c->Cancel();
  }
}

}  // namespace orvalo
