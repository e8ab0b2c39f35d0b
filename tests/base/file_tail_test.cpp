/*
 * Writes each case's content to a file, reads its last lines back with ReadLastLines and compares
 * them with the expected text. The same table checks LastLines, which works on text in memory.
 */
#include "base/file_tail.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

struct TailCase {
  const char* name;
  std::string content;
  size_t lines;
  size_t maxBytes;
  std::string expected;
};

// A numbered line of `width` bytes with its newline.
std::string Line(int i, size_t width = 10) {
  std::string s = "line " + std::to_string(i);
  s.resize(width - 1, '.');
  return s + "\n";
}

std::string Lines(int from, int to, size_t width = 10) {
  std::string s;
  for (int i = from; i <= to; ++i) s += Line(i, width);
  return s;
}

class FileTailTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(FileTailTest, ReadsTheLastLinesFromTheEnd) {
  const TailCase& c = GetParam();
  testing::ScratchDir dir;
  const std::string path = dir.Write("f.log", c.content);
  auto tail = ReadLastLines(path, c.lines, c.maxBytes);
  ASSERT_TRUE(tail) << tail.error().text();
  EXPECT_EQ(*tail, c.expected);
  // LastLines takes no cap, so the two agree only when the cap covers the whole content.
  if (c.maxBytes >= c.content.size()) EXPECT_EQ(LastLines(c.content, c.lines), c.expected);
}

// Lines of 1000 bytes make 200 lines span several of the reader's 64 KiB chunks.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileTailTest,
    ::testing::Values(
        TailCase{"Empty", "", 20, 1 << 20, ""},
        TailCase{"FewerLinesThanAsked", Lines(1, 3), 20, 1 << 20, Lines(1, 3)},
        TailCase{"ExactlyAsked", Lines(1, 20), 20, 1 << 20, Lines(1, 20)},
        TailCase{"MoreLines", Lines(1, 50), 20, 1 << 20, Lines(31, 50)},
        TailCase{"NoFinalNewline", Lines(1, 5) + "tail", 2, 1 << 20, Line(5) + "tail"},
        TailCase{"EmptyLinesCount", "a\n\n\nb\n", 3, 1 << 20, "\n\nb\n"},
        TailCase{"ZeroLines", Lines(1, 5), 0, 1 << 20, ""},
        TailCase{"AcrossChunks", Lines(1, 200, 1000), 70, 1 << 20, Lines(131, 200, 1000)},
        TailCase{"CappedInsideALine", Lines(1, 5), 3, 15, Lines(3, 5).substr(15)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileTail, MissingFileIsAnErrorNamingIt) {
  auto tail = ReadLastLines("/nonexistent/dir/x.log", 5);
  ASSERT_FALSE(tail);
  EXPECT_NE(tail.error().text().find("/nonexistent/dir/x.log"), std::string::npos);
}

}  // namespace
}  // namespace orvalo
