/*
 * Runs EscapeControl and AppendEscapedControl over one table, then EscapeControl over each byte
 * below 0x20. Line feed, carriage return and tab get their short escapes; the other control bytes
 * and DEL become \x with two lower-case hex digits, and the rest passes unchanged.
 */
#include "base/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalo {
namespace {

TEST(EscapeControl, EscapesEveryControlByteAndKeepsTheRest) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // A backslash is not doubled, so the escaping cannot be undone: a line feed and the two
  // characters \n give the same output.
  const std::vector<Case> cases = {
      {"plain text", "POST /api/v1/submitTask ok", "POST /api/v1/submitTask ok"},
      {"empty", "", ""},
      {"line feed", "a\nb", "a\\nb"},
      {"carriage return", "a\rb", "a\\rb"},
      {"tab", "a\tb", "a\\tb"},
      {"escape", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"bell, backspace, form feed", "\a\b\f", "\\x07\\x08\\x0c"},
      {"the last control byte", "\x1f", "\\x1f"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"space and tilde are text", " ~", " ~"},
      {"UTF-8", "准备模型失败: 模型路径不存在", "准备模型失败: 模型路径不存在"},
      {"bytes from 0x80 up, even when not UTF-8", "\x80\x9b\xff", "\x80\x9b\xff"},
      {"already backslashed", R"(a\nb \x1b \\ \"q\")", R"(a\nb \x1b \\ \"q\")"},
      {"a forged line",
       "m/v1\n[HTTP] 2024/06/10 - 12:00:00 | 200 |  1ms |  127.0.0.1 | POST    "
       "\"/api/v1/FORGED\"\r\n",
       "m/v1\\n[HTTP] 2024/06/10 - 12:00:00 | 200 |  1ms |  127.0.0.1 | POST    "
       "\"/api/v1/FORGED\"\\r\\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControl(c.text), c.want) << c.name;
    // The prefix shows that the text is appended and what was there is kept.
    std::string out = "kept|";
    AppendEscapedControl(out, c.text);
    EXPECT_EQ(out, "kept|" + c.want) << c.name;
  }
}

TEST(EscapeControl, EveryByteBelowSpaceHasAnEscape) {
  for (int b = 0; b < 0x20; b++) {
    std::string escaped = EscapeControl(std::string(1, static_cast<char>(b)));
    EXPECT_EQ(escaped.front(), '\\') << b;
    // The cast matters where char is signed: bytes from 0x80 up would compare as negative.
    for (char c : escaped) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << b;
  }
}

}  // namespace
}  // namespace orvalo
