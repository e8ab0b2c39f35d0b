// The Idempotency-Key's form, and the digest that tells whether a submission sent again is
// the same one.
#include "handler/idempotency_key.h"

#include <gtest/gtest.h>

#include "models/record.h"

namespace orvalo {
namespace {

InferenceSubmitTaskRequest Read(std::string_view body) {
  auto r = DecodeJson<InferenceSubmitTaskRequest>(body);
  EXPECT_TRUE(r.has_value()) << body;
  return r ? *r : InferenceSubmitTaskRequest{};
}

constexpr const char* kBody =
    R"({"version":"v1","command":"src/infer.py","code_config":{"id":1,"git_url":"https://u:pw1@git.example/r.git","git_branch":"main","git_password":"secret-1","ssh_key":""}})";

TEST(RequestDigest, SameSubmissionSameDigestWhateverTheCredentialsOrTheOrder) {
  const std::string digest = RequestDigest(Read(kBody));
  struct Case {
    const char* name;
    const char* body;
    bool same;
  } cases[] = {
      {"members reordered and spaced",
       R"({ "code_config": {"git_password":"secret-1","git_branch":"main","id":1,"git_url":"https://u:pw1@git.example/r.git","ssh_key":""}, "command":"src/infer.py", "version":"v1" })",
       true},
      {"another password and address credentials",
       R"({"version":"v1","command":"src/infer.py","code_config":{"id":1,"git_url":"https://u:pw2@git.example/r.git","git_branch":"main","git_password":"secret-2","ssh_key":""}})",
       true},
      {"another command",
       R"({"version":"v1","command":"src/other.py","code_config":{"id":1,"git_url":"https://u:pw1@git.example/r.git","git_branch":"main","git_password":"secret-1","ssh_key":""}})",
       false},
      {"another branch",
       R"({"version":"v1","command":"src/infer.py","code_config":{"id":1,"git_url":"https://u:pw1@git.example/r.git","git_branch":"dev","git_password":"secret-1","ssh_key":""}})",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestDigest(Read(c.body)) == digest, c.same) << c.name;
  }
  EXPECT_EQ(digest.size(), 64u);
}

// The digest is stored beside the key: none of the credentials may be guessed against it.
TEST(RequestDigest, DoesNotDependOnTheSecretsAtAll) {
  // Only whether a credential is given counts (a password or a key is another way in).
  InferenceSubmitTaskRequest a = Read(kBody);
  a.CodeConfig_.SshKey = "-----BEGIN KEY----- one";
  InferenceSubmitTaskRequest b = a;
  b.CodeConfig_.GitPassword = "x";
  b.CodeConfig_.SshKey = "-----BEGIN KEY----- two";
  EXPECT_EQ(RequestDigest(a), RequestDigest(b));
}

TEST(IdempotencyKeyProblem, AcceptsOneTo255VisibleASCIICharacters) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"a", true},
      {std::string(255, 'k'), true},
      {"!~:/=+", true},
      {"", false},
      {std::string(256, 'k'), false},
      {"has space", false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"\x7f", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IdempotencyKeyProblem(c.key).empty(), c.ok) << c.key;
  }
}

TEST(KeyInLines, ShowsAShortDigestNeverTheKey) {
  const std::string shown = KeyInLines("my-secret-key-123");
  EXPECT_EQ(shown.find("my-secret"), std::string::npos);
  EXPECT_EQ(shown.rfind("key-sha256:", 0), 0u);
  EXPECT_EQ(shown.size(), std::string("key-sha256:").size() + 12);
}

}  // namespace
}  // namespace orvalo
