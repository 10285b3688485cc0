/*
 * Checks that a stage's key falls back from ID to name, that lookup uses that key, and that the
 * reserved prefix must match in full.
 */
#include "pipeline/definition.h"

#include <gtest/gtest.h>

namespace korvanth::pipeline {
namespace {

TEST(StageKeyTest, IdElseName) {
  struct Case {
    std::string id, name, want;
  } cases[] = {{"s1", "Align", "s1"}, {"", "Align", "Align"}, {"", "", ""}};
  for (const Case& c : cases) {
    Stage s;
    s.id = c.id;
    s.name = c.name;
    EXPECT_EQ(StageKey(s), c.want) << c.id << "/" << c.name;
  }
  Pipeline p;
  p.stages.push_back(std::make_shared<Stage>(Stage{.id = "a", .name = "A"}));
  p.stages.push_back(std::make_shared<Stage>(Stage{.name = "B"}));
  EXPECT_EQ(FindStageByKey(p, "B"), p.stages[1].get());
  // The first stage has the ID "a", so its name "A" is not its key and finds nothing.
  EXPECT_EQ(FindStageByKey(p, "A"), nullptr);
}

TEST(ReservedOutputTest, Prefix) {
  EXPECT_TRUE(IsReservedOutputName("_quorvel_log"));
  EXPECT_FALSE(IsReservedOutputName("quorvel_log"));
  EXPECT_FALSE(IsReservedOutputName("_quorvel"));
}

}  // namespace
}  // namespace korvanth::pipeline
