// Ids drawn in several forked processes at once: none is drawn twice.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "service/preparation/unique_id.h"

namespace orvalo {
namespace {

bool WellFormed(const std::string& id) {
  return id.size() == 8 && id.find_first_not_of(kBase62Alphabet) == std::string::npos;
}

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Everything readable from `fd` until end of file.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(UniqueID, ForkedProcessesDrawingAtOnceNeverShareAnId) {
  // Children forked from one parent start with a copy of the parent's generator, which is
  // the case where a generator seeded or buffered in the process would hand out the same
  // ids twice. All start together (released by closing the "go" pipe) and draw while the
  // parent draws too; across all of them no id may repeat. (Genuine chance collisions
  // among 100,000 ids have a probability of about 2e-5.)
  constexpr int kChildren = 4;
  constexpr int kPerProcess = 20000;
  std::set<std::string> all;
  for (int i = 0; i < 100; ++i) all.insert(GenerateUniqueID());  // state the children inherit

  // Closing the write end of "go" releases the children; whatever happens below, they are
  // released and reaped before the test ends.
  struct Children {
    int go[2] = {-1, -1};
    std::vector<pid_t> pids;
    std::vector<int> outputs;
    void Release() {
      if (go[1] >= 0) ::close(go[1]);
      go[1] = -1;
    }
    ~Children() {
      Release();
      if (go[0] >= 0) ::close(go[0]);
      for (int fd : outputs) ::close(fd);
      for (pid_t pid : pids) {
        if (pid > 0) ::waitpid(pid, nullptr, 0);
      }
    }
  } kids;
  ASSERT_EQ(::pipe(kids.go), 0) << std::strerror(errno);
  for (int c = 0; c < kChildren; ++c) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0) << std::strerror(errno);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(kids.go[1]);
      ::close(out[0]);
      for (int fd : kids.outputs) ::close(fd);
      char b;
      while (::read(kids.go[0], &b, 1) < 0 && errno == EINTR) {
      }
      std::string ids;
      ids.reserve(size_t{kPerProcess} * 8);
      for (int i = 0; i < kPerProcess; ++i) ids += GenerateUniqueID();
      _exit(WriteAll(out[1], ids.data(), ids.size()) ? 0 : 1);
    }
    ::close(out[1]);
    if (pid < 0) ::close(out[0]);
    ASSERT_GT(pid, 0) << std::strerror(errno);
    kids.pids.push_back(pid);
    kids.outputs.push_back(out[0]);
  }
  kids.Release();

  std::vector<std::string> mine;
  for (int i = 0; i < kPerProcess; ++i) mine.push_back(GenerateUniqueID());
  all.insert(mine.begin(), mine.end());
  size_t expected = 100 + kPerProcess;
  for (size_t c = 0; c < kids.pids.size(); ++c) {
    std::string ids = ReadAll(kids.outputs[c]);
    int status = 0;
    ASSERT_EQ(::waitpid(kids.pids[c], &status, 0), kids.pids[c]);
    kids.pids[c] = -1;  // reaped
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << c;
    ASSERT_EQ(ids.size(), size_t{kPerProcess} * 8) << "child " << c;
    for (size_t i = 0; i < ids.size(); i += 8) {
      std::string id = ids.substr(i, 8);
      ASSERT_TRUE(WellFormed(id)) << id;
      all.insert(std::move(id));
    }
    expected += kPerProcess;
  }
  EXPECT_EQ(all.size(), expected) << "some id was drawn by more than one process";
}

}  // namespace
}  // namespace orvalo
