// Threads for work that must start at once and may block for a long time (the HTTP
// service's requests: a health probe must never wait behind a submission that polls the
// platform for minutes).
//
// Every job starts at once on a thread of its own: a thread left idle by an earlier job
// when one is waiting, else a new one. Creating a thread per job costs more than the work
// of a small request, so finished threads wait up to `idleLimit` for the next job (at most
// `maxIdle` of them) and end after that. Jobs never wait for other jobs.
//
// Thread-safety: Run may be called from any thread. Destruction ends the idle threads and
// does not wait for running jobs: they finish on their threads, which then end (the threads
// share the pool's state, so they never touch freed memory).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/duration.h"

namespace orvalo {

class WorkerPool {
 public:
  explicit WorkerPool(Duration idleLimit = std::chrono::seconds(30), size_t maxIdle = 64);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `job` at once on an idle thread or on a new one. A job's exception is dropped.
  // Throws std::system_error when no thread can be started (the job does not run then).
  void Run(std::function<void()> job);

  // Threads alive (running a job or idle), and idle ones: for tests and metrics.
  size_t Threads() const;
  size_t Idle() const;

  struct State;  // shared with the threads; defined in the source file

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvalo
