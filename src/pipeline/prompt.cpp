/*
 * Assembles two Markdown prompts, one that hands a stage to the agent and one that asks for the
 * diagnosis of a failed hook. Both take the run's lock first and hold it until the text is
 * finished, so what they read from the run belongs to one state. Sections are appended in a fixed
 * order to one string, and line breaks at their edges are split between neighbours, so moving a
 * section can change the blank lines around it. Parameter values appear in the form PlainText
 * gives them.
 */
#include "pipeline/prompt.h"

#include <fmt/format.h>

#include "pipeline/environment.h"
#include "pipeline/hooks.h"
#include "pipeline/params.h"
#include "pipeline/run_guard.h"
#include "util/text.h"

namespace korvanth::pipeline {

namespace {

// Begins with a line break because the text before it ends in one; together they make a blank
// line. Without it Markdown would read the dashes as the underline of a heading.
constexpr std::string_view kRule = "\n---\n\n";
// Counts bytes and covers the value alone; the marker for cut text comes on top, so a shortened
// value can take up to 214 bytes.
constexpr size_t kDiagnosisParamBytes = 200;

// Reads the run without locking, so the caller must hold the RunGuard. Values are written at full
// length here, unlike in the hook prompt.
void AppendParameters(std::string& out, const Run& run) {
  out += "\n### Parameters:\n";
  if (run.parameters.empty()) {
    // Has no line break of its own: the next section starts with one, so its heading follows
    // directly. After a real list the same break gives a blank line.
    out += "- (none)";
    return;
  }
  for (const auto& [name, value] : run.parameters) {
    out += fmt::format("- {}: {}\n", name, PlainText(value));
  }
}

// Also relies on the caller's lock, since it reads the run's directories.
void AppendTask(std::string& out, const Stage& stage, const Run& run) {
  out += "\n## Your Task\n\n";
  out += fmt::format(
      "The current Stage working directory is {}. Project inputs are under {} and are "
      "read-only. Anything this stage generates goes into the Stage directory or under {}, and "
      "nowhere else. Pass the Stage directory explicitly as the `workdir` of `bash`, and use "
      "paths under the Stage directory with the filesystem tools.\n\n",
      run.StageWorkdir(&stage), run.project_work_dir, run.run_work_dir);
  // Appended as plain text, outside fmt::format, so a brace added here would need no escaping. The
  // tool it names must keep the same name as its entry in kPipelineToolTable, which the prompt
  // lists further down.
  out +=
      "Execute the current stage according to the instructions below. "
      "Call `pipeline_stage_complete` exactly once to report the agent-side outcome of this "
      "stage to the reconciler. Calling it does not necessarily complete the stage or the run "
      "in the user interface: when the stage submitted batch jobs that are still queued or "
      "running, the reconciler may keep the stage or run in `wait_hpc` until the scheduler "
      "reports those jobs terminal. Use `status=success` only after all required work is done, "
      "and `status=failed` when you are blocked or unable to complete the stage. An `output`, "
      "when given, must be a native JSON object, not a JSON string; `**` output globs are not "
      "supported. Prefer key output paths, core metrics and structured summary fields that "
      "the stage actually produced. When the Stage Instructions hold a `Required Stage Output "
      "Contract`, copy its `outputs` object exactly into `output`, keep every logical output "
      "name, and make sure every referenced file exists before completing. The current "
      "Attempt must regenerate every declared artifact under `STAGE_OUTPUT_DIR`, replace "
      "atomically only targets inside the current Attempt, and never reuse files of another "
      "Attempt. If you do not call this tool, the pipeline will pause instead of advancing.\n\n";
}

}  // namespace

std::string BuildStagePrompt(const Pipeline& pipeline, const Stage& stage, const Run& run) {
  // Held until the function returns and also covers AppendParameters and AppendTask, which take no
  // lock themselves.
  RunGuard lock(run);
  std::string out;
  out += fmt::format("## Pipeline: {}\n", pipeline.name);
  out += fmt::format("### Current Stage: {} (Dir: {})\n\n", stage.name, stage.dir_name);
  if (!stage.description.empty()) out += fmt::format("**Description:** {}\n\n", stage.description);
  // Pipeline instructions that are blank after trimming drop the heading and the rule as well, so
  // no empty section is left.
  if (std::string sop = TrimSpace(pipeline.sop); !sop.empty()) {
    out += "## Pipeline Instructions\n\n" + sop + "\n";
    out += kRule;
  }
  AppendParameters(out, run);
  // The heading is left out when nothing is completed, whereas the parameters section then says
  // (none).
  if (!run.completed_stages.empty()) {
    out += "\n### Completed Stages:\n";
    for (const std::string& done : run.completed_stages) out += fmt::format("- {}\n", done);
  }
  out += "\n### Upstream Stage Outputs:\n";
  // Gives the agent only the path of the manifest; the inputs themselves are not copied into the
  // prompt.
  out += fmt::format("- Input manifest: `{}`\n", run.StageInputsFile(&stage));
  out +=
      "- The manifest holds only the inputs this stage's front matter declares. Declared "
      "entries carry validated absolute paths: use their aliases, and do not guess or rebuild "
      "upstream Attempt paths. Older Stage paths may still be reachable, but undeclared files "
      "carry no platform guarantee of integrity or Attempt ownership.\n";
  out += kRule;
  // The instructions are an argument and not part of the format string, so braces in them are
  // printed as they are. The section appears even when they are empty.
  out += fmt::format("## Stage Instructions\n\n{}\n", stage.sop);
  out += kRule;
  AppendTask(out, stage, run);
  out += "\n## Available Tools\n";
  // Built from the table in the header, so a pipeline tool added there shows up here in the same
  // order.
  for (const PipelineToolEntry& tool : kPipelineToolTable) {
    out += fmt::format("- `{}`: {}\n", tool.name, tool.description);
  }
  // These general tools are not in the table and have to be kept up to date by hand.
  out += "- bash: Execute shell commands\n- fs_read, fs_write, fs_list: Filesystem operations\n";
  out +=
      "\nComplete the stage and report its results. Do not explain what you are doing unless "
      "the stage requires specific scripts to be run. Be concise.\n";
  return out;
}

// Puts the error and the script ahead of the environment and the task. The run is only read.
std::string BuildHookFailurePrompt(const Pipeline& pipeline, const Stage& stage, const Run& run,
                                   std::string_view hook_type, const StageHook& hook,
                                   std::string_view message) {
  RunGuard lock(run);
  std::string out = "## Hook Script Failed — Diagnose and Fix\n\n";
  out += fmt::format("**Pipeline:** {}\n", pipeline.name);
  out += fmt::format("**Stage:** {} ({})\n", stage.name, stage.dir_name);
  out += fmt::format("**Hook:** {}\n", hook_type);
  out += fmt::format("**Hook:** {}\n\n", hook.Name());
  // The message goes in unchanged, and the line break after it puts the closing fence on a line of
  // its own.
  out += fmt::format("### Error Output\n```\n{}\n```\n\n", message);
  // Only a shell hook has script text to show; for other kinds the cast gives null and the section
  // is skipped.
  if (const auto* shell = dynamic_cast<const ShellStageHook*>(&hook)) {
    const std::string& content = shell->hook().content;
    if (!TrimSpace(content).empty()) {
      out += "### Hook Script\n```bash\n" + content;
      // back() needs a non-empty string, which the trim test above ensures. A script ending
      // without a line break, such as "exit 3", would otherwise pull the closing fence onto its
      // last line.
      if (content.back() != '\n') out += '\n';
      out += "```\n\n";
    }
  }
  // Computed once because STAGE_WORKDIR and STAGE_OUTPUT_DIR both show this directory.
  const std::string workdir = run.StageWorkdir(&stage);
  out += "### Environment Variables\n";
  out += fmt::format("- PIPELINE_NAME={}\n", run.pipeline_name);
  out += fmt::format("- STAGE_NAME={}\n", stage.name);
  out += fmt::format("- STAGE_DIR={}\n", stage.dir_name);
  out += fmt::format("- WORKDIR={}\n", run.work_dir);
  out += fmt::format("- PROJECT_WORKDIR={}\n", HookProjectWorkdir(run));
  out += fmt::format("- RUN_WORKDIR={}\n", HookRunWorkdir(run));
  out += fmt::format("- STAGE_WORKDIR={}\n", workdir);
  out += fmt::format("- STAGE_ROOT_WORKDIR={}\n", run.StageRootWorkdir(&stage));
  out += fmt::format("- STAGE_OUTPUT_DIR={}\n", workdir);
  out += fmt::format("- RUN_ID={}\n", run.id);
  for (const auto& [name, value] : run.parameters) {
    std::string text = PlainText(value);
    // A value of exactly 200 bytes stays whole. One of 300 single-byte letters is cut to 200 and
    // marked, so the agent can tell that it is incomplete.
    if (text.size() > kDiagnosisParamBytes) {
      text = std::string(TruncateBytesUTF8(text, kDiagnosisParamBytes)) + "...[truncated]";
    }
    // Shows the parameter under its variable name and not its declared one: max-reads is listed as
    // PARAM_MAX_READS.
    out += fmt::format("- {}={}\n", ParamEnvName(name), text);
  }
  out += "\n---\n\n## Your Task\n\n";
  out +=
      "The hook script above failed during pipeline execution. "
      "Diagnose the root cause without mutating the run or Stage outputs.\n"
      "- Use the embedded hook content; platform-managed hooks are immutable.\n"
      "- The current working directory is a dedicated diagnostic scratch directory.\n"
      "- You may write a candidate patch only inside diagnostic scratch.\n"
      "- Do not execute the application workload or create files in Stage outputs.\n"
      "- Return a concise diagnosis and proposed patch; immutable hooks are not modified or "
      "retried automatically.\n\n"
      "**IMPORTANT: Do NOT call `pipeline_stage_complete`. Just diagnose and fix the issue; the "
      "hook will be retried automatically after your response.**\n";
  return out;
}

}  // namespace korvanth::pipeline
