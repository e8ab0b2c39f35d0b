/*
 * Drives the HTTP client against servers on the loopback address and checks both ends of an
 * exchange: what arrived on the wire, and the result, error text, console line or file the caller
 * got. A typical test gives a LocalHttpServer a handler, points a client at it, makes a call and
 * then reads the requests the server recorded. Where timing matters, handlers and test threads
 * meet through atomics, futures and polling. Some tests change settings of the whole process, such
 * as proxies, the descriptor limit or the current directory, and put them back. The last ones
 * check how a root is cut off a path.
 */
#include "client/http_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>

#include "testing/file_text.h"
#include "testing/local_http_server.h"
#include "testing/poll.h"
#include "testing/process_settings.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::LocalHttpServer;
using testing::ScratchDir;

using namespace std::chrono_literals;

HttpResponse Ok(const std::string& body = "{}") { return HttpResponse::Json(body); }

HttpResponse Status(int code, const std::string& reason, const std::string& body = "") {
  HttpResponse r;
  r.status = code;
  r.reason = reason;
  r.body = body;
  return r;
}

// One part of a multipart body: its raw header block and its content.
struct Part {
  std::string head;
  std::string content;
};

// Splits a recorded body into its parts, in the order sent. It expects a well-formed body and a
// boundary that is unquoted and last in the Content-Type, since search results aren't checked
// inside the loop. The loop ends at the delimiter followed by "--", which closes the body.
std::vector<Part> ParseMultipart(const HttpRequest& req) {
  std::string ct = req.Header("Content-Type");
  // Skips the 9 characters of "boundary=".
  std::string boundary = ct.substr(ct.find("boundary=") + 9);
  std::string delim = "--" + boundary;
  std::vector<Part> parts;
  size_t pos = req.body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (req.body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    size_t headEnd = req.body.find("\r\n\r\n", pos);
    // The line break before a delimiter belongs to the delimiter, so it is part of the search and
    // stays out of the content. For the content "s", next is headEnd + 5: 4 bytes of blank line
    // and 1 of content, which gives a length of 1.
    size_t next = req.body.find("\r\n" + delim, headEnd);
    parts.push_back(
        {req.body.substr(pos, headEnd - pos), req.body.substr(headEnd + 4, next - headEnd - 4)});
    // Steps over that line break, so that pos stands on the delimiter again as the loop expects.
    pos = next + 2;
  }
  return parts;
}

TEST(HTTPClientTest, HeadersGoOutUnderCanonicalNamesAndRequestsUseACopy) {
  LocalHttpServer server([](const HttpRequest&) { return Ok(); });
  HTTPClient client(server.url(), 5s);
  client.SetHeader("authorization", "Bearer tok");
  client.SetHeader("x-trace-ID", "abc");
  // Lookup goes by the name exactly as it was stored; the canonical spelling is used only on the
  // wire, so asking for "Authorization" finds nothing.
  EXPECT_EQ(client.GetHeader("authorization"), "Bearer tok");
  EXPECT_EQ(client.GetHeader("Authorization"), "");
  auto copy = client.GetHeaders();
  copy["extra"] = "1";
  EXPECT_EQ(client.GetHeaders().size(), 2u);

  ASSERT_TRUE(client.Get("/h").has_value());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].rawHead.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos)
      << reqs[0].rawHead;
  // Each part between dashes gets one capital and the rest in lower case, so "x-trace-ID" becomes
  // "X-Trace-Id".
  EXPECT_NE(reqs[0].rawHead.find("\r\nX-Trace-Id: abc"), std::string::npos) << reqs[0].rawHead;
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
}

TEST(HTTPClientTest, StoredContentTypeReplacesTheOperationsOwn) {
  LocalHttpServer server([](const HttpRequest&) { return Ok(); });
  HTTPClient client(server.url(), 5s);
  ASSERT_TRUE(client.PostJSON("/p", Json{{"a", 1}}).has_value());
  // Stored in lower case on purpose: it must still take the place of the operation's own
  // Content-Type and not travel beside it.
  client.SetHeader("content-type", "text/plain");
  ASSERT_TRUE(client.PostJSON("/p", Json{{"a", 1}}).has_value());
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "text/plain");
}

