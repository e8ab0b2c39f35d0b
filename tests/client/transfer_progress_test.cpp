/*
 * Tests the progress line from its text up to real transfers. The formatters are checked on fixed
 * numbers, then a meter is driven with a hand-moved clock and a recording sink. The last tests run
 * an HTTP client against a local server and read what reaches the process-wide sink. That sink is
 * shared state, so those tests install it before the transfers and clear it before reading the
 * text.
 */
#include "client/transfer_progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/http_client.h"
#include "testing/local_http_server.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FormatBytes, Units) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1024), "1.0 KiB");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  // Sizes step up by 1024: 12 << 20 is 12 * 1048576 bytes, and below, 3 << 30 plus 1 << 29 is
  // three and a half GiB.
  EXPECT_EQ(FormatBytes(12LL << 20), "12.0 MiB");
  EXPECT_EQ(FormatBytes((3LL << 30) + (1LL << 29)), "3.5 GiB");
}

TEST(FormatTransferProgress, BytesRateAndTimeLeft) {
  struct Case {
    int64_t done, total;
    Duration elapsed;
    std::string want;
  };
  // Rate is done over elapsed, and time left is the remainder over that rate: 10 MiB in 5 s is 2
  // MiB/s, so the other 30 MiB need 15 s. The percentage is a whole number, so 1 of 601 shows 0%.
  // With no rate or no total, the time left is a question mark.
  std::vector<Case> cases = {
      {10LL << 20, 40LL << 20, seconds(5), "upload 10.0 MiB / 40.0 MiB (25%) 2.0 MiB/s ETA 15s"},
      {40LL << 20, 40LL << 20, seconds(8), "upload 40.0 MiB / 40.0 MiB (100%) 5.0 MiB/s ETA 0s"},
      {1LL << 20, 601LL << 20, seconds(1), "upload 1.0 MiB / 601.0 MiB (0%) 1.0 MiB/s ETA 10m0s"},
      {0, 100, Duration(0), "upload 0 B / 100 B (0%) 0 B/s ETA ?"},  // no rate yet
      {2048, 0, seconds(2), "upload 2.0 KiB / ? 1.0 KiB/s ETA ?"},   // total unknown
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTransferProgress("upload", c.done, c.total, c.elapsed), c.want);
  }
}

TEST(TransferMeter, RedrawsAtMostEvery200msAndEndsWithANewline) {
  auto t0 = std::chrono::steady_clock::time_point{} + seconds(100);
  auto now = t0;
  std::vector<std::string> writes;
  // Both lambdas capture by reference, so adding to the local time moves the meter's clock without
  // sleeping.
  TransferMeter m(
      "download", [&](std::string_view s) { writes.emplace_back(s); }, [&] { return now; });
  m.Update(1, 10);  // first update draws
  now += milliseconds(100);
  m.Update(2, 10);  // too soon
  now += milliseconds(150);
  m.Update(5, 10);  // 250 ms after the first draw
  now += milliseconds(10);
  // Only 10 ms have passed since the last draw, yet finishing draws the line once more and then
  // ends it. That makes four writes: draws at 0 and 250 ms, the final draw and the newline.
  m.Finish();
  m.Update(9, 10);  // after the end: nothing
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_TRUE(writes[0].starts_with("\rdownload 1 B / 10 B (10%)")) << writes[0];
  EXPECT_TRUE(writes[1].starts_with("\rdownload 5 B / 10 B (50%)")) << writes[1];
  EXPECT_TRUE(writes[2].starts_with("\rdownload 5 B / 10 B (50%)")) << writes[2];
  EXPECT_EQ(writes[3], "\n");
}

TEST(TransferMeter, NothingDrawnNothingEnded) {
  std::vector<std::string> writes;
  TransferMeter m("upload", [&](std::string_view s) { writes.emplace_back(s); });
  // With no update before it, finishing must not emit even the newline, or a command that moved no
  // data would print a blank line.
  m.Finish();
  EXPECT_TRUE(writes.empty());
}

