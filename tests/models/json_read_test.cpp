/*
 * Holds ReadJsonText to the JSON library's own parser in values, member order and error texts,
 * then checks what it adds: a bound on nesting, a bound on the decoded size and an end when its
 * context is cancelled. JsonReadLimits{} leaves out the size bound, and RequestJsonLimits sets it
 * and takes the context, or nullptr for none.
 */
#include "models/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalo {
namespace {

// `count` copies of `item` joined by commas.
std::string Repeat(std::string_view item, size_t count) {
  std::string out;
  // Room for each copy and its comma, so the long texts are built without growing step by step.
  out.reserve((item.size() + 1) * count);
  for (size_t i = 0; i < count; i++) {
    if (i > 0) out += ',';
    out += item;
  }
  return out;
}

TEST(ReadJsonText, ReadsWhatTheLibraryReadsKeepingMemberOrder) {
  const std::string texts[] = {
      R"({"z":1,"a":[true,false,null],"m":{"y":"t","b":-2,"x":1.5e3},"u":18446744073709551615})",
      R"([])",
      R"({})",
      R"("only a text")",
      R"(  [ {"a" : {"b" : [[], {}]}} , "\u00e9\ud83d\ude00" ]  )",
      R"({"n":-9223372036854775808,"f":0.1,"e":1E-7})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto read = ReadJsonText(text, RequestJsonLimits(nullptr));
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, Json::parse(text));
    EXPECT_EQ(read->dump(), Json::parse(text).dump());  // the same order of members
  }
}

TEST(ReadJsonText, ARepeatedKeyKeepsItsFirstPlaceAndItsLastValue) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Small objects and large ones (compared through sorted keys) alike.
  std::string manyIn = "{";
  std::string manyWant = "{";
  // Every third key comes again at the end of the input with 100 added. So k3 is read first as 3
  // and later as 103, and is expected once, in its first place, with 103.
  for (int i = 0; i < 40; i++) {
    manyIn += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    manyWant += std::string(i > 0 ? "," : "") + "\"k" + std::to_string(i) +
                "\":" + std::to_string(i % 3 == 0 ? 100 + i : i);
  }
  for (int i = 0; i < 40; i += 3)
    manyIn += "\"k" + std::to_string(i) + "\":" + std::to_string(100 + i) + ",";
  manyIn += "\"last\":true}";
  manyWant += ",\"last\":true}";
  // A later value replaces the earlier one whole: the objects under b are not merged, and the
  // final array takes their place ahead of a.
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"b":{"x":1},"a":0,"b":{"y":2},"b":[1]})", R"({"b":[1],"a":0})"},
      {manyIn, manyWant},
  };
  for (const Case& c : cases) {
    auto read = ReadJsonText(c.text, JsonReadLimits{});
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->dump(), c.want);
    EXPECT_EQ(*read, Json::parse(c.text));  // what the library's own reader makes
  }
}

TEST(ReadJsonText, RefusesWhatGoesOverItsLimits) {
  // 600 levels go over the bound and 512 levels meet it exactly.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string justDeepEnough = std::string(512, '[') + std::string(512, ']');
  // Each empty object takes three bytes of text with its comma but much more once decoded, so a
  // short text can go over the size bound.
  const std::string emptyObjects = R"({"task_id":"x","x":[)" + Repeat("{}", 100000) + "]}";
  const std::string manyKeys = "{" + [] {
    std::string s;
    for (int i = 0; i < 50000; i++) s += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return s;
  }() + "}";
  // A single string decodes to about its own length, so a text of 1 MiB stays within the bound.
  const std::string longText = R"({"task_id":")" + std::string(1 << 20, 'x') + R"("})";
  struct Case {
    std::string name;
    const std::string& text;
    std::string error;  // the start of the error; empty: read
  };
  const Case cases[] = {
      {"deep", deep, "json: nesting deeper than 512 levels"},
      {"deep enough", justDeepEnough, ""},
      {"empty objects", emptyObjects, "json: the value at x["},
      {"many keys", manyKeys, "json: the value at "},
      {"one long text", longText, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ReadJsonText(c.text, RequestJsonLimits(nullptr));
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error().text();
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().text().starts_with(c.error)) << read.error().text();
    // Without a size bound only the nesting is refused.
    EXPECT_EQ(ReadJsonText(c.text, JsonReadLimits{}).has_value(), c.name != "deep");
  }
  auto refused = ReadJsonText(emptyObjects, RequestJsonLimits(nullptr));
  ASSERT_FALSE(refused.has_value());
  // The text has 300021 bytes, so the bound is 2 * 300021 + 262144 = 862186 bytes.
  EXPECT_NE(
      refused.error().text().find("decoded (2 times the " + std::to_string(emptyObjects.size()) +
                                  " bytes of the text, plus 262144)"),
      std::string::npos)
      << refused.error().text();
}

// A syntax error reads as the library's own, without its "[json.exception...] " tag.
TEST(ReadJsonText, SyntaxErrorsReadAsTheLibrarys) {
  // The last text is well-formed, but the number is too large for a double; the library reports
  // that as an exception too.
  for (const std::string text : {R"({"a":)", R"({"a":1} x)", "[1,]", "\"\\u12\"", "1e999"}) {
    SCOPED_TRACE(text);
    std::string library;
    try {
      (void)Json::parse(text);
    } catch (const Json::exception& e) {
      library = e.what();
    }
    // Had the library accepted the text, this string would be empty and the comparison below would
    // mean nothing.
    ASSERT_TRUE(library.starts_with("[json.exception.")) << library;
    for (const JsonReadLimits& limits : {JsonReadLimits{}, RequestJsonLimits(nullptr)}) {
      auto read = ReadJsonText(text, limits);
      ASSERT_FALSE(read.has_value());
      // Cuts through the first "] ", which closes the tag, and keeps the message after it.
      EXPECT_EQ(read.error().text(), "json: " + library.substr(library.find("] ") + 2));
    }
  }
}

TEST(ReadJsonText, StopsOnceItsContextEnds) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the reading starts, so the long array below has to be given up partway.
  cancel();
  const std::string text = "[" + Repeat("1", 100000) + "]";
  auto read = ReadJsonText(text, RequestJsonLimits(ctx.get()));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "context canceled");
  // A small text is read before the context is asked.
  EXPECT_TRUE(ReadJsonText("[1,2]", RequestJsonLimits(ctx.get())).has_value());
}

}  // namespace
}  // namespace orvalo
