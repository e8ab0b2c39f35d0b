/*
 * Checks three client string helpers with tables: header name casing, the file name carried by a
 * Content-Disposition value, and the proxy picked for a URL. Each row pairs an input with the
 * exact result wanted, and a loop feeds the rows to the helper. Rows are independent, apart from
 * one proxy settings object whose exclusion list is replaced before each lookup.
 */
#include "client/http_util.h"

#include <gtest/gtest.h>

#include "client/http_client.h"

namespace orvalo {
namespace {

TEST(HttpUtilTest, CanonicalHeaderKey) {
  // A name holding a space or a colon comes back unchanged; otherwise the first letter and each
  // letter after a hyphen are raised and the rest lowered.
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

TEST(HttpUtilTest, ContentDispositionFileName) {
  // The extended filename*= form wins over a plain one. Numbered pieces are joined from 0, so a
  // set that starts at 1 gives nothing. A repeated filename is accepted when both values agree and
  // gives an empty result when they differ.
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
  // A bare entry covers the host and its subdomains at a label boundary: example.com excludes
  // api.example.com but not notexample.com. With a leading dot, example.com itself is still
  // proxied. A port in an entry must equal the URL's. Loopback hosts go direct even with an empty
  // list.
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
