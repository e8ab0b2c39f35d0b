/*
 * Checks how whole-log snapshots are turned into incremental output. The first test gives
 * DiffLogSnapshots pairs of texts; the others feed a LogFollower a series of snapshots and collect
 * what reaches its sink. Order matters there, because an update is compared with the snapshot
 * given before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/trainlog/log_follower.h"

namespace orvalo {
namespace {

TEST(DiffLogSnapshots, GrowthShrinkAndReplacement) {
  struct Case {
    const char* name;
    // A restart is expected whenever previous is not a prefix of current, and text is then all of
    // current. Otherwise text is just the tail: "a\nb" to "a\nbc\n" gives "c\n".
    std::string previous, current;
    bool restarted;
    std::string text;
  };
  std::vector<Case> cases = {
      {"first fetch", "", "a\nb\n", false, "a\nb\n"},
      {"grows", "a\n", "a\nb\nc", false, "b\nc"},
      {"grows inside a line", "a\nb", "a\nbc\n", false, "c\n"},
      {"unchanged", "a\nb\n", "a\nb\n", false, ""},
      {"empty again", "", "", false, ""},
      {"shrinks", "a\nb\n", "a\n", true, "a\n"},
      {"emptied", "a\n", "", true, ""},
      {"replaced, longer", "a\nb\n", "x\nb\nc\n", true, "x\nb\nc\n"},
      {"replaced, same length", "run 1\n", "run 2\n", true, "run 2\n"},
  };
  for (const auto& c : cases) {
    LogDelta d = DiffLogSnapshots(c.previous, c.current);
    EXPECT_EQ(d.restarted, c.restarted) << c.name;
    EXPECT_EQ(d.text, c.text) << c.name;
  }
}

TEST(LogFollower, EchoesOnlyNewPartsAndMarksARestart) {
  std::string shown;
  int calls = 0;
  LogFollower f([&](std::string_view t) {
    ++calls;
    shown.append(t);
  });
  f.Update("");
  f.Update("step 1\n");
  f.Update("step 1\nstep 2\n");
  f.Update("step 1\nstep 2\n");  // nothing new: the sink is not called
  f.Update("new run\n");         // replaced
  f.Update("new run\nstep 1\n");
  f.Update("");  // emptied: only the marker
  EXPECT_EQ(shown,
            "step 1\nstep 2\n--- log restarted ---\nnew run\nstep 1\n--- log restarted ---\n");
  // Seven updates, two of them silent (the first empty one and the unchanged one), so a restart
  // sends marker and new text in one call.
  EXPECT_EQ(calls, 5);
}

TEST(LogFollower, APrimedSnapshotIsNotShownAgain) {
  // What `logs --tail N -f` does: the caller shows part of the first snapshot itself.
  std::string shown;
  LogFollower f([&](std::string_view t) { shown.append(t); });
  f.Prime("step 1\nstep 2\n");
  f.Update("step 1\nstep 2\n");
  f.Update("step 1\nstep 2\nstep 3\n");
  f.Update("rewritten\n");
  EXPECT_EQ(shown, "step 3\n--- log restarted ---\nrewritten\n");
}

}  // namespace
}  // namespace orvalo