TEST(ShowTransferProgressOn, OffWhenTheStreamIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe's write end is a valid descriptor but not a terminal, so the call reports false and
  // progress stays disabled.
  EXPECT_FALSE(ShowTransferProgressOn(fds[1]));
  EXPECT_FALSE(TransferProgressEnabled());
  close(fds[0]);
  close(fds[1]);
}

// A real download and upload through libcurl report their progress to the installed sink,
// and report nothing when none is installed.
TEST(CurlTransferProgress, RealTransfersReportToTheSinkOnlyWhenEnabled) {
  const std::string body(3 << 20, 'x');
  testing::LocalHttpServer server([&](const testing::HttpRequest& req) {
    testing::HttpResponse r;
    // Only the download gets the 3 MiB body back; the upload is answered with an empty one.
    if (req.method == "GET") r.body = body;
    return r;
  });
  testing::ScratchDir dir;
  std::string file = dir.Write("up/data.bin", body);
  HTTPClient client(server.url(), seconds(30));

  std::string shown;
  // The ASSERT macros return from this lambda only, so after a failed transfer the test body still
  // goes on and clears the sink.
  auto transfers = [&] {
    auto dl = client.DownloadFile(server.url() + "/f.bin", dir.Join(""));
    ASSERT_TRUE(dl.has_value()) << dl.error().text();
    auto up = client.UploadFiles(server.url() + "/up", dir.Join("up"), {{"file", {file}}}, {});
    ASSERT_TRUE(up.has_value()) << up.error().text();
  };

  // Without a sink (and with no terminal to draw on) nothing is drawn anywhere.
  SetTransferProgressSink({});
  ASSERT_FALSE(TransferProgressEnabled());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  transfers();
  const std::string quietErr = ::testing::internal::GetCapturedStderr();
  const std::string quietOut = ::testing::internal::GetCapturedStdout();
  // Both streams are searched for the labels and for a size unit, so a line drawn under some other
  // label would be caught too.
  for (const std::string* text : {&quietOut, &quietErr}) {
    EXPECT_EQ(text->find("download "), std::string::npos) << *text;
    EXPECT_EQ(text->find("upload "), std::string::npos) << *text;
    EXPECT_EQ(text->find("MiB"), std::string::npos) << *text;
  }

  SetTransferProgressSink([&](std::string_view s) { shown.append(s); });
  transfers();
  // The sink holds a reference to a local string, so it is removed before that string goes out of
  // scope.
  SetTransferProgressSink({});
  EXPECT_NE(shown.find("\rdownload 3.0 MiB / 3.0 MiB (100%)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\rupload "), std::string::npos) << shown;
  // One line per transfer: exactly two newlines, the last character one of them.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 2);
  EXPECT_EQ(shown.back(), '\n');
}

// A transfer is named by the scope its thread is in: what moves, not only its direction.
TEST(CurlTransferProgress, TheThreadsLabelNamesTheLine) {
  const std::string body(1 << 20, 'x');
  testing::LocalHttpServer server([&](const testing::HttpRequest&) {
    testing::HttpResponse r;
    r.body = body;
    return r;
  });
  testing::ScratchDir dir;
  HTTPClient client(server.url(), seconds(30));
  std::string shown;
  SetTransferProgressSink([&](std::string_view s) { shown.append(s); });
  {
    ScopedTransferLabel outer("dataset");
    {
      // Labels nest: the inner scope hides the outer one, and its end brings the outer label back.
      // With no scope left the label is empty.
      ScopedTransferLabel inner("result");
      EXPECT_EQ(CurrentTransferLabel(), "result");
      ASSERT_TRUE(client.DownloadFile(server.url() + "/r.zip", dir.Join("")).has_value());
    }
    EXPECT_EQ(CurrentTransferLabel(), "dataset");
  }
  EXPECT_EQ(CurrentTransferLabel(), "");
  SetTransferProgressSink({});
  EXPECT_NE(shown.find("\rresult 1.0 MiB / 1.0 MiB (100%)"), std::string::npos) << shown;
  // The scope's label replaces the default word rather than being added to it.
  EXPECT_EQ(shown.find("download"), std::string::npos) << shown;
}

}  // namespace
}  // namespace orvalo
