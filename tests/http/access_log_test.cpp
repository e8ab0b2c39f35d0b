// The writer of the access lines when standard output cannot keep up: its queue stays
// bounded, the lines beyond it are dropped and counted, and one line tells how many once the
// output drains.
#include "http/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace orvalo::serving {
namespace {

// Standard output sent to a pipe that nobody reads until Drain() starts a reader; the text
// read once the object ends.
class StdoutToStalledPipe {
 public:
  StdoutToStalledPipe() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~StdoutToStalledPipe() { Restore(); }

  void Drain() {
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(read_, buf, sizeof buf)) > 0;) text_.append(buf, n);
    });
  }
  // Standard output back; everything read from the pipe.
  const std::string& Restore() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
      if (reader_.joinable()) reader_.join();
      ::close(read_);
    }
    return text_;
  }

 private:
  int saved_ = -1;
  int read_ = -1;
  std::thread reader_;
  std::string text_;
};

TEST(AccessLogTest, LinesBeyondTheQueueAreDroppedCountedAndToldOfOnceTheOutputDrains) {
  // Nothing is checked while standard output is the stalled pipe: a failure printed there
  // would block the test.
  StdoutToStalledPipe out;
  const std::string line(1000, 'a');
  size_t queued = 0;
  uint64_t dropped = 0;
  {
    AccessLog log;
    // The writer blocks on the full pipe: the queue fills up, then lines are dropped.
    size_t appended = 0;
    while (log.Dropped() < 100 && appended < 100000) {
      if (log.Append(line)) queued++;
      appended++;
    }
    dropped = log.Dropped();
    out.Drain();
    log.Flush();
  }
  const std::string& text = out.Restore();
  EXPECT_EQ(dropped, 100u);
  // What waited for the writer stayed within the queue's bound.
  EXPECT_LE(queued * (line.size() + 1), 2 * AccessLog::kMaxQueuedBytes);
  EXPECT_NE(text.find("access log: 100 lines dropped, standard output too slow\n"),
            std::string::npos);
  size_t lines = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    lines++;
  }
  EXPECT_EQ(lines, queued);
}

}  // namespace
}  // namespace orvalo::serving