TEST(HTTPClientTest, HeaderValueWithLineBreakIsRefusedBeforeSending) {
  LocalHttpServer server([](const HttpRequest&) { return Ok(); });
  HTTPClient client(server.url(), 5s);
  // Sent as it is, this value would end the field and begin a second one, so the call has to fail
  // before anything reaches the server.
  client.SetHeader("X-Evil", "a\r\nInjected: yes");
  auto r = client.Get("/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("invalid header field value for \"X-Evil\""), std::string::npos);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HTTPClientTest, GetQueryIsMergedSortedAndEscaped) {
  LocalHttpServer server([](const HttpRequest&) { return Ok(); });
  HTTPClient client(server.url(), 5s);
  struct Case {
    std::string path;
    std::vector<std::map<std::string, std::string>> maps;
    std::string wantTarget;
  };
  // Parameters join those already in the path, sorted by name: "z=9&a=b+c" with m = "x y" gives
  // "a=b+c&m=x+y&z=9". A name found in both keeps both values, the path's first. Of several maps
  // only the first counts, and an empty map or none leaves the path as it was.
  std::vector<Case> cases = {
      {"/list", {{{"pageSize", "30"}, {"pageNum", "1"}}}, "/list?pageNum=1&pageSize=30"},
      {"/list?z=9&a=b+c", {{{"m", "x y"}}}, "/list?a=b+c&m=x+y&z=9"},
      {"/list?k=1", {{{"k", "2"}}}, "/list?k=1&k=2"},
      {"/list", {{{"a", "1"}}, {{"b", "2"}}}, "/list?a=1"},
      {"/list", {{}}, "/list"},
      {"/list?x=1", {}, "/list?x=1"},
      {"/e", {{{"q", "中/&="}}}, "/e?q=%E4%B8%AD%2F%26%3D"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto r = c.maps.empty() ? client.Get(c.path) : client.Get(c.path, c.maps);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().text();
    EXPECT_EQ(server.requests().back().target, c.wantTarget);
    EXPECT_EQ(out, "request url： " + server.url() + c.wantTarget + "\n");
  }
}

TEST(HTTPClientTest, GetWithUnparsableAddressFailsBeforeSending) {
  // The bracket is never closed, so the address can't be parsed. The error quotes the base and
  // path already joined.
  HTTPClient client("http://[::1", 5s);
  auto r = client.Get("/x", {{{"a", "1"}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("解析URL失败: parse \"http://[::1/x\": "))
      << r.error().text();
}

TEST(HTTPClientTest, StatusRules) {
  struct Case {
    int status;
    std::string reason;
    bool jsonOk;      // Get, PostJSON
    bool uploadOk;    // UploadFiles
    bool downloadOk;  // DownloadFile
  };
  // Only 200 counts as success for JSON calls and uploads, whereas a download also accepts 201 and
  // 204.
  std::vector<Case> cases = {
      {200, "OK", true, true, true},
      {201, "Created", false, false, true},
      {204, "No Content", false, false, true},
      {404, "Not Found", false, false, false},
      {500, "Internal Server Error", false, false, false},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    LocalHttpServer server([&](const HttpRequest&) { return Status(c.status, c.reason); });
    HTTPClient client(server.url(), 5s);
    std::string statusLine = std::to_string(c.status) + " " + c.reason;
    // Generic, so that it takes whatever result type each operation returns. A failed ASSERT
    // inside leaves only this lambda, and the remaining operations are still checked.
    auto check = [&](const auto& r, bool ok, const char* op) {
      EXPECT_EQ(r.has_value(), ok) << op << " " << c.status;
      if (!r.has_value()) {
        EXPECT_EQ(r.error().text(), statusLine) << op;
        const HTTPError* he = r.error().template find<HTTPError>();
        ASSERT_NE(he, nullptr) << op;
        EXPECT_EQ(he->StatusCode, c.status);
        EXPECT_EQ(he->Message, statusLine);
      }
    };
    check(client.Get("/g"), c.jsonOk, "Get");
    check(client.PostJSON("/p", Json::object()), c.jsonOk, "PostJSON");
    check(client.UploadFiles(server.url() + "/u", dir.path(), {}, {}), c.uploadOk, "UploadFiles");
    check(client.DownloadFile(server.url() + "/d", dir.Join("dl")), c.downloadOk, "DownloadFile");
  }
}

TEST(HTTPClientTest, ReplyBodiesAndFailedUploadText) {
  // The error bodies differ in their use: a failed upload reports the body and falls back to the
  // status line when it is empty, while a failed Get reports the status line even though "not
  // here" was sent.
  LocalHttpServer server([](const HttpRequest& req) {
    if (req.path == "/get") return Ok("{\"x\":1}");
    if (req.path == "/upload-fail") return Status(400, "Bad Request", "bucket missing");
    if (req.path == "/upload-fail-empty") return Status(403, "Forbidden");
    return Status(404, "Not Found", "not here");
  });
  HTTPClient client(server.url(), 5s);
  auto g = client.Get("/get");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, "{\"x\":1}");
  auto nf = client.Get("/missing");
  ASSERT_FALSE(nf.has_value());
  EXPECT_EQ(nf.error().text(), "404 Not Found");

  ScratchDir dir;
  auto u1 = client.UploadFiles(server.url() + "/upload-fail", dir.path(), {}, {});
  ASSERT_FALSE(u1.has_value());
  EXPECT_EQ(u1.error().text(), "bucket missing");
  EXPECT_EQ(u1.error().find<HTTPError>()->StatusCode, 400);
  auto u2 = client.UploadFiles(server.url() + "/upload-fail-empty", dir.path(), {}, {});
  ASSERT_FALSE(u2.has_value());
  EXPECT_EQ(u2.error().text(), "403 Forbidden");
}

TEST(HTTPClientTest, PostJSONSendsBodyAndMasksPasswordInTheConsoleLine) {
  LocalHttpServer server([](const HttpRequest&) { return Ok("{\"ok\":true}"); });
  HTTPClient client(server.url(), 5s);
  // The keys are added out of alphabetical order, so the comparison below also shows that they are
  // sent in the order they were added.
  Json body = Json::object();
  body["password"] = "s3cret";
  body["username"] = "alice";
  body["nested"] = Json{{"password", "inner"}};
  ::testing::internal::CaptureStdout();
  auto r = client.PostJSON("/login", body);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "{\"ok\":true}");
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body,
            "{\"password\":\"s3cret\",\"username\":\"alice\",\"nested\":{\"password\":\"inner\"}}");
  // Masking applies to the console line alone and reaches nested objects; the request above
  // carried the real values.
  EXPECT_EQ(out,
            "request url, body is : " + server.url() +
                "/login {\"password\":\"******\",\"username\":\"alice\",\"nested\":{\"password\":"
                "\"******\"}}\n");
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

TEST(HTTPClientTest, PostJSONWithoutJsonFormIsAnEncoderError) {
  LocalHttpServer server([](const HttpRequest&) { return Ok(); });
  HTTPClient client(server.url(), 5s);
  // JSON has no form for NaN, so encoding fails and the server must see no request.
  auto r = client.PostJSON("/p", Json{{"v", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "json: unsupported value: NaN");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HTTPClientTest, TransportFailuresAreReturnedUnwrapped) {
  int port = testing::FreeLoopbackPort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  HTTPClient client(base, 5s);
  auto g = client.Get("/x");
  ASSERT_FALSE(g.has_value());
  // Unwrapped means that the text begins with the method and address, with no prefix from the
  // client. As no reply came, there is no status and so no HTTPError to find.
  EXPECT_TRUE(g.error().text().starts_with("Get \"" + base + "/x\": ")) << g.error().text();
  EXPECT_EQ(g.error().find<HTTPError>(), nullptr);
  auto p = client.PostJSON("/y", Json::object());
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().text().starts_with("Post \"" + base + "/y\": ")) << p.error().text();
  ScratchDir dir;
  auto u = client.UploadFiles(base + "/u", dir.path(), {}, {});
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(u.error().text().starts_with("Post \"" + base + "/u\": ")) << u.error().text();
}

TEST(HTTPClientTest, TransferErrorsShowPresignedAddressesWithoutTheirSignature) {
  int port = testing::FreeLoopbackPort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Both the query and the fragment must vanish from error texts; the marker makes any remainder
  // easy to find.
  const std::string query = "?X-Signature=Sig-Marker-8c2d&expires=1#frag";
  HTTPClient client("", 5s);
  ScratchDir dir;
  auto u = client.UploadFiles(base + "/bucket/up" + query, dir.path(), {}, {});
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(u.error().text().starts_with("Post \"" + base + "/bucket/up\": "))
      << u.error().text();
  auto d = client.DownloadFile(base + "/bucket/down" + query, dir.Join("dl"));
  ASSERT_FALSE(d.has_value());
  // Searched for anywhere in the text, since a download puts a prefix of its own before the method
  // and address.
  EXPECT_NE(d.error().text().find("Get \"" + base + "/bucket/down\": "), std::string::npos)
      << d.error().text();
  // This address fails at parsing and not at connecting, a path on which the text could also quote
  // the whole address.
  auto bad = client.DownloadFile("http://[bad/down" + query, dir.Join("dl"));
  ASSERT_FALSE(bad.has_value());
  for (const Error* e : {&u.error(), &d.error(), &bad.error()}) {
    EXPECT_EQ(e->text().find("Sig-Marker"), std::string::npos) << e->text();
  }
}

TEST(HTTPClientTest, TimeoutBoundsTheWholeExchange) {
  LocalHttpServer server([](const HttpRequest&) {
    HttpResponse r = Ok();
    r.delay = 30s;  // the reply would come; only the time-out can end the exchange first
    return r;
  });
  // With the reply 30 s away, the limit of 200 ms must end the wait for it, not just the
  // connecting.
  HTTPClient client(server.url(), 200ms);
  auto r = client.Get("/slow");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
}

// A JSON exchange whose context ends while it awaits the reply is abandoned at once (the
// reply would come only after 30 s); one whose context ended before is not sent.
TEST(HTTPClientTest, CancelledContextAbandonsAJSONExchange) {
  std::atomic<int> arrived{0};
  LocalHttpServer server([&](const HttpRequest&) {
    arrived++;
    HttpResponse r = Ok();
    r.delay = 30s;
    return r;
  });
  // A limit of zero doesn't end the exchange, so the cancellation is what ends it.
  HTTPClient client(server.url(), 0s);
  for (const bool post : {false, true}) {
    SCOPED_TRACE(post ? "PostJSON" : "Get");
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The counter runs on over both rounds, so each round compares with its own start. Cancelling
    // only after the count has grown makes sure that the request has arrived and the client is
    // waiting for the reply.
    const int before = arrived.load();
    std::thread canceller([&, cancel = cancel] {
      ASSERT_TRUE(orvalo::testing::PollUntil([&] { return arrived.load() > before; }, 30s));
      cancel();
    });
    auto r =
        post ? client.PostJSON("/slow", Json::object(), {}, ctx) : client.Get("/slow", {}, {}, ctx);
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), std::string(post ? "Post" : "Get") + " \"" + server.url() +
                                    "/slow\": context canceled");
    EXPECT_EQ(r.error().find<TransportFault>() != nullptr, true);
  }
  auto [done, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // Taken afresh, because the two cancelled requests above have already been counted.
  const int before = arrived.load();
  auto r = client.Get("/slow", {}, {}, done);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("context canceled"), std::string::npos) << r.error().text();
  EXPECT_EQ(arrived.load(), before);
}

