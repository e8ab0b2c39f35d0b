/*
 * Runs ValidateConfig over a table of image and command pairs and compares the exact error text,
 * which also fixes that the image is checked before the command.
 */
#include "models/validator.h"

#include <gtest/gtest.h>

namespace orvalo {
namespace {

TEST(ValidateConfigTest, Table) {
  struct Case {
    int64_t image;
    std::string command;
    std::string error;  // empty: valid
  };
  // Image -1 passes, so of these values only 0 counts as missing.
  const std::vector<Case> cases = {
      {0, "", "image is required"},
      {0, "train.py", "image is required"},
      {5, "", "command is required"},
      {5, "train.py", ""},
      {-1, "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.image) + " " + c.command);
    RunConfig cfg;
    cfg.Image = c.image;
    cfg.Command = c.command;
    Status st = ValidateConfig(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace orvalo
