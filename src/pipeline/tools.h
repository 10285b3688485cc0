// The four tools through which a stage agent sees its run: the stage list,
// the stage in progress with its directories, a shell script of that stage,
// and the stage's report to the reconciler.
//
// The tools are bound to one run. They keep no state of their own: whether
// the stage has reported lives in the StageControl, and the run's
// current_stage decides which stage they describe. Their handlers run on the
// agent's tool threads, several at once, while the reconciler waits for the
// agent; they read the run record without its lock (only current_stage,
// completed_stages, run_work_dir and the stage directory fields, which the
// reconciler changes only while no agent runs). Every failure is an error
// result; no handler returns an error value.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/tool.h"
#include "pipeline/command_route.h"
#include "pipeline/control.h"
#include "pipeline/definition.h"
#include "pipeline/run.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::pipeline {

// The longest accepted encoding of a stage report's output object, in bytes.
inline constexpr size_t kMaxStageOutputBytes = 65536;
// The directory of a stage that holds its scripts.
inline constexpr std::string_view kStageScriptsDir = "scripts";

// pipeline_list_stages, pipeline_get_current_stage, pipeline_run_script and
// pipeline_stage_complete, in that order. The tools share ownership of the
// run, the pipeline and the control, so an agent holding them keeps all
// three alive. A null control is replaced by a fresh one that no reconciler
// reads. `run` and `pipeline` must not be null. Stage scripts run through
// `route` (the stage agent's command route) and nowhere else: without one
// every script is refused. A script is a ".sh" file of the stage's scripts/
// directory (or one of the stage's own ".sh" files that are not hooks),
// reached without following a link; its arguments are quoted into the one
// command line that is reviewed.
std::vector<core::tools::Tool> NewPipelineTools(std::shared_ptr<Run> run,
                                                std::shared_ptr<const Pipeline> pipeline,
                                                std::shared_ptr<StageControl> control,
                                                std::shared_ptr<CommandRoute> route = nullptr);

// The arguments of a script call: absent (null pointer) or null gives none;
// an array must hold only texts; a text is split by ShellSplit unless it is
// blank. Anything else fails with "args must be a string array".
Result<std::vector<std::string>> ParseScriptArgs(const nlohmann::json* value);

// Splits a text into words at blanks and tabs outside quotes. A single or
// double quote opens a quote that only the same character closes; quote
// characters are dropped, there are no escapes, a quoted part joins the text
// next to it, empty words vanish and an unclosed quote runs to the end.
std::vector<std::string> ShellSplit(std::string_view text);

// The compact encoding of a report's output object: keys in byte order at
// every level, "<", ">", "&", U+2028 and U+2029 as \u escapes, every number
// written from its double value in shortest form.
std::string EncodeStageOutput(const nlohmann::json& output);

}  // namespace korvanth::pipeline
