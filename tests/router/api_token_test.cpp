// The API token: where it comes from, how a presented one is compared, and the guard that
// puts it in front of every route under a prefix of a real server.
#include "router/api_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "http/http_call.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

using testing::Call;

// The scheme matches in any letter case, and several blanks or a tab may follow it, but the token
// must match byte for byte. So "BEARER   s3cr3t-Tok  " passes, while "Bearer s3cr3t-To", one
// character short, and "Bearer s3cr3t-Tok2", one too long, both fail.
TEST(BearerTokenMatches, AcceptsExactlyTheTokenAfterTheBearerScheme) {
  const std::string token = "s3cr3t-Tok";
  const std::pair<const char*, bool> cases[] = {
      {"Bearer s3cr3t-Tok", true},
      {"bearer s3cr3t-Tok", true},
      {"BEARER   s3cr3t-Tok  ", true},
      {"Bearer\ts3cr3t-Tok", true},
      {"", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearers3cr3t-Tok", false},
      {"Basic s3cr3t-Tok", false},
      {"s3cr3t-Tok", false},
      {"Bearer s3cr3t-to", false},
      {"Bearer s3cr3t-Tok2", false},
      {"Bearer s3cr3t-To", false},
      {"Bearer S3CR3T-TOK", false},
      {"Bearer x s3cr3t-Tok", false},
  };
  for (const auto& [header, want] : cases) {
    // The header is printed in quotes so that a failing row shows its blanks.
    EXPECT_EQ(BearerTokenMatches(header, token), want) << "\"" << header << "\"";
  }
  EXPECT_FALSE(BearerTokenMatches("Bearer ", ""));  // an empty token never matches
}

// A path, once given, decides the outcome alone: a file that cannot be used is an error, and the
// variable is not tried in its place.
TEST(LoadAPIToken, FileWinsOverTheEnvironmentAndMustBeOwnerOnly) {
  testing::ScratchDir dir;
  // The result has two layers. The outer one says whether loading worked, the inner one whether
  // there is a token at all, so no file and an unset variable is a success without a token.
  auto none = LoadAPIToken("", nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(**LoadAPIToken("", "from-env"), "from-env");
  // Blanks around the variable's token are dropped as around a file's: no header could
  // present them, so the token would let no caller in.
  for (const char* padded : {" from-env", "from-env\n", "\t from-env \r\n"}) {
    auto got = LoadAPIToken("", padded);
    ASSERT_TRUE(got.has_value()) << "\"" << padded << "\"";
    EXPECT_EQ(**got, "from-env");
    EXPECT_TRUE(BearerTokenMatches("Bearer " + **got, **got));
  }
  // Only line breaks at the ends are trimmed. "from-env\n" above loads, but a break between two
  // pieces of text is refused.
  auto lines = LoadAPIToken("", "Marker-Tok-1\nMarker-Tok-2");
  ASSERT_FALSE(lines.has_value());
  EXPECT_EQ(lines.error().text(), "ORVALO_SERVER_TOKEN: the token spans several lines");
  // A variable that is set must hold a token: set to nothing it would open the API.
  for (const char* blank : {"", "   ", " \t\r\n"}) {
    auto got = LoadAPIToken("", blank);
    ASSERT_FALSE(got.has_value()) << "\"" << blank << "\"";
    EXPECT_EQ(got.error().text(),
              "ORVALO_SERVER_TOKEN is set but holds no token; set a token, or unset it to serve "
              "without one");
    // The error also carries a type, so code can recognise a blank variable without comparing
    // message text.
    EXPECT_NE(got.error().find<BlankTokenVariable>(), nullptr);
  }

  const std::string good = dir.Write("good", "  from-file \n");
  ::chmod(good.c_str(), 0600);
  EXPECT_EQ(**LoadAPIToken(good, "from-env"), "from-file");
  ::chmod(good.c_str(), 0400);
  // Owner read permission alone is enough; the owner's write bit is not required.
  EXPECT_EQ(**LoadAPIToken(good, nullptr), "from-file");

  struct Case {
    std::string content;
    unsigned mode;
    std::string error;  // after "token file: <path>"
  };
  // The first three rows hold a usable token, so only the mode can refuse them. One bit outside
  // the owner's is enough: 0640 lets the group read, 0602 lets others write.
  const Case cases[] = {
      {"Marker-Tok-1\n", 0644,
       ": group or others may access it (mode 0644); make it owner-only "
       "(chmod 600)"},
      {"Marker-Tok-1\n", 0640,
       ": group or others may access it (mode 0640); make it owner-only "
       "(chmod 600)"},
      {"Marker-Tok-1\n", 0602,
       ": group or others may access it (mode 0602); make it owner-only "
       "(chmod 600)"},
      {" \n\n", 0600, ": the file holds no token"},
      {"Marker-Tok-1\nMarker-Tok-2\n", 0600, ": the token spans several lines"},
  };
  // The counter gives each row its own file, t0 to t4, so no row inherits the mode or content of
  // the one before.
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir.Write("t" + std::to_string(n++), c.content);
    ::chmod(path.c_str(), c.mode);
    // A good variable is passed every time, so a silent fallback to it would show up here as a
    // success.
    auto got = LoadAPIToken(path, "from-env");
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().text(), "token file: " + path + c.error);
    // The refusal must not repeat the file's content, or the token would end up wherever the error
    // is printed.
    EXPECT_EQ(got.error().text().find("Marker-Tok"), std::string::npos);
  }
  auto missing = LoadAPIToken(dir.Join("missing"), "from-env");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "token file: open " + dir.Join("missing") + ": no such file or directory");
  // The file wins over a blank variable too, and a file without a token keeps its refusal.
  EXPECT_EQ(**LoadAPIToken(good, "  "), "from-file");
  // Both sources are empty here. The error has to be the file's, and it must not carry the type
  // that marks a blank variable.
  const std::string empty = dir.Write("empty", "");
  ::chmod(empty.c_str(), 0600);
  auto noToken = LoadAPIToken(empty, "");
  ASSERT_FALSE(noToken.has_value());
  EXPECT_EQ(noToken.error().text(), "token file: " + empty + ": the file holds no token");
  EXPECT_EQ(noToken.error().find<BlankTokenVariable>(), nullptr);
  auto directory = LoadAPIToken(dir.path(), nullptr);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().text(), "token file: " + dir.path() + ": not a regular file");
}

