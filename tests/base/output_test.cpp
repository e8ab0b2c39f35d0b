/*
 * Checks, byte for byte, what the line printing and logging functions put on standard output and
 * on the error stream. Each check captures a stream, prints, then compares what was captured;
 * logger output first loses its date and time. The escaping switch lives outside any object and
 * outlasts a call, so tests turn it on through a scoped object that turns it off again.
 */
#include "base/output.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalo {
namespace {

// Turns escaping on for the life of the object.
class EscapingOn {
 public:
  EscapingOn() { EscapeControlInLines(true); }
  ~EscapingOn() { EscapeControlInLines(false); }
  EscapingOn(const EscapingOn&) = delete;
  EscapingOn& operator=(const EscapingOn&) = delete;
};

// What the logger wrote after its "YYYY/MM/DD HH:MM:SS " prefix.
std::string WithoutLogPrefix(const std::string& text) {
  // sizeof counts the closing NUL, so one is taken off, which leaves 20 characters. Shorter text
  // is returned whole, since substr would throw.
  constexpr size_t kPrefix = sizeof("2024/06/10 12:00:00 ") - 1;
  return text.size() < kPrefix ? text : text.substr(kPrefix);
}

TEST(PrintedLines, AreWrittenAsGivenByDefault) {
  ::testing::internal::CaptureStdout();
  PrintLine("a\tb");
  Printf("[{}] 请求参数: {}\n", "X", "m\x1b[31m");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a\tb\n[X] 请求参数: m\x1b[31m\n");
  ::testing::internal::CaptureStderr();
  LogLine("one\ntwo");
  EXPECT_EQ(WithoutLogPrefix(::testing::internal::GetCapturedStderr()), "one\ntwo\n");
}

TEST(PrintedLines, EscapeControlCharactersWhenTurnedOn) {
  EscapingOn on;
  ::testing::internal::CaptureStdout();
  PrintLine("plain 中文 \\n");
  Printf("[{}] 请求参数: {{Path:{}}}\n", "UploadModel",
         "m\n[HTTP] x | POST    \"/api/v1/FORGED\"\x1b[31m");
  PrintLine("");
  // One trailing newline is the line's own end; the one before it is content and is escaped.
  PrintLine("ends in two newlines\n\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "plain 中文 \\n\n"
            "[UploadModel] 请求参数: {Path:m\\n[HTTP] x | POST    \"/api/v1/FORGED\"\\x1b[31m}\n"
            "\n"
            "ends in two newlines\\n\n");

  ::testing::internal::CaptureStderr();
  Logf("初始化MySQL失败: {}", "Access denied\r\nfor\x7f");
  EXPECT_EQ(WithoutLogPrefix(::testing::internal::GetCapturedStderr()),
            "初始化MySQL失败: Access denied\\r\\nfor\\x7f\n");

  EXPECT_EQ(TextForLine("a\nb"), "a\\nb");
}

TEST(PrintedLines, AMessageOfSeveralLinesKeepsItsLines) {
  ::testing::internal::CaptureStderr();
  // Only one prefix is stripped, so the exact match also shows that the second and third lines
  // carry none.
  LogLines({"[PANIC] boom", "请求路径: POST /x", "堆栈信息:"});
  EXPECT_EQ(WithoutLogPrefix(::testing::internal::GetCapturedStderr()),
            "[PANIC] boom\n请求路径: POST /x\n堆栈信息:\n");

  EscapingOn on;
  ::testing::internal::CaptureStderr();
  LogLines({"[PANIC] boom\n[HTTP] forged", "请求路径: POST /x\x1b[2J"});
  EXPECT_EQ(WithoutLogPrefix(::testing::internal::GetCapturedStderr()),
            "[PANIC] boom\\n[HTTP] forged\n请求路径: POST /x\\x1b[2J\n");
}

}  // namespace
}  // namespace orvalo