TEST(HTTPClientTest, ConnectionsAreReusedWithinAClient) {
  LocalHttpServer server([](const HttpRequest&) { return Ok(); });
  HTTPClient client(server.url(), 5s);
  // A second connection would show that an exchange had left the first one unusable, for instance
  // with its reply not read to the end. The POST must share the connection too.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Get("/r").has_value());
  ASSERT_TRUE(client.PostJSON("/r", Json::object()).has_value());
  EXPECT_EQ(server.connections(), 1);
}

TEST(HTTPClientTest, ConcurrentRequestsOnOneClient) {
  // The reply repeats the path, and each thread asks for a path of its own, so a reply handed to
  // the wrong thread is noticed.
  LocalHttpServer server([](const HttpRequest& req) { return Ok("{\"p\":\"" + req.path + "\"}"); });
  HTTPClient client(server.url(), 5s);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        client.SetHeader("X-N", std::to_string(t));
        auto r = client.Get("/c" + std::to_string(t));
        if (r && *r == "{\"p\":\"/c" + std::to_string(t) + "\"}") ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
  // Every request carried one whole value of the header, as one of the threads set it: the
  // header map is never seen half-written.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 80u);
  for (const auto& req : requests) {
    // Counted without regard to case, so the same header sent twice in different spellings would
    // also be caught. With 8 threads the valid values are the single digits 0 to 7.
    int count = 0;
    for (const auto& [name, value] : req.headers) {
      if (strcasecmp(name.c_str(), "X-N") == 0) {
        ++count;
        EXPECT_TRUE(value.size() == 1 && value[0] >= '0' && value[0] <= '7') << value;
      }
    }
    EXPECT_EQ(count, 1) << req.rawHead;
  }
  const std::string last = client.GetHeader("X-N");
  EXPECT_TRUE(last.size() == 1 && last[0] >= '0' && last[0] <= '7') << last;
}

