/*
 * Pins down the life of a stage report: refused before a stage opens, taken once, cleared by the
 * next stage, and dropped while a diagnosis runs. Each test of the control builds its own record,
 * so no state passes between them. The last test covers the key that batch jobs are tracked by.
 */
#include "pipeline/control.h"

#include <gtest/gtest.h>

namespace korvanth::pipeline {
namespace {

TEST(StageControlTest, ReportsOncePerStage) {
  auto control = NewStageControl();
  auto before = control->MarkCurrentStage("success", "", "");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "no active stage");

  control->BeginStage("align");
  ASSERT_TRUE(control->MarkCurrentStage("success", "done", R"({"a":1})"));
  auto again = control->MarkCurrentStage("failed", "", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "stage align already reported completion");

  StageCompletion snap = control->Snapshot();
  EXPECT_TRUE(snap.called);
  EXPECT_EQ(snap.stage_name, "align");
  EXPECT_EQ(snap.status, "success");
  EXPECT_EQ(snap.output, R"({"a":1})");
  // Changing the returned value must not reach the record, which shows that Snapshot hands out a
  // copy.
  snap.status = "changed";
  EXPECT_EQ(control->Snapshot().status, "success");

  control->BeginStage("call");
  snap = control->Snapshot();
  EXPECT_FALSE(snap.called);
  EXPECT_EQ(snap.stage_name, "call");
  EXPECT_EQ(control->CurrentStage(), "call");
}

TEST(StageControlTest, DiagnosisDropsReportsUntilRestored) {
  auto control = NewStageControl();
  control->BeginStage("qc");
  auto restore = control->DisableDuringDiagnosis();
  EXPECT_TRUE(control->DiagnosisActive());
  // The caller sees success although nothing is recorded.
  ASSERT_TRUE(control->MarkCurrentStage("failed", "from diagnosis", ""));
  EXPECT_FALSE(control->Snapshot().called);
  restore();
  EXPECT_FALSE(control->DiagnosisActive());
  // The dropped report did not use up the stage's single report, so this one is accepted.
  ASSERT_TRUE(control->MarkCurrentStage("success", "", ""));
  EXPECT_TRUE(control->Snapshot().called);
}

TEST(StageControlTest, HPCStageKeyPrefersName) {
  struct Case {
    std::string id, name, want;
  };
  // The first case sets both fields, and the name wins; the other two leave one empty.
  for (const Case& c : {Case{"id1", "qc", "qc"}, Case{"id1", "", "id1"}, Case{"", "qc", "qc"}}) {
    Stage stage;
    stage.id = c.id;
    stage.name = c.name;
    EXPECT_EQ(HPCStageKey(stage), c.want) << c.id << "/" << c.name;
  }
}

}  // namespace
}  // namespace korvanth::pipeline