// The prefix ends at a path segment: "/api/v1" and "/api/v1/tasks" are guarded, while
// "/api/v10/other" is not, although it begins with the same characters.
TEST(RequireBearerToken, GuardsEveryRouteBelowThePrefixOnly) {
  HTTPServerOptions options;
  options.address = "127.0.0.1";
  // Port 0 lets the system pick a free port, which the calls below read back from the server.
  options.port = 0;
  HTTPServer server(options);
  auto ok = [](const HTTPRequest&) { return HTTPReply{200, kJSONContentType, R"({"ok":true})"}; };
  // This route is registered before the guard, to show that the order of the two does not matter.
  server.Handle("POST", "/api/v1/before", ok);
  RequireBearerToken(server, "/api/v1", "tok");
  // Routes added after the guard are guarded too.
  server.Handle("GET", "/api/v1/tasks", ok);
  server.Handle("GET", "/api/v1", ok);
  server.Handle("GET", "/api/v10/other", ok);
  server.HandleInline("GET", "/health", ok);
  server.Handle("GET", "/swagger/*", ok);
  Status st = server.Start();
  ASSERT_TRUE(st.has_value()) << st.error().text();

  const std::string refused =
      R"x({"code":401,"data":null,"message":"未授权: 缺少或错误的访问令牌 (Authorization: Bearer <token>)"})x";
  struct Case {
    const char* method;
    const char* path;
    bool guarded;
  };
  const Case cases[] = {
      {"POST", "/api/v1/before", true}, {"GET", "/api/v1/tasks", true},
      {"GET", "/api/v1", true},         {"GET", "/api/v10/other", false},
      {"GET", "/health", false},        {"GET", "/swagger/index.html", false},
  };
  for (const Case& c : cases) {
    auto bare = Call(server.Port(), c.method, c.path);
    auto wrong = Call(server.Port(), c.method, c.path, "", 20000, {"Authorization: Bearer nope"});
    auto right = Call(server.Port(), c.method, c.path, "", 20000, {"Authorization: Bearer tok"});
    EXPECT_EQ(right.status, 200) << c.path;
    EXPECT_EQ(right.body, R"({"ok":true})") << c.path;
    // A missing token and a wrong one get the identical reply, so the caller is not told which it
    // was.
    for (const auto* r : {&bare, &wrong}) {
      if (c.guarded) {
        EXPECT_EQ(r->status, 401) << c.path;
        EXPECT_EQ(r->body, refused) << c.path;
        EXPECT_EQ(r->contentType, kJSONContentType) << c.path;
      } else {
        // Outside the prefix a wrong token is ignored, not refused.
        EXPECT_EQ(r->status, 200) << c.path;
      }
    }
  }
  server.Stop();
}

}  // namespace
}  // namespace orvalo