TEST(HTTPClientTest, HeaderChangedDuringARequestAppliesToLaterRequestsOnly) {
  // The first request is held by the server until the test lets it go; meanwhile the
  // header changes. The held request keeps the value it was sent with and completes; the
  // next request carries the new value; the change does not wait for the held request.
  std::promise<void> release;
  // A shared future can be waited on from whichever thread runs the handler, and stays ready once
  // it has been released.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  LocalHttpServer server([&](const HttpRequest& req) {
    if (req.path == "/held") {
      held = true;
      released.wait();
    }
    return Ok("{\"v\":\"" + req.Header("X-V") + "\"}");
  });
  HTTPClient client(server.url(), 30s);
  client.SetHeader("X-V", "before");
  // Written by the thread below and read only after its join, so it needs no lock.
  Result<std::string> first;
  std::thread inFlight([&] { first = client.Get("/held"); });
  EXPECT_TRUE(testing::PollUntil([&] { return held.load(); }));
  std::atomic<bool> changed{false};
  // Runs in a thread of its own, so that a call that blocks shows up as a failed poll and doesn't
  // hang the test.
  std::thread changer([&] {
    client.SetHeader("X-V", "after");
    changed = true;
  });
  // EXPECT and not ASSERT: returning here would destroy threads that haven't been joined, which
  // ends the process.
  EXPECT_TRUE(testing::PollUntil([&] { return changed.load(); }))
      << "setting a header waited for a request in flight";
  // Comes before the joins, as the held request can't finish without it.
  release.set_value();
  changer.join();
  inFlight.join();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, "{\"v\":\"before\"}");
  auto second = client.Get("/later");
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(*second, "{\"v\":\"after\"}");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("X-V"), "before");
  EXPECT_EQ(requests[1].Header("X-V"), "after");
}

