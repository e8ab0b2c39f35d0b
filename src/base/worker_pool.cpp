#include "base/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orvalo {

struct WorkerPool::State {
  Duration idleLimit;
  size_t maxIdle;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // jobs handed to idle threads, not yet taken
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
};

namespace {

void RunJob(std::function<void()>& job) {
  try {
    job();
  } catch (...) {
    // The caller's job reports its own faults; a thread must not end the process.
  }
  job = nullptr;  // its captures are released before the thread waits for more
}

// The life of one thread: its first job, then jobs handed over while it waits idle.
void Work(const std::shared_ptr<WorkerPool::State>& s, std::function<void()> job) {
  for (;;) {
    RunJob(job);
    std::unique_lock lk(s->mu);
    bool handed = false;
    if (!s->stopping && s->idle < s->maxIdle) {
      s->idle++;
      handed = s->cv.wait_for(lk, s->idleLimit, [&] { return !s->queue.empty() || s->stopping; });
      s->idle--;
    }
    if (!handed || s->queue.empty()) {
      s->threads--;  // under the lock: the count is right for whoever looks next
      return;
    }
    job = std::move(s->queue.front());
    s->queue.pop_front();
  }
}

}  // namespace

WorkerPool::WorkerPool(Duration idleLimit, size_t maxIdle) : state_(std::make_shared<State>()) {
  state_->idleLimit = idleLimit;
  state_->maxIdle = maxIdle;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lk(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
}

void WorkerPool::Run(std::function<void()> job) {
  {
    std::lock_guard lk(state_->mu);
    // Every queued job has an idle thread of its own that has not woken yet; hand this one
    // over only when one more idle thread is left.
    if (state_->idle > state_->queue.size()) {
      state_->queue.push_back(std::move(job));
      state_->cv.notify_one();
      return;
    }
    state_->threads++;
  }
  try {
    std::thread(Work, state_, std::move(job)).detach();
  } catch (...) {
    std::lock_guard lk(state_->mu);
    state_->threads--;
    throw;
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(state_->mu);
  return state_->threads;
}

size_t WorkerPool::Idle() const {
  std::lock_guard lk(state_->mu);
  return state_->idle;
}

}  // namespace orvalo
