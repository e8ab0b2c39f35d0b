// A gate for tests of concurrent requests: handlers block in Wait() until the test opens
// it, and the test can wait until a number of them are blocked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvalo::testing {

// A gate that blocked handlers wait on until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lk(mu_);
    waiting_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  bool WaitForWaiters(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace orvalo::testing
