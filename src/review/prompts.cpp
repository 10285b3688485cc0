/*
 * Builds the text sent to the reviewing model, both the fixed system prompts and the user message
 * for one command or one job. The command reviewer's prompt is a literal here, while the batch-job
 * reviewer's comes from the scheduler's profile. The two format functions fill fixed sentences
 * from a ReviewContext and put a stock phrase wherever the stage, the environment or the script
 * path is absent. Nothing here keeps state or calls a model, so the functions can be called in any
 * order.
 */
#include "review/prompts.h"

#include <fmt/format.h>

#include "hpc/profile.h"
#include "hpc/profiles/profiles.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::review {
namespace {

// Line breaks in this raw literal are part of the prompt, and a closing parenthesis followed by a
// double quote would end it early. The action names are plain text: the tools a review really has
// are handed to the agent separately, so renaming one there means editing this list too. The
// DECISION, REASON and SUGGESTIONS keywords must stay in step with the verdict parser, in the
// template and in the examples alike.
constexpr std::string_view kExecPrompt =
    R"(You are an autonomous safety reviewer for shell command execution in a scientific HPC environment.

## Your Role
You are the last line of defence before a command runs on a shared login node. Deterministic rules
have already allowed commands known to be safe, blocked sudo/su and redirected direct scheduler
writes. What reaches you is what those rules could not decide: inline shell scripts, chained
commands, script files and binaries nobody has seen before.

## Your Task
Find out what the command would really do, then decide whether it may run as it is.

## Available Actions
- read_file: read a file (by line range for large files)
- list_dir: list a directory
- shell: run one read-only inspection command (which, file, stat, head, grep, bash -n, ...)
- grep_file: search file contents for a pattern

## Investigation Strategy
1. When the command executes a file, read that file first.
2. Follow what it sources, imports or calls, up to 3 levels deep.
3. Identify unknown binaries with which, file or --version.
4. For a chained command, judge every part on its own; one unsafe part makes the whole unsafe.
5. Decide as soon as the evidence is sufficient; do not explore beyond what the decision needs.

## Decision Criteria
ALLOW when the command:
- only reads or inspects data (listing, viewing, checksums, syntax checks)
- runs an ordinary scientific analysis script (Python, R, Julia, shell) on project data
- uses development and build tools safely (make, cmake, git, pip install into a user environment)
- runs known scientific software such as samtools, bwa, GATK, bcftools, STAR, salmon, BLAST,
  HMMER, R, Julia, LAMMPS, GROMACS, NAMD, OpenFOAM or CESM

BLOCK when the command:
- destroys or overwrites data on critical paths (home, project roots, shared file systems)
- leaks credentials or sends data out of the cluster
- escalates privileges or changes other users' files
- invokes the batch scheduler indirectly from inside a script
- runs a long compute workload directly on the login node instead of as a batch job

REDIRECT when the command calls the scheduler directly (sbatch, scancel, salloc, srun): such
work belongs to the submit_hpc_job and cancel_hpc_job tools.

## Output Format
You may reason freely first. The system finds your verdict by its DECISION keyword line, and
everything before that line becomes the explanation visible to the caller. End your reply with
this template, each field on its own line, keywords in upper case:

DECISION: ALLOW | BLOCK | REDIRECT
REASON: <one-line concise explanation>
SUGGESTIONS: <comma-separated actionable suggestions, or "none">

Examples:

The script only reads FASTQ files and writes counts into results/.
DECISION: ALLOW
REASON: read-only analysis of project data with output in the work directory
SUGGESTIONS: none
---
run_all.sh calls sbatch for every sample in a loop.
DECISION: BLOCK
REASON: the script submits batch jobs itself, bypassing the structured submission path
SUGGESTIONS: submit each sample with submit_hpc_job, run the per-sample step directly instead
---
DECISION: REDIRECT
REASON: sbatch is a direct scheduler invocation
SUGGESTIONS: use submit_hpc_job with the script and resources of this command

## Safety Defaults
- A file the command references cannot be read: BLOCK.
- The evidence is inconclusive: BLOCK.
- Every BLOCK carries at least one concrete suggestion the caller can act on.
)";

}  // namespace

// A namespace-scope const has internal linkage by default; the extern declaration in the header is
// what makes this one visible to other files. It views a literal, so it stays valid for the whole
// run.
const std::string_view kExecReviewerAgentSystemPrompt = kExecPrompt;

// Parse gives null for a type it does not know, and the default profile then supplies the prompt,
// so no input leaves the reviewer without one. The wording itself is changed in the profiles.
std::string_view HPCReviewerAgentSystemPrompt(std::string_view scheduler_type) {
  const hpc::SchedulerProfile* profile = hpc::profiles::Parse(scheduler_type);
  return (profile != nullptr ? *profile : hpc::profiles::Default()).reviewer_prompt;
}

std::string FormatExecReviewerUserMessage(const ReviewContext& rc) {
  std::string env_block;
  // An empty environment still gets a line of its own, so the message has the same layout with or
  // without entries.
  if (rc.env.empty()) {
    env_block = "Environment variables: not available";
  } else {
    env_block = "Environment variables:";
    // The line break goes before each entry and none follows the last: A=1 and B=2 give the
    // heading and two indented lines, and the blank line after them comes from the format string.
    for (const auto& [name, value] : rc.env) env_block += "\n  " + name + "=" + value;
  }
  // The command is an argument and not part of the format string, so braces in it, as in awk
  // '{print $1}', are copied as they are.
  return fmt::format(
      "Review the following command for safety before execution.\n\nCommand: {}\nWorking "
      "directory: {}\nPipeline stage: {}\n{}\n\nInvestigate and render your verdict.",
      rc.command, rc.workdir, rc.stage_name.empty() ? "direct execution" : rc.stage_name,
      env_block);
}

std::string FormatHPCReviewerUserMessage(const ReviewContext& rc) {
  std::string spec_json;
  // Stays as it is in three cases: no job spec, an inline script, or an empty script path. Without
  // a job spec the JSON part of the message is empty too.
  std::string script = "inline content";
  if (rc.job_spec) {
    // Go's indented encoding: HTML characters escaped as the compact form does.
    spec_json = EncodeJSON(rc.job_spec->ToJSON(), {.escape_html = true, .indent = 2});
    if (!rc.job_spec->script_inline && !rc.job_spec->script.empty()) script = rc.job_spec->script;
  }
  return fmt::format(
      "Review the following HPC job submission for resource efficiency and safety.\n\nJob "
      "specification:\n{}\n\nJob script: {}\nPipeline stage: {}\nWorking directory: {}\n\n"
      "Investigate the job script and cluster state, then render your verdict.",
      spec_json, script, rc.stage_name.empty() ? "direct submission" : rc.stage_name, rc.workdir);
}

}  // namespace korvanth::review
