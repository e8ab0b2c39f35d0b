/*
 * Turns SIGINT and SIGTERM into a callback run on a dedicated thread instead of in a signal
 * handler. Start blocks both signals and launches the thread, where Watch collects them with
 * sigtimedwait. The first signal is recorded and calls cancel_; a second one, or a first while
 * exitAtOnce_ is set, ends the process through ExitNow.
 */
#include "cmd/interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/output.h"

namespace orvalo {
namespace {

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void ExitNow(int signo, const std::string& message,
                          const std::function<void(int)>& beforeExit) {
  std::string line = "interrupted (" + SignalName(signo) + ")";
  if (!message.empty()) line += ": " + message;
  WriteStderr(line + "\n");
  if (beforeExit) beforeExit(signo);
  std::fflush(stdout);
  // Skips destructors and atexit handlers, as other threads may still be running; hence the
  // explicit flush of stdout.
  _exit(InterruptExitStatus(signo));
}

}  // namespace

// SIGINT (2) gives 130 and SIGTERM (15) gives 143, as shells report them.
int InterruptExitStatus(int signo) { return 128 + signo; }

std::string SignalName(int signo) {
  if (signo == SIGINT) return "SIGINT";
  if (signo == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(signo);
}

InterruptWatch::InterruptWatch(std::function<void()> cancel) : cancel_(std::move(cancel)) {}

Result<std::unique_ptr<InterruptWatch>> InterruptWatch::Start(std::function<void()> cancel) {
  std::unique_ptr<InterruptWatch> w(new InterruptWatch(std::move(cancel)));
  sigset_t set = WatchedSignals();
  // Threads inherit this mask, so Start belongs before any other thread is created: one with the
  // signals unblocked could receive them and end the process by default action.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, &w->oldMask_); rc != 0) {
    return Fail("block signals: " + std::to_string(rc));
  }
  try {
    w->thread_ = std::thread([raw = w.get()] { raw->Watch(); });
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &w->oldMask_, nullptr);
    return Fail(std::string("start the signal thread: ") + e.what());
  }
  return w;
}

InterruptWatch::~InterruptWatch() {
  // Watch notices this within one 100 ms wait, or once a running cancel_ returns.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  // A signal that arrived after the thread stopped stays pending and takes its default
  // action once unblocked: the process ends with it, as without the watch.
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

void InterruptWatch::SetExitAtOnce(bool atOnce, std::string atOnceMessage,
                                   std::function<void(int)> beforeExit) {
  std::lock_guard lock(mu_);
  exitAtOnce_ = atOnce;
  atOnceMessage_ = std::move(atOnceMessage);
  beforeExit_ = std::move(beforeExit);
}

void InterruptWatch::Watch() {
  const sigset_t set = WatchedSignals();
  // Short waits, so the destructor's stop request is seen promptly.
  const timespec slice{0, 100'000'000};
  while (!stop_.load()) {
    int signo = sigtimedwait(&set, nullptr, &slice);
    if (signo < 0) continue;  // EAGAIN (time-out) or EINTR
    std::lock_guard lock(mu_);
    // A second signal ends the process without anything further.
    if (signal_.load() != 0) ExitNow(signo, atOnceMessage_, {});
    if (exitAtOnce_) ExitNow(signo, atOnceMessage_, beforeExit_);
    signal_.store(signo);
    WriteStderr("interrupted (" + SignalName(signo) +
                "), stopping; the log capture makes its last copy\n");
    // Runs with mu_ held on the watching thread, so a second signal is handled only after it
    // returns.
    if (cancel_) cancel_();
  }
}

}  // namespace orvalo
