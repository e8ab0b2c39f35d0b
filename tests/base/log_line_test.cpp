/*
 * Checks the JSON form of log lines, first through JSONLine with a fixed time, then through the
 * functions that print to stdout and stderr. Two kinds of state lie behind the printed lines: the
 * line format, which holds for the whole process, and the current log fields, which belong to a
 * thread and are set by nested LogFieldsScope objects. A test that changes the format or the
 * escaping must set it back, or later tests in the same process would see it.
 */
#include "base/log_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/output.h"

namespace orvalo {
namespace {

using nlohmann::json;
using std::chrono::system_clock;

// 2026-12-16T03:03:20.028165Z
const system_clock::time_point kWhen =
    system_clock::time_point(std::chrono::seconds(1797390200)) + std::chrono::microseconds(28165);

// Switches the process's lines to JSON for the life of the object.
class JSONLinesOn {
 public:
  JSONLinesOn() { SetLineFormat(LineFormat::kJSON); }
  // Goes back to text, not to the format found at the start, so these objects must not be nested:
  // the inner one would end JSON for the outer.
  ~JSONLinesOn() { SetLineFormat(LineFormat::kText); }
  // A copy would switch the format back when it is destroyed, while the first object still lives.
  JSONLinesOn(const JSONLinesOn&) = delete;
  JSONLinesOn& operator=(const JSONLinesOn&) = delete;
};

// Each line of `text` parsed as JSON; a line that does not parse fails the test.
std::vector<json> ParseLines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The last argument turns exceptions off: bad input gives a discarded value, which the next
    // line reports with its text.
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    out.push_back(std::move(j));
  }
  return out;
}

