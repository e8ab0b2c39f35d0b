/*
 * Runs the log capture against a local HTTP server, a fake clock and a scratch directory, and
 * checks the file, the console and the returned Status. The service tests call RecordLogToFile on
 * the test's own thread or on a second one, and either signal completion or let a failure end it;
 * the server's replies decide how a fetch turns out. The WriteLogFileAtomically tests leave the
 * service out and exercise the write alone, on real files or with one step made to fail. Console
 * output is captured from before the run and taken once it has ended.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/completion.h"
#include "base/fs_util.h"
#include "service/trainlog/log_service.h"
#include "testing/file_text.h"
#include "testing/local_http_server.h"
#include "testing/output_capture.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::LocalHttpServer;
using testing::ScratchDir;
using namespace std::chrono_literals;

// The token comes back in the requests as the header "Authorization: Bearer tok".
AuthData Login() {
  AuthData a;
  a.Token = "tok";
  return a;
}

// The reply envelope: code tells success ("OK") from failure, and data carries the whole log text,
// not an increment.
std::string LogReply(const std::string& code, const std::string& data) {
  return Json{{"code", code}, {"message", ""}, {"data", data}}.dump();
}

// Runs RecordLogToFile on a thread; the test gives the signal.
struct Capture {
  Capture(LogService& svc, CompletionSignal& done, const std::string& jobSetID) {
    // The id is captured by value because the parameter may refer to a temporary built from a
    // literal, gone before the thread reads it. The service and the signal are held by reference
    // and must outlive the thread. Starting it in the constructor body means that result, declared
    // after thread, already exists when the lambda assigns it.
    thread = std::thread([&, jobSetID] {
      result = svc.RecordLogToFile(Context::Background(), Login(), jobSetID, done);
    });
  }
  // Destroying a joinable std::thread terminates the program. The join also makes the end of the
  // enclosing scope the point after which the file is final.
  ~Capture() {
    if (thread.joinable()) thread.join();
  }
  std::thread thread;
  // Written by the thread without a lock, so read it only after the join.
  Status result;
};

TEST(LogServiceTest, CopiesTheLogEveryPeriodUntilSignalled) {
  std::atomic<int> n{0};
  LocalHttpServer server([&](const HttpRequest&) {
    // Numbered replies let the final file tell which fetch it came from.
    int i = ++n;
    return HttpResponse::Json(LogReply("OK", "line " + std::to_string(i) + "\n"));
  });
  ScratchDir dir;
  FakeClock clock;
  CompletionSignal done(clock);
  auto svc = NewLogService(server.url(), NewFixedSession(Login()), clock, dir.Join("remote-logs"));
  testing::OutputCapture capturedErr(testing::OutputCapture::kStderr);
  {
    Capture cap(*svc, done, "js-1");
    ASSERT_TRUE(testing::PollUntil([&] { return n.load() >= 3; }));
    done.Complete();
    // Joined by hand because result is read inside this scope; the destructor then finds the
    // thread no longer joinable.
    cap.thread.join();
    EXPECT_TRUE(cap.result.has_value()) << cap.result.error().text();
  }
  std::string err = capturedErr.Take();
  EXPECT_NE(err.find("任务完成，服务停止"), std::string::npos) << err;

  const std::string content = testing::ReadFileText(dir.Join("remote-logs/js-1.log"));
  EXPECT_EQ(content, "line " + std::to_string(n.load()) + "\n");  // replaced, not appended
  EXPECT_FALSE(std::filesystem::exists(dir.Join("remote-logs/js-1.log.tmp")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("remote-logs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // Every wait between cycles is one period (fetches take no fake time).
  for (Duration d : clock.Sleeps()) EXPECT_EQ(d, Duration(10s));
  auto req = server.requests().at(0);
  // The job set id goes into the query string. localJobID=1 is sent although the test passes no
  // such value.
  EXPECT_EQ(req.target, "/wuq/v2/jobs/logs?jobSetID=js-1&localJobID=1");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok");
}

TEST(LogServiceTest, SignalMakesOneLastCopyEvenBeforeTheFirstTick) {
  // A task that ends before the first period still leaves the whole log behind.
  LocalHttpServer server(
      [](const HttpRequest&) { return HttpResponse::Json(LogReply("OK", "final log")); });
  ScratchDir dir;
  FakeClock clock;
  CompletionSignal done(clock);
  auto svc = NewLogService(server.url(), NewFixedSession(Login()), clock, dir.Join("logs"));
  // Complete hands the signal over to the capture, which starts later on this thread, so it needs
  // a thread of its own. Polling Given makes sure that the signal is already up when the capture
  // begins; without it the capture might start its ordinary wait first.
  std::thread signaller([&] { done.Complete(); });
  ASSERT_TRUE(testing::PollUntil([&] { return done.Given(); }));
  Status st = svc->RecordLogToFile(Context::Background(), Login(), "js", done);
  signaller.join();
  EXPECT_TRUE(st.has_value());
  // One request in total: the last copy stands alone and is not preceded by a periodic fetch.
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(testing::ReadFileText(dir.Join("logs/js.log")), "final log");
}

TEST(LogServiceTest, FailedLastCopyIsReported) {
  LocalHttpServer server(
      [](const HttpRequest&) { return HttpResponse::Json(LogReply("Failed", "")); });
  ScratchDir dir;
  FakeClock clock;
  CompletionSignal done(clock);
  auto svc = NewLogService(server.url(), NewFixedSession(Login()), clock, dir.Join("logs"));
  std::thread signaller([&] { done.Complete(); });
  ASSERT_TRUE(testing::PollUntil([&] { return done.Given(); }));
  testing::OutputCapture capturedErr(testing::OutputCapture::kStderr);
  Status st = svc->RecordLogToFile(Context::Background(), Login(), "js", done);
  std::string err = capturedErr.Take();
  signaller.join();
  ASSERT_FALSE(st.has_value());
  // The code from the reply is appended to the message, and the failure of the last copy becomes
  // the result of the whole capture.
  EXPECT_EQ(st.error().text(), "get task logs failed: Failed");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("logs/js.log")));
  // The copy is not complete, so the capture does not say it finished.
  EXPECT_EQ(err.find("任务完成，服务停止"), std::string::npos) << err;
}

TEST(LogServiceTest, StalledLastCopyIsCutShortByItsOwnTimeOut) {
  // The platform holds the last log request for 30 s; the last copy gives up after its own
  // short time-out instead of the capture's 300 s one, and the earlier copy stays. Without
  // the bound the request would be answered and the capture would succeed.
  LocalHttpServer server([](const HttpRequest&) {
    HttpResponse r = HttpResponse::Json(LogReply("OK", "late log"));
    r.delay = std::chrono::seconds(30);
    return r;
  });
  ScratchDir dir;
  dir.Write("logs/js.log", "earlier copy");
  FakeClock clock;
  CompletionSignal done(clock);
  // The final argument bounds the last copy. At 200 ms against a reply held for 30 s, the time-out
  // comes first by a wide margin.
  auto svc = NewLogServiceWithFiles(server.url(), NewFixedSession(Login()), clock, dir.Join("logs"),
                                    PosixLogFiles(), nullptr, std::chrono::milliseconds(200));
  std::thread signaller([&] { done.Complete(); });
  ASSERT_TRUE(testing::PollUntil([&] { return done.Given(); }));
  // Two captures, because the failure line goes to stdout and the finishing line to stderr.
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  testing::OutputCapture capturedErr(testing::OutputCapture::kStderr);
  Status st = svc->RecordLogToFile(Context::Background(), Login(), "js", done);
  std::string err = capturedErr.Take();
  std::string out = capturedOut.Take();
  signaller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_NE(out.find("Get task logs failed:  "), std::string::npos) << out;
  EXPECT_EQ(err.find("任务完成，服务停止"), std::string::npos) << err;
  const std::string content = testing::ReadFileText(dir.Join("logs/js.log"));
  // The fetch fails before there is anything to write, so neither the old file nor a temporary one
  // is touched.
  EXPECT_EQ(content, "earlier copy");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("logs/js.log.tmp")));
}

TEST(LogServiceTest, LastCopyTimeOutIsAFewSeconds) {
  // The run waits for the last copy; a stalled platform holds it up this long at most.
  EXPECT_GT(kLastCopyTimeout, Duration(0));
  EXPECT_LE(kLastCopyTimeout, Duration(std::chrono::seconds(10)));
}

TEST(LogServiceTest, FirstFailedCycleEndsTheCapture) {
  struct Case {
    HttpResponse reply;
    std::string wantError;  // prefix
    std::string wantLine;   // prefix of the console line
  };
  // Three ways for a cycle to fail: a code other than OK, an HTTP error status, and a body whose
  // data is a number where text is expected. The first two share a console prefix; the decoding
  // failure has its own.
  std::vector<Case> cases = {
      {HttpResponse::Json(LogReply("FAIL", "")), "get task logs failed: FAIL",
       "Get task logs failed:  get task logs failed: FAIL"},
      {HttpResponse::Json("oops", 500, "Internal Server Error"), "500 Internal Server Error",
       "Get task logs failed:  500 Internal Server Error"},
      {HttpResponse::Json(R"({"code":"OK","data":42})"), "json: cannot unmarshal number",
       "Get task logs response unmarshal failed:  json: cannot unmarshal number"},
  };
  for (const auto& c : cases) {
    LocalHttpServer server([&](const HttpRequest&) { return c.reply; });
    ScratchDir dir;
    FakeClock clock;
    CompletionSignal done(clock);
    auto svc = NewLogService(server.url(), NewFixedSession(Login()), clock, dir.path());
    testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
    // The signal has not been given at this point, so the call returning at all shows that the
    // failure ended the loop.
    Status st = svc->RecordLogToFile(Context::Background(), Login(), "js", done);
    std::string out = capturedOut.Take();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().text().starts_with(c.wantError)) << st.error().text();
    // The leading newline requires the message to start a line of its own.
    EXPECT_NE(out.find("\n" + c.wantLine), std::string::npos) << out;
    // A failed fetch is not retried.
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.Join("js.log")));
    done.Complete();  // the ended task does not hold the runner up
  }
}

TEST(LogServiceTest, WriteFailureEndsTheCaptureWithItsMessage) {
  LocalHttpServer server(
      [](const HttpRequest&) { return HttpResponse::Json(LogReply("OK", "x")); });
  ScratchDir dir;
  // A regular file stands where a parent directory is needed, so making "blocker/logs" fails
  // whatever rights the user has.
  dir.Write("blocker", "a file where the directory should be");
  FakeClock clock;
  CompletionSignal done(clock);
  auto svc = NewLogService(server.url(), NewFixedSession(Login()), clock, dir.Join("blocker/logs"));
  Status st = svc->RecordLogToFile(Context::Background(), Login(), "js", done);
  ASSERT_FALSE(st.has_value());
  // The path named is the parent that stopped the work, "blocker", not the full "blocker/logs".
  // The prefixes nest from the outside in: log write, directory creation, system error.
  EXPECT_EQ(st.error().text(), "写入日志文件失败: 创建日志目录失败: mkdir " + dir.Join("blocker") +
                                   ": not a directory");
}

TEST(LogServiceTest, EmptyLogGivesAnEmptyFile) {
  std::atomic<int> n{0};
  LocalHttpServer server([&](const HttpRequest&) {
    ++n;
    return HttpResponse::Json(LogReply("OK", ""));
  });
  ScratchDir dir;
  // Existing text shows that an empty log replaces the file and is not treated as nothing to copy.
  dir.Write("js.log", "older content");
  FakeClock clock;
  CompletionSignal done(clock);
  auto svc = NewLogService(server.url(), NewFixedSession(Login()), clock, dir.path());
  {
    Capture cap(*svc, done, "js");
    ASSERT_TRUE(testing::PollUntil([&] { return n.load() >= 1; }));
    done.Complete();
  }
  // Checked apart from the content because ReadFileText gives empty text for a missing file too.
  ASSERT_TRUE(std::filesystem::is_regular_file(dir.Join("js.log")));
  EXPECT_EQ(testing::ReadFileText(dir.Join("js.log")), "");
}

TEST(LogServiceTest, ASlowCycleKeepsThePhaseOfTheTicks) {
  // Declared before the server, whose handler advances it, so that it is destroyed after the
  // server.
  FakeClock clock;
  std::atomic<int> n{0};
  LocalHttpServer server([&](const HttpRequest&) {
    if (++n == 1) clock.Advance(25s);  // the first fetch takes 25 s
    return HttpResponse::Json(LogReply("OK", "x"));
  });
  ScratchDir dir;
  CompletionSignal done(clock);
  auto svc = NewLogService(server.url(), NewFixedSession(Login()), clock, dir.path());
  {
    Capture cap(*svc, done, "js");
    ASSERT_TRUE(testing::PollUntil([&] { return n.load() >= 3; }));
    done.Complete();
  }
  // Ticks at 10, 20 (waiting when the slow cycle ends at 25), 30, 40 ...
  auto sleeps = clock.Sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  // The first fetch comes after a full period, not at the start. The zero wait that follows is a
  // tick already overdue, taken at once. The 5 s wait leads back to a multiple of 10; a timer
  // restarted after every cycle would wait 10 s again.
  EXPECT_EQ(sleeps[0], Duration(10s));
  EXPECT_EQ(sleeps[1], Duration(0s));
  EXPECT_EQ(sleeps[2], Duration(5s));
}

// ---- the atomic write ----

// Real files, with one chosen step made to fail.
class FailingFiles : public LogFiles {
 public:
  enum Step { kNone, kWrite, kSync, kClose };
  explicit FailingFiles(Step step) : step_(step), real_(PosixLogFiles()) {}
  Status MkdirAll(const std::string& d, unsigned m) override { return real_->MkdirAll(d, m); }
  Result<int> Create(const std::string& p, unsigned m) override { return real_->Create(p, m); }
  Status Write(int fd, const std::string& p, std::string_view data) override {
    // Recorded before the failure check, so a refused write counts as well.
    writes.push_back(data.size());
    if (step_ == kWrite) return Fail("write " + p + ": no space left on device");
    return real_->Write(fd, p, data);
  }
  Status Sync(int fd, const std::string& p) override {
    if (step_ == kSync) return Fail("sync " + p + ": input/output error");
    return real_->Sync(fd, p);
  }
  Status Close(int fd, const std::string& p) override {
    // The real descriptor is closed even when a failure is to be reported; otherwise the simulated
    // error would leak it.
    Status st = real_->Close(fd, p);
    if (step_ == kClose) return Fail("close " + p + ": input/output error");
    return st;
  }
  Status Rename(const std::string& f, const std::string& t) override { return real_->Rename(f, t); }
  void Remove(const std::string& p) override { real_->Remove(p); }
  // Sizes of the Write calls in order, which show how the text was split by the buffer.
  std::vector<size_t> writes;

 private:
  Step step_;
  std::shared_ptr<LogFiles> real_;
};

TEST(WriteLogFileAtomicallyTest, FailuresLeaveTheOldCopyAndNoTemporaryFile) {
  ScratchDir dir;
  std::string dest = dir.Join("js.log");
  std::string tmp = dest + ".tmp";
  struct Case {
    FailingFiles::Step step;
    std::string content;
    std::string want;
  };
  // The same failing write shows up under two messages. 10000 bytes exceed the 4 KB buffer and
  // fail while writing; "short" fits in it, so its first real write, and the error, come at the
  // flush.
  std::vector<Case> cases = {
      {FailingFiles::kWrite, std::string(10000, 'w'),
       "写入临时文件失败: write " + tmp + ": no space left on device"},
      {FailingFiles::kWrite, "short", "刷新缓冲区失败: write " + tmp + ": no space left on device"},
      {FailingFiles::kSync, "short", "同步到磁盘失败: sync " + tmp + ": input/output error"},
      {FailingFiles::kClose, "short", "关闭临时文件失败: close " + tmp + ": input/output error"},
  };
  for (const auto& c : cases) {
    // Put back for every case, so that a surviving "previous" is evidence about this case alone.
    dir.Write("js.log", "previous");
    FailingFiles files(c.step);
    Status st = WriteLogFileAtomically(files, dir.path(), "js", c.content);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
    const std::string content = testing::ReadFileText(dest);
    EXPECT_EQ(content, "previous");
    EXPECT_FALSE(std::filesystem::exists(tmp));
  }
}

TEST(WriteLogFileAtomicallyTest, WritesGoThroughAFourKilobyteBuffer) {
  ScratchDir dir;
  FailingFiles files(FailingFiles::kNone);
  std::string content(5000, 'a');
  ASSERT_TRUE(WriteLogFileAtomically(files, dir.path(), "js", content).has_value());
  // One entry of 5000, not 4096 followed by 904.
  EXPECT_EQ(files.writes, std::vector<size_t>{5000});  // larger than the buffer: written directly
  FailingFiles small(FailingFiles::kNone);
  ASSERT_TRUE(WriteLogFileAtomically(small, dir.path(), "js", "abc").has_value());
  EXPECT_EQ(small.writes, std::vector<size_t>{3});
  const std::string got = testing::ReadFileText(dir.Join("js.log"));
  EXPECT_EQ(got, "abc");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("js.log").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        // umask can only be read by setting it, so it is set to 0 and put back at once. With a
        // mask of 022 the expected mode is 0644, with 077 it is 0600.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST(WriteLogFileAtomicallyTest, RenameFailureAndRefusedIds) {
  ScratchDir dir;
  // A directory in place of the destination makes the rename fail.
  std::filesystem::create_directories(dir.Join("js.log/keep"));
  // A file cannot be renamed over a directory, so the write gets through all its earlier steps and
  // fails at the last one. The temporary file must still be cleared away.
  Status st = WriteLogFileAtomically(*PosixLogFiles(), dir.path(), "js", "new");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("重命名文件失败: rename " + dir.Join("js.log.tmp") +
                                            " " + dir.Join("js.log") + ": "))
      << st.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir.Join("js.log/keep")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("js.log.tmp")));

  // An id with a slash would name a file outside the log directory. It is refused at the create
  // step, so neither the copy nor its temporary file appears in the parent.
  Status slash = WriteLogFileAtomically(*PosixLogFiles(), dir.path(), "../escape", "x");
  ASSERT_FALSE(slash.has_value());
  EXPECT_EQ(slash.error().text(),
            "创建临时文件失败: open " + dir.path() + "/../escape.log.tmp: invalid argument");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("../escape.log")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("../escape.log.tmp")));

  dir.Write("ro/placeholder", "");
  std::filesystem::create_directories(dir.Join("ro/js.log.tmp/x"));  // cannot be opened as a file
  Status create = WriteLogFileAtomically(*PosixLogFiles(), dir.Join("ro"), "js", "x");
  ASSERT_FALSE(create.has_value());
  EXPECT_EQ(create.error().text(),
            "创建临时文件失败: open " + dir.Join("ro/js.log.tmp") + ": is a directory");
}

TEST(WriteLogFileAtomicallyTest, NothingIsWrittenThroughWhatStandsAtTheTemporaryName) {
  ScratchDir dir;
  const std::string victim = dir.Write("victim.txt", "untouched");
  struct Case {
    const char* name;
    // Puts something at the temporary path before the write starts.
    std::function<void(const std::string& tmp)> plant;
  };
  const Case cases[] = {
      {"a link to another file",
       [&](const std::string& tmp) { std::filesystem::create_symlink(victim, tmp); }},
      {"a dangling link",
       [&](const std::string& tmp) {
         std::filesystem::create_symlink(dir.Join("would-be-created"), tmp);
       }},
      {"a copy left behind", [&](const std::string& tmp) { std::ofstream(tmp) << "stale"; }},
  };
  for (const Case& c : cases) {
    // The position of the case in the array gives logs-0, logs-1 and logs-2, so no case sees
    // another's files. This needs c to be a reference into cases, not a copy.
    const std::string logs = dir.Join(std::string("logs-") + std::to_string(&c - cases));
    std::filesystem::create_directories(logs);
    c.plant(logs + "/js.log.tmp");
    Status st = WriteLogFileAtomically(*PosixLogFiles(), logs, "js", "fresh log");
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().text();
    const std::string copy = testing::ReadFileText(logs + "/js.log");
    EXPECT_EQ(copy, "fresh log") << c.name;
    // Had the planted link been kept and renamed, the finished copy would itself be a link.
    EXPECT_FALSE(std::filesystem::is_symlink(logs + "/js.log")) << c.name;
    // symlink_status does not follow links. A plain exists on the path would report a leftover
    // dangling link as absent.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(logs + "/js.log.tmp")))
        << c.name;
    const std::string victimText = testing::ReadFileText(victim);
    EXPECT_EQ(victimText, "untouched") << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.Join("would-be-created"))) << c.name;
  }
}

TEST(WriteLogFileAtomicallyTest, ReadersNeverSeeAPartialCopy) {
  ScratchDir dir;
  // Each text is 1 MiB of a single letter, so a short read or a mixture equals neither of them.
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  // The first copy must be in place before the reader starts, or its early reads would count as
  // bad.
  ASSERT_TRUE(WriteLogFileAtomically(*PosixLogFiles(), dir.path(), "js", a).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      // A missing file reads as empty text, which counts as a bad read too.
      const std::string got = testing::ReadFileText(dir.Join("js.log"));
      if (got != a && got != b) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Starts with b, since a is already there, and alternates, so every write changes the content.
    ASSERT_TRUE(
        WriteLogFileAtomically(*PosixLogFiles(), dir.path(), "js", i % 2 ? a : b).has_value());
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Guards against passing merely because the reader never ran.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace orvalo

namespace orvalo {
namespace {

// The directory cannot be made for want of rights (a user who is not root and the default
// directory at the root): the error points at the variable that moves the copies.
class DeniedDirectory : public LogFiles {
 public:
  // The refusal is made up without touching the file system, so the test gives the same result
  // when run as root, and /remote-logs is never created by it.
  Status MkdirAll(const std::string& d, unsigned) override {
    return Fail(fsutil::PathError("mkdir", d, EACCES));
  }
  Result<int> Create(const std::string& p, unsigned m) override {
    return PosixLogFiles()->Create(p, m);
  }
  Status Write(int fd, const std::string& p, std::string_view d) override {
    return PosixLogFiles()->Write(fd, p, d);
  }
  Status Sync(int fd, const std::string& p) override { return PosixLogFiles()->Sync(fd, p); }
  Status Close(int fd, const std::string& p) override { return PosixLogFiles()->Close(fd, p); }
  Status Rename(const std::string& f, const std::string& t) override {
    return PosixLogFiles()->Rename(f, t);
  }
  void Remove(const std::string& p) override { PosixLogFiles()->Remove(p); }
};

TEST(LogServiceTest, PermissionDeniedPointsAtTheLogDirectoryVariable) {
  LocalHttpServer server(
      [](const HttpRequest&) { return HttpResponse::Json(LogReply("OK", "x")); });
  FakeClock clock;
  CompletionSignal done(clock);
  auto svc = NewLogServiceWithFiles(server.url(), NewFixedSession(Login()), clock, "/remote-logs",
                                    std::make_shared<DeniedDirectory>());
  Status st = svc->RecordLogToFile(Context::Background(), Login(), "js", done);
  ASSERT_FALSE(st.has_value());
  // The hint in parentheses goes with the permission error; the "not a directory" failure tested
  // earlier ends without it.
  EXPECT_EQ(st.error().text(),
            "写入日志文件失败: 创建日志目录失败: mkdir /remote-logs: permission denied (set "
            "ORVALO_REMOTE_LOG_DIR to a directory you can write)");
}

// An interrupted run cancels its context before the signal: the capture says that it
// stopped, not that the task finished.
TEST(LogServiceTest, InterruptedRunSaysTheCaptureStopped) {
  LocalHttpServer server(
      [](const HttpRequest&) { return HttpResponse::Json(LogReply("OK", "x")); });
  ScratchDir dir;
  FakeClock clock;
  CompletionSignal done(clock);
  auto svc = NewLogService(server.url(), NewFixedSession(Login()), clock, dir.Join("logs"));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the capture starts, so the context is already done when the signal arrives.
  cancel();
  testing::OutputCapture capturedErr(testing::OutputCapture::kStderr);
  Status st;
  // The init-capture gives the thread its own copy of ctx, which is a structured binding here. st
  // is shared by reference and read after the join.
  std::thread capture([&, ctx = ctx] { st = svc->RecordLogToFile(ctx, Login(), "js", done); });
  done.Complete();  // hands the signal over to the waiting capture
  capture.join();
  std::string err = capturedErr.Take();
  // An interruption is not an error: the Status is a success and only the console message differs.
  EXPECT_TRUE(st.has_value()) << st.error().text();
  EXPECT_NE(err.find("log capture stopped: the run was interrupted"), std::string::npos) << err;
  EXPECT_EQ(err.find("任务完成"), std::string::npos) << err;
}

}  // namespace
}  // namespace orvalo
