// The manual pages the build made (<build>/man/man1): the help's own texts as written, in
// any language, and the sections written once beside the help (ENVIRONMENT from the README's
// table, EXIT STATUS, FILES and EXAMPLES), read back with `man`.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cmd/run_binary.h"
#include "deploy/deploy_support.h"

namespace orvalo::testing {
namespace {

using deploy::BinaryDir;
namespace fs = std::filesystem;

// A page as `man` renders it for a wide terminal, each run of spaces made one (a justified
// line spreads its words).
ProcessResult Render(const std::string& page) {
  ProcessResult r =
      RunProcess("/usr/bin/man", {"-l", "-P", "cat", (BinaryDir() / "man/man1" / page).string()},
                 {{"MANWIDTH", "200"}, {"LC_ALL", "C.UTF-8"}});
  r.out = std::regex_replace(r.out, std::regex(" +"), " ");
  return r;
}

TEST(ManualPages, HoldTheHelpAsWrittenAndTheSectionsBesideIt) {
  ASSERT_TRUE(fs::is_regular_file(BinaryDir() / "man/man1/orvalo-train.1"))
      << "build the man-pages target (needs help2man)";
  // The page's source holds the help's Chinese option texts, not question marks.
  const std::string source = ReadFileText(BinaryDir() / "man/man1/orvalo-train.1");
  EXPECT_NE(source.find("资源规格"), std::string::npos) << source;
  EXPECT_EQ(source.find("??"), std::string::npos) << source;

  struct Page {
    std::string name;
    std::vector<std::string> texts;  // each must be in the rendered page
  };
  const std::vector<Page> pages = {
      {"orvalo.1", {"ENVIRONMENT", "ORVALO_SERVER_TOKEN", "FILES", "history.jsonl", "EXAMPLES"}},
      {"orvalo-train.1",
       {"资源规格", "ENVIRONMENT", "NACOS_HOST", "EXIT STATUS", "130 / 143", "FILES",
        "/remote-logs/", "EXAMPLES", "orvalo train --spec run.yaml"}},
      {"orvalo-server.1",
       {"ENVIRONMENT", "ORVALO_HOST", "ORVALO_PORT", "EXIT STATUS", "EXAMPLES", "server.env"}},
      {"orvalo-status.1",
       {"EXIT STATUS", "does not know the job set", "cannot be reached", "EXAMPLES",
        "orvalo status 8001 --json"}},
      {"orvalo-logs.1", {"EXIT STATUS", "does not know the job set", "cannot be reached"}},
      {"orvalo-attach.1", {"EXIT STATUS", "does not know the job set", "cannot be reached"}},
  };
  for (const Page& page : pages) {
    ProcessResult r = Render(page.name);
    ASSERT_EQ(r.exit_status, 0) << page.name << "\n" << r.err;
    for (const std::string& text : page.texts) {
      EXPECT_NE(r.out.find(text), std::string::npos) << page.name << ": no " << text << "\n"
                                                     << r.out;
    }
  }
  // The server's variables are on the server's page, not on the status page.
  EXPECT_EQ(Render("orvalo-status.1").out.find("ORVALO_SERVER_TOKEN"), std::string::npos);
}

}  // namespace
}  // namespace orvalo::testing
