/*
 * Compares URL escaping, unescaping and query handling with literal results. Queries and path
 * segments follow different rules: a blank becomes + in the first and %20 in the second.
 */
#include "http/url_text.h"

#include <gtest/gtest.h>

namespace orvalo {
namespace {

TEST(URLTextTest, Escaping) {
  EXPECT_EQ(http::QueryEscape("a b+c/d?e=f&g~h_i.j-k"), "a+b%2Bc%2Fd%3Fe%3Df%26g~h_i.j-k");
  EXPECT_EQ(http::PathSegmentEscape("sub dir/a.txt"), "sub%20dir%2Fa.txt");
  EXPECT_EQ(http::PathSegmentEscape("$&+:=@-_.~"), "$&+:=@-_.~");
  EXPECT_EQ(http::PathSegmentEscape("a;b,c?d#e%f\"g"), "a%3Bb%2Cc%3Fd%23e%25f%22g");
  // Escaping works on UTF-8 bytes: two characters of three bytes give six escapes.
  EXPECT_EQ(http::PathSegmentEscape("数据"), "%E6%95%B0%E6%8D%AE");
  EXPECT_EQ(http::QueryUnescape("a+b%2F"), "a b/");
  EXPECT_FALSE(http::QueryUnescape("bad%2").has_value());
  EXPECT_FALSE(http::QueryUnescape("bad%zz").has_value());
  // The lenient form keeps malformed escapes and decodes the rest.
  EXPECT_EQ(http::PercentDecodeLenient("%2dx+%zz%41%4"), "-x+%zzA%4");
  EXPECT_EQ(http::PercentDecodeLenient("%"), "%");
}

TEST(URLTextTest, QueryParseAndEncode) {
  // The empty part, the malformed %zz and the part with a semicolon are dropped; noval stays with
  // an empty value. Encoding sorts by key but keeps the order of a's values, 1 before 0.
  auto v = http::ParseQuery("b=2&a=1&&bad=%zz&semi=1;2&a=0&noval");
  EXPECT_EQ(http::EncodeQuery(v), "a=1&a=0&b=2&noval=");
  EXPECT_EQ(http::EncodeQuery({}), "");
}

}  // namespace
}  // namespace orvalo
