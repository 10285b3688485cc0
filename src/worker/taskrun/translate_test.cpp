/*
 * Checks the translation with literal inputs and the exact paths, fields and error texts they must
 * give. The path tests come first, then the run record that builds on them, then stage keys and
 * pipelines. No directory has to exist, because the paths are only computed.
 */
#include "worker/taskrun/translate.h"

#include <gtest/gtest.h>

namespace korvanth::worker::taskrun {
namespace {

// The first five names stay inside and are joined in cleaned form; the rest are climbs, absolute,
// "." or blank and must give the home itself.
TEST(ResolveRunWorkdir, StaysBeneathHome) {
  const std::string home = "/home/u";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"runs/r1", "/home/u/runs/r1"},
      {"  runs/r1  ", "/home/u/runs/r1"},
      {"a\\b", "/home/u/a/b"},
      {"./x/../y", "/home/u/y"},
      {"a//b/./c/", "/home/u/a/b/c"},
      {"x/../../y", home},
      {"../other", home},
      {"..\\other", home},
      {"/etc", home},
      {"\\etc", home},
      {"..", home},
      {".", home},
      {"", home},
      {"   ", home},
  };
  // The name is printed on failure because all cases share this one expectation.
  for (const Case& c : cases) EXPECT_EQ(ResolveRunWorkdir(home, c.name), c.want) << c.name;
}