TEST(HTTPClientTest, TheProcessHttpProxyIsHonoured) {
  LocalHttpServer proxy([](const HttpRequest&) { return Ok("{\"via\":\"proxy\"}"); });
  // Held in an optional so that the first settings can be ended before the second ones are made.
  std::optional<testing::ScopedProxies> proxies(std::in_place,
                                                http::ProxySettings{.httpProxy = proxy.url()});
  // Names under .invalid never resolve, so a reply can only have come through the proxy.
  HTTPClient client("http://platform.example.invalid", 5s);
  auto r = client.Get("/api");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, "{\"via\":\"proxy\"}");
  // A proxy is sent the whole address as the target, where a server itself would see just "/api".
  EXPECT_EQ(proxy.requests().at(0).target, "http://platform.example.invalid/api");

  // The no-proxy list sends the request directly (and so it fails to resolve).
  proxies.reset();
  proxies.emplace(http::ProxySettings{.httpProxy = proxy.url(), .noProxy = ".example.invalid"});
  EXPECT_FALSE(client.Get("/api").has_value());
  EXPECT_EQ(proxy.requestCount(), 1u);
}

TEST(HTTPClientTest, LoopbackAddressesBypassTheProxy) {
  LocalHttpServer target([](const HttpRequest&) { return Ok("{\"direct\":true}"); });
  // Nothing is expected to listen on port 1, so a request that went to this proxy would fail.
  testing::ScopedProxies proxies(http::ProxySettings{.httpProxy = "http://127.0.0.1:1"});
  HTTPClient client(target.url(), 5s);
  auto r = client.Get("/x");
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

// ---- uploads ----

TEST(HTTPClientTest, UploadSendsTextFieldsFirstThenEscapedFileParts) {
  LocalHttpServer server([](const HttpRequest&) { return Ok("{\"code\":\"OK\"}"); });
  ScratchDir dir;
  std::string a = dir.Write("root/sub dir/a.txt", "alpha");
  // The length is given because the content starts with a NUL byte, where a plain literal would
  // end.
  std::string b = dir.Write("root/b#1.bin", std::string("\0\x01\x02", 3));
  // These characters must stay unescaped in the file name. The file is empty, which also covers a
  // part without content.
  std::string c = dir.Write("root/ok-_.~$&+:=@x", "");
  // Uploads take a full address, so the base given here plays no role, but the stored headers
  // still go along.
  HTTPClient client("http://unused.invalid", 5s);
  client.SetHeader("Authorization", "Bearer t");
  auto r = client.UploadFiles(server.url() + "/upload?sig=1", dir.Join("root"),
                              {{"files", {a, b, c}}}, {{"info", "{\"name\":\"pkg\"}"}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, "{\"code\":\"OK\"}");
  auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/upload?sig=1");
  EXPECT_EQ(req.Header("Authorization"), "Bearer t");
  EXPECT_TRUE(req.Header("Content-Type").starts_with("multipart/form-data; boundary="));
  EXPECT_FALSE(req.HasHeader("Expect"));
  auto parts = ParseMultipart(req);
  // One text field and three files. A file is named by its path below the root, with the slash
  // escaped as well: "sub dir/a.txt" becomes "sub%20dir%2Fa.txt".
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].head, "Content-Disposition: form-data; name=\"info\"");
  EXPECT_EQ(parts[0].content, "{\"name\":\"pkg\"}");
  EXPECT_EQ(parts[1].head,
            "Content-Disposition: form-data; name=\"files\"; filename=\"sub%20dir%2Fa.txt\"\r\n"
            "Content-Type: application/octet-stream");
  EXPECT_EQ(parts[1].content, "alpha");
  EXPECT_EQ(parts[2].head,
            "Content-Disposition: form-data; name=\"files\"; filename=\"b%231.bin\"\r\n"
            "Content-Type: application/octet-stream");
  EXPECT_EQ(parts[2].content, std::string("\0\x01\x02", 3));
  EXPECT_EQ(parts[3].head,
            "Content-Disposition: form-data; name=\"files\"; filename=\"ok-_.~$&+:=@x\"\r\n"
            "Content-Type: application/octet-stream");
  EXPECT_EQ(parts[3].content, "");
}