TEST(LogLine, TimeIsRFC3339InUTCWithMicroseconds) {
  EXPECT_EQ(RFC3339UTC(kWhen), "2026-12-16T03:03:20.028165Z");
  // A whole second still prints all six decimals, so the times have one width.
  EXPECT_EQ(RFC3339UTC(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
}

TEST(LogLine, JSONLineHasItsMembersInOrderAndOnlyThoseThatApply) {
  struct Case {
    std::string name;
    std::string msg;
    LogFields fields;
    std::string want;
  };
  // Stops right after "msg": so that each case adds its message and whatever follows. One newline
  // at the end of a message is dropped, while one inside stays as \n; the byte 0xff, which is not
  // UTF-8, becomes U+FFFD, the bytes EF BF BD.
  const std::string head = R"({"time":"2026-12-16T03:03:20.028165Z","level":"info","msg":)";
  const Case cases[] = {
      {"no fields",
       "Starting HTTP server on 0.0.0.0:8080\n",
       {},
       head + R"("Starting HTTP server on 0.0.0.0:8080"})"},
      {"request",
       "[QueryStatus] 请求参数: {LocalJobID:1}",
       {.requestID = "r-1", .route = "/x"},
       head + R"("[QueryStatus] 请求参数: {LocalJobID:1}","request_id":"r-1","route":"/x"})"},
      {"task",
       "异步推理任务[inf_1_1] 已完成",
       {.taskID = "inf_1_1"},
       head + R"("异步推理任务[inf_1_1] 已完成","task_id":"inf_1_1"})"},
      {"lines and controls",
       "a\nb\r\x1b[31m\x7f\"\\",
       {},
       head + R"("a\nb\r\u001b[31m\u007f\"\\"})"},
      {"not UTF-8", "bad \xff byte", {}, head + "\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JSONLine(kWhen, kInfoLevel, c.msg, c.fields), c.want) << c.name;
  }
}

TEST(LogLine, AccessMembersFollowTheCommonOnes) {
  AccessFields access{.status = 404,
                      .durationMs = 1.5,
                      .method = "GET",
                      .path = "/nope?q=1",
                      .remoteAddr = "127.0.0.1"};
  json j = json::parse(JSONLine(kWhen, "info", "GET /nope?q=1 404",
                                {.requestID = "abc", .route = "unmatched"}, &access));
  // A parsed object sorts its keys: their order is checked on the text below.
  EXPECT_EQ(j["status"], 404);
  EXPECT_EQ(j["duration_ms"], 1.5);
  EXPECT_EQ(j["method"], "GET");
  EXPECT_EQ(j["path"], "/nope?q=1");
  EXPECT_EQ(j["remote_addr"], "127.0.0.1");
  EXPECT_EQ(j["request_id"], "abc");
  const std::string text = JSONLine(kWhen, "info", "m", {.requestID = "abc"}, &access);
  // Three names in rising positions show that the common members come first and the access members
  // follow.
  EXPECT_LT(text.find("\"request_id\""), text.find("\"status\""));
  EXPECT_LT(text.find("\"status\""), text.find("\"remote_addr\""));
}

TEST(LogLine, ScopesNestAndEndWithTheirThread) {
  EXPECT_TRUE(CurrentLogFields().requestID.empty());
  {
    LogFieldsScope request({.requestID = "r1", .route = "/api/v1/submitTask"});
    {
      // Sets the task only; the request fields of the outer scope must still show through.
      LogFieldsScope task({.taskID = "inf_1_1"});
      EXPECT_EQ(CurrentLogFields().requestID, "r1");
      EXPECT_EQ(CurrentLogFields().taskID, "inf_1_1");
      // A new thread starts with empty fields, whatever the thread that made it has set.
      std::thread([] { EXPECT_TRUE(CurrentLogFields().taskID.empty()); }).join();
      // The capture is evaluated in the parent thread, which is how the fields get across; the
      // scope inside then sets them for the new thread.
      std::thread([fields = CurrentLogFields()] {
        LogFieldsScope carried(fields);
        EXPECT_EQ(CurrentLogFields().route, "/api/v1/submitTask");
      }).join();
    }
    EXPECT_TRUE(CurrentLogFields().taskID.empty());
    EXPECT_EQ(CurrentLogFields().route, "/api/v1/submitTask");
  }
  EXPECT_TRUE(CurrentLogFields().requestID.empty());
  EXPECT_TRUE(CurrentLogFields().route.empty());
}

TEST(LogLine, EveryWriterPrintsOneObjectPerLineInTheJSONForm) {
  EscapeControlInLines(true);
  JSONLinesOn on;
  LogFieldsScope scope({.requestID = "req-7", .taskID = "inf_9_2"});
  ::testing::internal::CaptureStdout();
  Printf("[{}] 请求参数: {{GitPassword:******}}\n", "UploadCode");
  PrintLineAt("warning", "a\nforged line");
  auto out = ParseLines(::testing::internal::GetCapturedStdout());
  ::testing::internal::CaptureStderr();
  LogLine("MySQLDSN 为空：异步推理提交将不可用");
  LogLines({"[PANIC] boom", "堆栈信息:"}, "error");
  // One call makes one object, even with a newline in the middle, so the three calls to stderr
  // give three lines.
  WriteStderr("Error: x\nUsage: orvalo\n");
  auto err = ParseLines(::testing::internal::GetCapturedStderr());
  // Set back before the checks, because a failing ASSERT leaves the test at once.
  EscapeControlInLines(false);

  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["msg"], "[UploadCode] 请求参数: {GitPassword:******}");
  EXPECT_EQ(out[0]["level"], "info");
  // Escaping is on while this is printed, yet the parsed message has a real newline: it was
  // escaped once, by JSON, and not twice.
  EXPECT_EQ(out[1]["msg"], "a\nforged line");
  EXPECT_EQ(out[1]["level"], "warning");
  ASSERT_EQ(err.size(), 3u);
  EXPECT_EQ(err[0]["msg"], "MySQLDSN 为空：异步推理提交将不可用");
  EXPECT_EQ(err[1]["msg"], "[PANIC] boom\n堆栈信息:");
  EXPECT_EQ(err[1]["level"], "error");
  EXPECT_EQ(err[2]["msg"], "Error: x\nUsage: orvalo");
  for (const auto& j : out) {
    EXPECT_EQ(j["request_id"], "req-7");
    EXPECT_EQ(j["task_id"], "inf_9_2");
  }
  for (const auto& j : err) EXPECT_EQ(j["request_id"], "req-7");
  // Parts escaped for a line stay as they are inside a JSON message.
  EXPECT_EQ(TextForLine("a\nb"), "a\nb");
}

}  // namespace
}  // namespace orvalo
