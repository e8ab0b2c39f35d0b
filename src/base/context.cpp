#include "base/context.h"

namespace orvalo {

ContextPtr Context::Background() {
  static ContextPtr bg = std::make_shared<Context>();
  return bg;
}

std::pair<ContextPtr, std::function<void()>> Context::WithCancel(const ContextPtr& parent) {
  auto child = std::make_shared<Context>();
  bool parent_done = false;
  if (parent) {
    std::lock_guard lock(parent->mu_);
    parent_done = parent->done_;
    if (!parent_done) parent->children_.push_back(child);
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