// Covers a kept absolute path, a kept empty value, an inner climb that stays inside and two climbs
// that leave.
TEST(ResolveRuntimeBundleDir, RelativeStaysBeneathTheRunDirectory) {
  const std::string run = "/home/u/runs/r1";
  struct Case {
    // An empty error marks a case that must succeed; otherwise want is not looked at.
    std::string value, want, error;
  } cases[] = {
      {"  bundle/v2  ", run + "/bundle/v2", ""},
      {"/opt/bundle", "/opt/bundle", ""},
      {"", "", ""},
      {"a/../b", run + "/b", ""},
      {"../sibling", "", "runtime bundle directory \"../sibling\" leaves the run directory"},
      {"a/../../..", "", "runtime bundle directory \"a/../../..\" leaves the run directory"},
  };
  for (const Case& c : cases) {
    auto got = ResolveRuntimeBundleDir(run, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Fills the context with blanks, padding and escaping names, so each field shows whether it is
// trimmed, copied or resolved.
TEST(TranslateRun, RecordFromTheRunContext) {
  ::worker::v1::RunContext rc;
  rc.set_run_id("run-1");
  rc.set_pipeline_id("pipe-9");
  rc.set_project_id("proj");
  rc.set_org_id("org");
  rc.set_worker_id("w1");
  rc.set_application_version_id("av");
  // Blank on purpose: the work directory must then come from workdir_name, giving /home/u/runs/r1.
  rc.set_run_workdir_name("   ");
  rc.set_workdir_name("runs/r1");
  // Leaves the home, so project_work_dir is expected to be /home/u.
  rc.set_project_workdir_name("../escape");
  rc.set_current_stage_id("  align ");
  rc.set_workdir_mode(" isolated_v1 ");
  rc.set_platform_session_id("ps-1");
  rc.set_runtime_bundle_dir(" bundle/v2 ");
  rc.add_completed_stage_ids("qc");
  // The blank and the repeated "qc" must both survive, since completed stages are copied as they
  // are.
  rc.add_completed_stage_ids(" ");
  rc.add_completed_stage_ids("qc");
  (*rc.mutable_parameters())["n"] = "3";
  (*rc.mutable_stage_run_ids())["qc"] = "sr-1";
  (*rc.mutable_stage_attempt_ids())["qc"] = "at-1";
  (*rc.mutable_stage_workdir_names())["qc"] = "runs/r1/stages/qc";
  (*rc.mutable_stage_workdir_names())["bad"] = "/etc";
  (*rc.mutable_stage_workdir_names())[" blank "] = "";
  // Serialised before the call so that a change to any field of the message would show.
  const std::string before = rc.SerializeAsString();

  auto got = TranslateRun(&rc, "/home/u");
  ASSERT_TRUE(got) << got.error().message();
  const pipeline::Run& run = **got;
  EXPECT_EQ(rc.SerializeAsString(), before) << "the message is not changed";
  EXPECT_EQ(run.id, "run-1");
  EXPECT_EQ(run.pipeline_name, "pipe-9");
  EXPECT_EQ(run.status, "pending");
  EXPECT_EQ(run.current_stage, "align");
  EXPECT_EQ(run.workdir_mode, "isolated_v1");
  EXPECT_EQ(run.completed_stages, (std::vector<std::string>{"qc", " ", "qc"}));
  EXPECT_EQ(run.parameters.at("n"), "3");
  EXPECT_EQ(run.work_dir, "/home/u/runs/r1");
  EXPECT_EQ(run.run_work_dir, "/home/u/runs/r1");
  EXPECT_EQ(run.project_work_dir, "/home/u");
  EXPECT_EQ(run.home_dir, "/home/u");
  EXPECT_EQ(run.session_id, "ps-1");
  EXPECT_EQ(run.runtime_context.org_id, "org");
  EXPECT_EQ(run.runtime_context.project_id, "proj");
  EXPECT_EQ(run.runtime_context.worker_id, "w1");
  EXPECT_EQ(run.runtime_context.application_version_id, "av");
  // Follows from two steps: the trimmed "bundle/v2" is joined to the run directory, not to the
  // home.
  EXPECT_EQ(run.runtime_context.runtime_bundle_dir, "/home/u/runs/r1/bundle/v2");
  EXPECT_EQ(run.stage_run_ids, (std::map<std::string, std::string>{{"qc", "sr-1"}}));
  EXPECT_EQ(run.stage_attempt_ids, (std::map<std::string, std::string>{{"qc", "at-1"}}));
  // Keys are not trimmed, so " blank " keeps its spaces, while its empty name and the absolute
  // "/etc" both resolve to the home.
  EXPECT_EQ(run.stage_workdirs,
            (std::map<std::string, std::string>{
                {" blank ", "/home/u"}, {"bad", "/home/u"}, {"qc", "/home/u/runs/r1/stages/qc"}}));
  EXPECT_FALSE(run.started_at.IsZero());
}

// A missing context is accepted, but a bundle directory that climbs out makes the whole
// translation fail.
TEST(TranslateRun, AbsentContextAndRefusedBundle) {
  auto empty = TranslateRun(nullptr, "/home/u");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->id, "");
  EXPECT_EQ((*empty)->status, "pending");
  EXPECT_EQ((*empty)->work_dir, "/home/u");
  EXPECT_EQ((*empty)->project_work_dir, "/home/u");
  EXPECT_TRUE((*empty)->parameters.empty());

  ::worker::v1::RunContext rc;
  rc.set_run_workdir_name("runs/r1");
  // From /home/u/runs/r1 three steps up reach /home, so the joined path is /home/etc, outside the
  // run directory.
  rc.set_runtime_bundle_dir("../../../etc");
  auto refused = TranslateRun(&rc, "/home/u");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "runtime bundle directory \"../../../etc\" leaves the run directory");
}

// Reuses one message: a blank id yields the trimmed name, and once an id is set it wins over the
// name.
TEST(StageKeyFromDefinition, IdElseName) {
  ::worker::v1::StageDefinition s;
  EXPECT_EQ(StageKeyFromDefinition(nullptr), "");
  s.set_id("  ");
  s.set_name("  align ");
  EXPECT_EQ(StageKeyFromDefinition(&s), "align");
  s.set_id(" s1 ");
  EXPECT_EQ(StageKeyFromDefinition(&s), "s1");
}

// Translates the same definition twice, first without hooks and then with one, so the script is
// the only difference.
TEST(TranslatePipelineWithoutHooks, StagesInOrderAndHooksRefused) {
  ::worker::v1::PipelineDefinition def;
  def.set_name("p");
  def.set_sop("do it");
  auto* a = def.add_stages();
  a->set_id("a");
  a->set_name("A");
  a->set_sort_order(1);
  a->set_output_mapping_json("{}");
  auto* b = def.add_stages();
  // This stage has no name, yet it is translated like the first.
  b->set_id("b");
  b->set_sort_order(2);
  auto got = TranslatePipelineWithoutHooks(def);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ((*got)->stages.size(), 2u);
  EXPECT_EQ((*got)->name, "p");
  EXPECT_EQ((*got)->sop, "do it");
  EXPECT_EQ((*got)->stages[0]->name, "A");
  EXPECT_EQ((*got)->stages[0]->output_mapping, "{}");
  EXPECT_EQ((*got)->stages[1]->sort_order, 2);

  // On the second stage, so the refusal must come even though the first stage translates well.
  b->set_post_exec_script("echo hi");
  auto refused = TranslatePipelineWithoutHooks(def);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "stage \"b\" carries a post_exec hook, which needs hook materialisation");
}

}  // namespace
}  // namespace korvanth::worker::taskrun
