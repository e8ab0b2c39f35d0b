#include "client/http_util.h"

#include <gtest/gtest.h>

#include "client/http_client.h"

namespace orvalo {
namespace {

TEST(HttpUtilTest, CanonicalHeaderKey) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"authorization", "Authorization"},
      {"content-TYPE", "Content-Type"},
      {"x-trace-id", "X-Trace-Id"},
      {"Accept", "Accept"},
      {"-x", "-X"},
      {"has space", "has space"},
      {"we:ird", "we:ird"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::CanonicalHeaderKey(in), want) << in;
}

TEST(HttpUtilTest, Escaping) {
  EXPECT_EQ(http::QueryEscape("a b+c/d?e=f&g~h_i.j-k"), "a+b%2Bc%2Fd%3Fe%3Df%26g~h_i.j-k");
  EXPECT_EQ(http::PathSegmentEscape("sub dir/a.txt"), "sub%20dir%2Fa.txt");
  EXPECT_EQ(http::PathSegmentEscape("$&+:=@-_.~"), "$&+:=@-_.~");
  EXPECT_EQ(http::PathSegmentEscape("a;b,c?d#e%f\"g"), "a%3Bb%2Cc%3Fd%23e%25f%22g");
  EXPECT_EQ(http::PathSegmentEscape("数据"), "%E6%95%B0%E6%8D%AE");
  EXPECT_EQ(http::QueryUnescape("a+b%2F"), "a b/");
  EXPECT_FALSE(http::QueryUnescape("bad%2").has_value());
  EXPECT_FALSE(http::QueryUnescape("bad%zz").has_value());
  // The lenient form keeps malformed escapes and decodes the rest.
  EXPECT_EQ(http::PercentDecodeLenient("%2dx+%zz%41%4"), "-x+%zzA%4");
  EXPECT_EQ(http::PercentDecodeLenient("%"), "%");
}

TEST(HttpUtilTest, QueryParseAndEncode) {
  auto v = http::ParseQuery("b=2&a=1&&bad=%zz&semi=1;2&a=0&noval");
  EXPECT_EQ(http::EncodeQuery(v), "a=1&a=0&b=2&noval=");
  EXPECT_EQ(http::EncodeQuery({}), "");
}

TEST(HttpUtilTest, ContentDispositionFileName) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"attachment; filename=result.zip", "result.zip"},
      {"attachment; filename=\"with space.zip\"", "with space.zip"},
      {"ATTACHMENT; FILENAME=\"Up.zip\"", "Up.zip"},
      {"attachment; filename=\"a\\\"q.zip\"", "a\"q.zip"},
      {"attachment; filename=\"C:\\dir\\f.zip\"", "C:\\dir\\f.zip"},
      {"attachment; filename*=UTF-8''%E7%BB%93%E6%9E%9C.zip", "结果.zip"},
      {"attachment; filename*=utf-8'en'a%20b.zip", "a b.zip"},
      {"attachment; filename*=iso-8859-1''a%E9.zip", ""},
      {"attachment; filename=\"plain.zip\"; filename*=UTF-8''enc.zip", "enc.zip"},
      {"attachment; filename*0=\"a\"; filename*1=\"b\"; filename*2=\".zip\"", "ab.zip"},
      {"attachment; filename*0*=UTF-8''%C3%A9; filename*1*=%20x; filename*2=.zip", "é x.zip"},
      {"attachment; filename*1=\"skipped\"", ""},
      {"attachment; filename=a.zip;", "a.zip"},
      {"attachment; filename=a.zip; filename=a.zip", "a.zip"},
      {"attachment; filename=a.zip; filename=b.zip", ""},
      {"attachment; filename=", ""},
      {"attachment; filename=\"\"", ""},
      {"; filename=x.zip", ""},
      {"attach/ment/x; filename=x.zip", ""},
      {"form-data; name=\"f\"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extractFilenameFromDisposition(in), want) << in;
}

TEST(HttpUtilTest, ProxySelection) {
  http::ProxySettings s{"http://hp:3128", "http://sp:3129", ""};
  struct Case {
    std::string url;
    std::string noProxy;
    std::string want;
  };
  std::vector<Case> cases = {
      {"http://api.example.com/x", "", "http://hp:3128"},
      {"https://api.example.com/x", "", "http://sp:3129"},
      {"http://localhost:8080/x", "", ""},
      {"http://127.0.0.5/x", "", ""},
      {"http://[::1]:80/x", "", ""},
      {"http://api.example.com/x", "*", ""},
      {"http://api.example.com/x", "example.com", ""},
      {"http://example.com/x", "example.com", ""},
      {"http://example.com/x", ".example.com", "http://hp:3128"},
      {"http://a.example.com/x", ".example.com", ""},
      {"http://a.example.com/x", "*.example.com", ""},
      {"http://notexample.com/x", "example.com", "http://hp:3128"},
      {"http://api.example.com:8080/x", "api.example.com:9090", "http://hp:3128"},
      {"http://api.example.com:8080/x", "api.example.com:8080", ""},
      {"http://10.1.2.3/x", "10.0.0.0/8", ""},
      {"http://11.1.2.3/x", "10.0.0.0/8", "http://hp:3128"},
      {"http://10.1.2.3/x", "10.1.2.3", ""},
      {"http://API.Example.com/x", " foo.org , EXAMPLE.com ", ""},
      {"ftp://api.example.com/x", "", ""},
  };
  for (const auto& c : cases) {
    s.noProxy = c.noProxy;
    EXPECT_EQ(http::ProxyForURL(c.url, s), c.want) << c.url << " / " << c.noProxy;
  }
  http::ProxySettings none{"", "", ""};
  EXPECT_EQ(http::ProxyForURL("http://api.example.com", none), "");
}

}  // namespace
}  // namespace orvalo
