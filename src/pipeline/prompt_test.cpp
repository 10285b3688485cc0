/*
 * Checks the two prompts by looking for exact pieces of text in them, not by comparing them whole.
 * Several pieces run across the border of two sections, which fixes the blank lines and the order
 * there. Each check starts from a new Fixture and changes only the run fields it is about.
 */
#include "pipeline/prompt.h"

#include <gtest/gtest.h>

#include "pipeline/hooks.h"

namespace korvanth::pipeline {
namespace {

// Sets no description and no pipeline instructions; the first case relies on this when it expects
// those sections to be absent.
struct Fixture {
  Fixture() {
    pipeline.name = "demo";
    // Id and name are equal, so the expected path qc.json does not show which of the two it is
    // built from.
    stage.id = stage.name = "qc";
    stage.dir_name = "02-qc";
    stage.sop = "Check the reads.";
    run.id = "run-1";
    run.pipeline_name = "demo";
    run.work_dir = "/w";
  }
  Pipeline pipeline;
  Stage stage;
  // Name lookup before :: passes over variables, so this names the namespace and not the member
  // pipeline above.
  pipeline::Run run;
};

bool Has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// One case has an empty run and the other fills both lists, so the optional sections are seen
// absent and present. The parameters are given as reads, mode but expected as mode, reads, because
// they are kept in name order.
TEST(StagePromptTest, BlocksFollowTheRun) {
  struct Case {
    const char* name;
    RunParameters params;
    std::vector<std::string> completed;
    std::vector<std::string> want, absent;
  };
  const Case cases[] = {
      {"no parameters, nothing completed",
       {},
       {},
       {"## Pipeline: demo\n### Current Stage: qc (Dir: 02-qc)\n\n\n### Parameters:\n- (none)\n"
        "### Upstream Stage Outputs:\n- Input manifest: `/w/inputs/stages/qc.json`\n",
        "## Stage Instructions\n\nCheck the reads.\n\n---\n\n\n## Your Task\n\n",
        "- `pipeline_stage_complete`: Report the agent-side stage result to the reconciler\n"
        "- bash: Execute shell commands\n"},
       {"### Completed Stages:", "**Description:**", "## Pipeline Instructions"}},
      {"parameters and completed stages",
       {{"reads", 12}, {"mode", "fast"}},
       {"align"},
       {"### Parameters:\n- mode: fast\n- reads: 12\n\n### Completed Stages:\n- align\n"},
       {"- (none)"}},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so parameters do not carry over to the next.
    Fixture f;
    f.run.parameters = c.params;
    f.run.completed_stages = c.completed;
    const std::string prompt = BuildStagePrompt(f.pipeline, f.stage, f.run);
    // Prints the whole prompt on a mismatch, since a missing piece alone does not show what stands
    // in its place.
    for (const auto& part : c.want) EXPECT_TRUE(Has(prompt, part)) << c.name << "\n" << prompt;
    for (const auto& part : c.absent) EXPECT_FALSE(Has(prompt, part)) << c.name;
  }
}

TEST(HookFailurePromptTest, ShowsScriptEnvironmentAndCutsLongParameters) {
  Fixture f;
  // The first name shows the change to capitals and underscore, and the second value is 100 bytes
  // over the limit.
  f.run.parameters = {{"max-reads", 5}, {"blob", std::string(300, 'b')}};
  auto hook = std::make_shared<ShellHook>();
  hook->script_path = "/p/stages/qc/pre_exec.sh";
  // Has no final line break, so the expected block also proves that one is added before the
  // closing fence.
  hook->content = "exit 3";
  ShellStageHook shell(hook);
  const std::string prompt = BuildHookFailurePrompt(f.pipeline, f.stage, f.run, "pre_exec", shell,
                                                    "hook failed: exit status 3\nOutput: ");
  for (std::string_view part : {
           std::string_view("## Hook Script Failed — Diagnose and Fix\n\n**Pipeline:** demo\n"
                            "**Stage:** qc (02-qc)\n**Hook:** pre_exec\n"
                            "**Hook:** shell:/p/stages/qc/pre_exec.sh\n\n### Error Output\n```\n"
                            "hook failed: exit status 3\nOutput: \n```\n\n"
                            "### Hook Script\n```bash\nexit 3\n```\n\n"),
           std::string_view("- RUN_ID=run-1\n"),
           std::string_view("- PARAM_MAX_READS=5\n"),
       }) {
    EXPECT_TRUE(Has(prompt, part)) << part << "\n" << prompt;
  }
  EXPECT_TRUE(Has(prompt, "- PARAM_BLOB=" + std::string(200, 'b') + "...[truncated]\n"));
  // Together with the line above this fixes the cut at exactly 200: a longer run of the letter
  // must not appear anywhere in the prompt.
  EXPECT_FALSE(Has(prompt, std::string(201, 'b')));
}

}  // namespace
}  // namespace korvanth::pipeline
