// The job set history file: reading (last line per id, damaged lines skipped and counted),
// status updates, trimming to the newest job sets, file modes, and appends from several
// writers at once.
#include "cmd/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/file_text.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

using ::testing::ElementsAre;
using testing::ReadFileText;
using testing::ScratchDir;

HistoryEntry Entry(const std::string& id, const std::string& status = "") {
  HistoryEntry e;
  e.ID = id;
  e.Time = "2024-05-01T10:00:00Z";
  e.Server = "127.0.0.1:31203";
  e.Cluster = "c-1";
  e.Image = 7;
  e.StartFile = "src/train.py";
  e.Repository = "https://user:******@git.example.com/r.git";
  e.Output = "/out/" + id;
  e.Status = status;
  return e;
}

std::vector<std::string> IDs(const HistoryRead& r) {
  std::vector<std::string> ids;
  for (const HistoryEntry& e : r.entries) ids.push_back(e.ID + ":" + e.Status);
  return ids;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST(HistoryTest, ReadTakesTheLastLinePerIDNewestFirstAndSkipsDamagedLines) {
  ScratchDir dir;
  const std::string path = dir.Write(
      "history.jsonl", ToJsonText(Entry("a")) + "\n" + "not json at all\n" +
                           ToJsonText(Entry("b")) + "\n" + "{}\n" + "\n" + R"({"id":5})" + "\n" +
                           ToJsonText(Entry("a", "Completed")) + "\n" + R"({"id":"c","ima)");
  auto read = History(path).Read();
  ASSERT_TRUE(read) << read.error().text();
  // "a" keeps its place (its first line) with the content of its last line.
  EXPECT_THAT(IDs(*read), ElementsAre("b:", "a:Completed"));
  EXPECT_EQ(read->entries[1].Output, "/out/a");
  EXPECT_EQ(read->damaged, 4u);  // garbage, no id, a number as id, a cut-off last line
  EXPECT_EQ(DamagedHistoryWarning(path, read->damaged),
            "warning: history " + path + ": skipped 4 damaged lines");

  auto missing = History(dir.Join("none/history.jsonl")).Read();
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_TRUE(missing->entries.empty());
}

TEST(HistoryTest, AddCreatesPrivateFileAndSetStatusAppendsAWholeLine) {
  ScratchDir dir;
  const std::string path = dir.Join("state/orvalo/history.jsonl");
  const History history(path);
  // Nothing to update yet: no file is made.
  ASSERT_TRUE(history.SetStatus("a", "Completed"));
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(history.Add(Entry("a")));
  ASSERT_TRUE(history.Add(Entry("b")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.Join("state/orvalo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_TRUE(history.SetStatus("a", "Failed"));
  ASSERT_TRUE(history.SetStatus("a", "Failed"));    // the same status: no new line
  ASSERT_TRUE(history.SetStatus("zzz", "Failed"));  // not in the history: left alone
  const std::vector<std::string> lines = Lines(ReadFileText(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], ToJsonText(Entry("a", "Failed")));
  auto read = history.Read();
  ASSERT_TRUE(read);
  EXPECT_THAT(IDs(*read), ElementsAre("b:", "a:Failed"));
}

// A run killed mid-write (or a full disk) leaves a last line without its end; the next
// record still lands on a line of its own, whole and readable, and so do status updates.
TEST(HistoryTest, WritesAfterACutOffOrDamagedLastLineStayWhole) {
  struct Case {
    const char* name;
    std::string tail;  // what the file ends with after one whole entry
    size_t damaged;
  };
  const std::string cut = ToJsonText(Entry("7002")).substr(0, 40);
  const std::vector<Case> cases = {
      {"a cut-off entry", cut, 1},
      {"a damaged whole line", "{not json\n", 1},
      {"a damaged line without its end", "{not json", 1},
      {"a cut-off entry after a damaged line", "{not json\n" + cut, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.Write("history.jsonl", ToJsonText(Entry("7001")) + "\n" + c.tail);
    const History history(path);
    ASSERT_TRUE(history.Add(Entry("8001")));
    auto read = history.Read();
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_THAT(IDs(*read), ElementsAre("8001:", "7001:"));
    EXPECT_EQ(read->damaged, c.damaged);

    ASSERT_TRUE(history.SetStatus("8001", "Completed"));
    read = history.Read();
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_THAT(IDs(*read), ElementsAre("8001:Completed", "7001:"));
    EXPECT_EQ(read->damaged, c.damaged);
    const std::string text = ReadFileText(path);
    EXPECT_TRUE(text.ends_with(ToJsonText(Entry("8001", "Completed")) + "\n")) << text;
  }

  // A status update is the first write after the cut.
  ScratchDir dir;
  const std::string path = dir.Write("history.jsonl", ToJsonText(Entry("7001")) + "\n" + cut);
  ASSERT_TRUE(History(path).SetStatus("7001", "Failed"));
  auto read = History(path).Read();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_THAT(IDs(*read), ElementsAre("7001:Failed"));
  EXPECT_EQ(read->damaged, 1u);
}

TEST(HistoryTest, TrimKeepsTheNewestJobSetsWithTheirLastLines) {
  ScratchDir dir;
  std::string text;
  for (size_t i = 0; i < kHistoryKeep; i++) text += ToJsonText(Entry(std::to_string(i))) + "\n";
  const std::string path = dir.Write("history.jsonl", text);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const History history(path);
  ASSERT_TRUE(history.SetStatus("1", "Stopped"));  // 1001 lines, 1000 job sets: no trim
  EXPECT_EQ(Lines(ReadFileText(path)).size(), kHistoryKeep + 1);

  ASSERT_TRUE(history.Add(Entry("new")));  // 1001 job sets: the oldest goes
  const std::vector<std::string> lines = Lines(ReadFileText(path));
  ASSERT_EQ(lines.size(), kHistoryKeep);
  EXPECT_EQ(lines.front(), ToJsonText(Entry("1", "Stopped")));
  EXPECT_EQ(lines.back(), ToJsonText(Entry("new")));
  auto read = history.Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->entries.size(), kHistoryKeep);
  EXPECT_EQ(read->entries.front().ID, "new");
  EXPECT_EQ(read->damaged, 0u);
  // No temporary file is left beside it, and the new file is private too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Status updates alone also trim, once the lines pass twice the job sets kept.
  const History small(dir.Join("small.jsonl"), 2);
  ASSERT_TRUE(small.Add(Entry("x")));
  ASSERT_TRUE(small.Add(Entry("y")));
  for (const char* s : {"Running", "Queued", "Running"}) ASSERT_TRUE(small.SetStatus("x", s));
  EXPECT_THAT(Lines(ReadFileText(dir.Join("small.jsonl"))),
              ElementsAre(ToJsonText(Entry("x", "Running")), ToJsonText(Entry("y"))));
}

// Writers that trim while others append: every line stays whole, and what is kept is the
// newest job sets. How the writers interleave is up to the scheduler (one may even finish
// before another starts), so the check is what holds for every interleaving: the kept
// entries of each writer are the newest ones it wrote, with none of its later ones missing.
TEST(HistoryTest, ConcurrentWritersLeaveWholeLines) {
  ScratchDir dir;
  const std::string path = dir.Join("history.jsonl");
  constexpr int kWriters = 4;
  constexpr int kEach = 30;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      const History history(path, 50);
      for (int i = 0; i < kEach; i++) {
        const std::string id = std::to_string(w) + "-" + std::to_string(i);
        EXPECT_TRUE(history.Add(Entry(id)));
        EXPECT_TRUE(history.SetStatus(id, "Completed"));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  auto read = History(path, 50).Read();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->damaged, 0u);
  ASSERT_EQ(read->entries.size(), 50u);
  std::map<int, std::set<int>> keptOfWriter;
  for (const HistoryEntry& e : read->entries) {
    EXPECT_EQ(e.Output, "/out/" + e.ID);
    EXPECT_EQ(e.Status, "Completed") << e.ID;
    keptOfWriter[e.ID[0] - '0'].insert(std::stoi(e.ID.substr(2)));
  }
  for (const auto& [w, kept] : keptOfWriter) {
    // A writer's entries from its oldest kept one up to its last are all there.
    const int oldest = *kept.begin();
    EXPECT_EQ(kept.size(), static_cast<size_t>(kEach - oldest)) << "writer " << w;
    EXPECT_EQ(*kept.rbegin(), kEach - 1) << "writer " << w;
  }
}

TEST(HistoryTest, FilePathFollowsTheStateDirectory) {
  struct Case {
    const char* state;
    const char* home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/s", "/h", "/s/orvalo/history.jsonl"},
      {nullptr, "/h", "/h/.local/state/orvalo/history.jsonl"},
      {"relative", "/h/", "/h/.local/state/orvalo/history.jsonl"},
      {"", "", ""},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    auto env = [&](const char* name) -> const char* {
      return std::string(name) == "XDG_STATE_HOME" ? c.state
             : std::string(name) == "HOME"         ? c.home
                                                   : nullptr;
    };
    EXPECT_EQ(HistoryFilePath(env), c.want) << (c.state ? c.state : "-");
  }
}

}  // namespace
}  // namespace orvalo
