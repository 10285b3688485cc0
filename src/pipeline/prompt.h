// The texts the stage agent receives: the prompt that hands it a stage, and
// the prompt that asks it to diagnose a failed hook.
#pragma once

#include <string>
#include <string_view>

#include "pipeline/control.h"
#include "pipeline/definition.h"
#include "pipeline/run.h"

namespace korvanth::pipeline {

// The pipeline tools the stage prompt lists, in order: name and description.
struct PipelineToolEntry {
  std::string_view name;
  std::string_view description;
};
inline constexpr PipelineToolEntry kPipelineToolTable[] = {
    {"pipeline_list_stages", "List all stages in the pipeline"},
    {"pipeline_get_current_stage", "Get current stage info"},
    {"pipeline_run_script", "Execute a script in the current stage directory"},
    {"pipeline_stage_complete", "Report the agent-side stage result to the reconciler"},
};

// The stage agent's prompt for `stage` of `pipeline` in `run`. Takes the
// run's lock while it reads the record.
std::string BuildStagePrompt(const Pipeline& pipeline, const Stage& stage, const Run& run);

// The diagnosing agent's prompt for a hook of type `hook_type` ("pre_exec"
// or "post_exec") that failed with `message`. A shell hook's script text is
// shown when it has any.
std::string BuildHookFailurePrompt(const Pipeline& pipeline, const Stage& stage, const Run& run,
                                   std::string_view hook_type, const StageHook& hook,
                                   std::string_view message);

}  // namespace korvanth::pipeline
