#include "cmd/secret_text.h"

#include <gtest/gtest.h>

namespace orvalo {
namespace {

TEST(MaskSecretsInTextTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"nothing to hide", "nothing to hide"},
      {R"({"git_password":"pw","id":1})", R"({"git_password":"******","id":1})"},
      {R"({"ssh_key" : "a\"b", "x":"y"})", R"({"ssh_key" : "******", "x":"y"})"},
      {R"({"GIT_Password":"pw"})", R"({"GIT_Password":"******"})"},
      {R"({"git_password":""})", R"({"git_password":""})"},
      {R"({"git_password":"unterminated)", R"({"git_password":"******)"},
      {R"({"git_password":12345,"a":1})", R"({"git_password":******,"a":1})"},
      {R"({"git_password":)", R"({"git_password":)"},
      {R"({"note":"git_password"})", R"({"note":"git_password"})"},
      {R"({"git_url":"https://bob:tok@git.local/r.git"})",
       R"({"git_url":"https://bob:******@git.local/r.git"})"},
      {"clone https://tok@git.local/r.git now", "clone https://******@git.local/r.git now"},
      {"git@git.local:acme/r.git", "git@git.local:acme/r.git"},
      {"a ://x@y b", "a ://x@y b"},
      {"[https://u:p,w@h https://v:q@h]", "[https://u:******@h https://v:******@h]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskSecretsInText(c.in), c.want);
  }
}

}  // namespace
}  // namespace orvalo