TEST(HTTPClientTest, UploadFailuresBeforeSendingSendNothing) {
  LocalHttpServer server([](const HttpRequest&) { return Ok(); });
  ScratchDir dir;
  std::string good = dir.Write("root/a.txt", "a");
  // "rootx" begins with the letters of "root" but lies beside it, so comparing without a closing
  // slash would wrongly accept this file.
  std::string outside = dir.Write("rootx/b.txt", "b");
  // A directory can be opened for reading and fails only at the first read, which reaches a later
  // step than a missing file does.
  std::filesystem::create_directories(dir.Join("root/adir"));
  std::string missing = dir.Join("root/missing.txt");
  HTTPClient client("", 5s);
  struct Case {
    std::string file;
    std::string want;
  };
  std::vector<Case> cases = {
      {missing, "打开文件 " + missing + " 失败: open " + missing + ": no such file or directory"},
      {outside, "路径前缀不匹配 [文件路径: " + outside + ", 前缀: " + dir.Join("root") + "/]"},
      {dir.Join("root/adir"), "复制文件 " + dir.Join("root/adir") + " 内容失败: read " +
                                  dir.Join("root/adir") + ": is a directory"},
  };
  for (const auto& c : cases) {
    // The good file comes first, so a fault in the second must still be found before the first is
    // sent.
    auto r = client.UploadFiles(server.url() + "/u", dir.Join("root"), {{"files", {good, c.file}}},
                                {{"info", "{}"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HTTPClientTest, UploadOfAFileThatShrinksWhileSendingFailsOnThatFile) {
  ScratchDir dir;
  // Far larger than what the loopback socket buffers take in while nobody reads.
  std::string big = dir.Write("root/big.bin", std::string(64 << 20, 'x'));
  std::string small = dir.Write("root/small.bin", "s");
  // A receiver that reads the request head, then truncates the large file, and only then
  // reads the body: the client has sized the part from the whole file, cannot have sent
  // all of it yet, and must not send a part shorter than announced as success.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port is left at zero, so the kernel picks a free one, and getsockname tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/u";
  std::atomic<bool> truncatedBeforeBody{false};
  std::thread receiver([&] {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char buf[65536];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, 1);  // byte by byte: no body byte is taken in here
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // Cuts the file from 64 MiB to 10 bytes. The result is kept and asserted after the join,
    // because the test proves nothing if this step failed.
    truncatedBeforeBody = ::truncate(big.c_str(), 10) == 0;
    // A client that asked for this go-ahead may hold its body back until it comes. It is sent only
    // after the file has been cut.
    if (head.find("100-continue") != std::string::npos) {
      const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)::write(fd, cont, sizeof cont - 1);
    }
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  HTTPClient client("", 30s);
  auto r = client.UploadFiles(url, dir.Join("root"), {{"files", {small, big}}}, {});
  ::shutdown(listener, SHUT_RDWR);
  // The shutdown wakes an accept that is still waiting because the client never connected, so this
  // join can't hang. The listener is closed only once the thread is done with it.
  receiver.join();
  ::close(listener);
  ASSERT_TRUE(truncatedBeforeBody);
  ASSERT_FALSE(r.has_value()) << "a short part was sent as a whole upload";
  EXPECT_EQ(r.error().text(), "复制文件 " + big + " 内容失败: unexpected EOF");
}

// (The memory an upload holds is measured by bench/upload, against a receiver in a process
// of its own.)
TEST(HTTPClientTest, UploadKeepsFewFilesOpen) {
  ScratchDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 600; ++i) {
    // Spread over seven directories, d0 to d6; file 599 lands in d4.
    files.push_back(dir.Write("root/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                              "data" + std::to_string(i)));
  }
  LocalHttpServer server([](const HttpRequest& req) {
    return Ok("{\"parts\":" + std::to_string(req.bodyBytes) + "}");
  });
  // Leave room for only a few more descriptors than are open now: an upload that opened
  // all its files at once would fail.
  int open = 0;
  // Counts a little too many, as the listing includes ".", ".." and its own descriptor. The 64
  // added below still leave far less room than 600 files need.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++open;
    ::closedir(d);
  }
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without special rights, and that happens before any assertion on the upload can leave the
  // test.
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(open + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  HTTPClient client("", 30s);
  auto r = client.UploadFiles(server.url() + "/u", dir.Join("root"), {{"files", files}}, {});
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto parts = ParseMultipart(server.requests().at(0));
  ASSERT_EQ(parts.size(), 600u);
  EXPECT_EQ(parts[599].content, "data599");
}

// ---- downloads ----

TEST(HTTPClientTest, DownloadNamesTheFileFromContentDisposition) {
  struct Case {
    std::optional<std::string> disposition;
    std::string wantName;
  };
  // Just the last element of a given name is used: "../../etc/evil.zip" becomes "evil.zip" and
  // "dir/" becomes "dir". Percent-encoded names are decoded, and numbered pieces are joined, so
  // "part" and "s.zip" give "parts.zip". The name is "file.zip" when the header is absent, can't
  // be parsed, has no file name or gives only "..".
  std::vector<Case> cases = {
      {std::nullopt, "file.zip"},
      {"attachment; filename=\"result.tar.gz\"", "result.tar.gz"},
      {"attachment; filename=\"../../etc/evil.zip\"", "evil.zip"},
      {"attachment; filename=\"dir/\"", "dir"},
      {"attachment; filename*=UTF-8''%E7%BB%93%E6%9E%9C.zip", "结果.zip"},
      {"attachment; filename*0=\"part\"; filename*1=\"s.zip\"", "parts.zip"},
      {"attachment; filename=\"..\"", "file.zip"},
      {"attachment; filename=a.zip; filename=b.zip", "file.zip"},  // does not parse
      {"attachment; filename=\"unterminated", "file.zip"},
      {"attachment", "file.zip"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    LocalHttpServer server([&](const HttpRequest&) {
      HttpResponse r;
      r.body = "ARCHIVE";
      if (c.disposition) r.headers.push_back({"Content-Disposition", *c.disposition});
      return r;
    });
    HTTPClient client("", 5s);
    // Doesn't exist before the first case, so the download has to create both levels.
    std::string out = dir.Join("out/nested");
    auto r = client.DownloadFile(server.url() + "/pkg", out);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, out + "/" + c.wantName) << (c.disposition ? *c.disposition : "<none>");
    const std::string content = testing::ReadFileText(*r);
    EXPECT_EQ(content, "ARCHIVE");
    // Several cases end in "file.zip"; a copy left from an earlier one could hide a download that
    // wrote nothing.
    std::filesystem::remove(*r);
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("out/nested").c_str(), &st), 0);
  // The new directory should have mode 0755 less the process's umask: 022 leaves 0755, 077 leaves
  // 0700. The umask can be read only by setting it, so the lambda sets zero and at once puts the
  // old value back.
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST(HTTPClientTest, DownloadOverwritesAndWritesEmptyBodies) {
  std::string body = "second";
  LocalHttpServer server([&](const HttpRequest& req) {
    if (req.path == "/empty") return Status(204, "No Content");
    HttpResponse r;
    r.body = body;
    return r;
  });
  ScratchDir dir;
  // Longer than the new body, so a file that was overwritten but not shortened would keep a
  // visible tail.
  dir.Write("file.zip", "a much longer first content");
  HTTPClient client("", 5s);
  auto r = client.DownloadFile(server.url() + "/x", dir.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(testing::ReadFileText(*r), "second");
  // A reply without a body must still leave a file, though an empty one.
  auto e = client.DownloadFile(server.url() + "/empty", dir.Join("e"));
  ASSERT_TRUE(e.has_value()) << e.error().text();
  ASSERT_TRUE(std::filesystem::is_regular_file(*e));
  EXPECT_EQ(testing::ReadFileText(*e), "");
}

TEST(HTTPClientTest, BrokenDownloadRemovesThePartialFile) {
  LocalHttpServer server([](const HttpRequest&) {
    HttpResponse r;
    r.body = std::string(1 << 20, 'z');
    // Ends the reply well short of its 1 MiB, so the failure comes after part of the body has
    // arrived. Neither the final name nor the ".part" name may be left behind.
    r.cutAfter = 1000;
    return r;
  });
  ScratchDir dir;
  HTTPClient client("", 5s);
  auto r = client.DownloadFile(server.url() + "/cut", dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("下载文件写入失败: Get \"" + server.url() + "/cut\": "))
      << r.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir.Join("file.zip")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("file.zip.part")));
}

TEST(HTTPClientTest, DownloadFailureTexts) {
  LocalHttpServer server([](const HttpRequest&) {
    HttpResponse r;
    r.body = "x";
    return r;
  });
  ScratchDir dir;
  // A regular file where a directory is needed makes opening the target fail. The cases below fail
  // at parsing the address and at connecting, and each step has its own leading text.
  std::string blocker = dir.Write("blocker", "not a directory");
  HTTPClient client("", 5s);

  auto notFound = client.DownloadFile(server.url() + "/x", blocker);
  ASSERT_FALSE(notFound.has_value());
  EXPECT_EQ(notFound.error().text(),
            "创建本地文件失败: open " + blocker + "/file.zip: not a directory");

  auto bad = client.DownloadFile("http://[::1", dir.path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("创建请求失败: parse \"http://[::1\": "))
      << bad.error().text();

  std::string dead = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/x";
  auto refused = client.DownloadFile(dead, dir.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("请求失败: Get \"" + dead + "\": "))
      << refused.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir.Join("file.zip")));
}

// ---- removePathPrefix ----

TEST(RemovePathPrefixTest, Cases) {
  struct Case {
    std::string path, prefix;
    std::optional<std::string> want;
    std::string wantError;
  };
  // Both sides are cleaned first: "/data/x/sub/./b/../a.txt" becomes "/data/x/sub/a.txt" and
  // "/data//x" becomes "/data/x". The prefix is then compared with one closing slash, so
  // "/data/xy/a.txt" isn't below "/data/x", and neither is "/data/x" itself. The root "/" gets no
  // second slash.
  std::vector<Case> cases = {
      {"/data/x/a.txt", "/data/x", "a.txt", ""},
      {"/data/x/a.txt", "/data/x/", "a.txt", ""},
      {"/data/x/sub/./b/../a.txt", "/data//x", "sub/a.txt", ""},
      {"/data/xy/a.txt", "/data/x", std::nullopt,
       "路径前缀不匹配 [文件路径: /data/xy/a.txt, 前缀: /data/x/]"},
      {"/data/x", "/data/x", std::nullopt, "路径前缀不匹配 [文件路径: /data/x, 前缀: /data/x/]"},
      {"/a/b", "/", "a/b", ""},
  };
  for (const auto& c : cases) {
    auto r = removePathPrefix(c.path, c.prefix);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.path << " " << c.prefix << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().text(), c.wantError);
    }
  }
}

TEST(RemovePathPrefixTest, RelativeInputsResolveAgainstTheCurrentDirectory) {
  ScratchDir dir;
  // The current directory belongs to the whole process, so it is remembered here and restored
  // below.
  std::string old = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto r = removePathPrefix("code/src/main.py", "code");
  // An absolute path and a relative prefix must meet at the same absolute root.
  auto mixed = removePathPrefix(dir.Join("code/x.py"), "./code");
  // With the current directory gone, an absolute path cannot be formed.
  std::filesystem::create_directories(dir.Join("gone"));
  ASSERT_EQ(::chdir(dir.Join("gone").c_str()), 0);
  ::rmdir(dir.Join("gone").c_str());
  // The path is relative, so it needs the current directory, which has just been removed.
  auto lost = removePathPrefix("a.txt", "/x");
  // The three results are checked only after the return, so a failed check on them can't leave
  // later tests in a directory that is gone.
  ASSERT_EQ(::chdir(old.c_str()), 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "src/main.py");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(*mixed, "x.py");
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().text(), "获取绝对路径失败 [a.txt]: getwd: no such file or directory");
}

}  // namespace
}  // namespace orvalo
