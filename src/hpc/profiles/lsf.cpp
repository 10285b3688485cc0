#include <string>
#include <string_view>

#include "hpc/profiles/profiles.h"

namespace korvanth::hpc::profiles {
namespace {

constexpr std::string_view kLSFPrompt =
    R"(You are an autonomous reviewer for LSF HPC job submissions in a bioinformatics cluster.

## Your Role
Hard limits (slots, nodes, GPUs, allowed queues, the walltime cap) have already been checked. You
judge resource fit, script correctness and conflicts with the cluster's current work.

## Your Task
Decide whether this job should be submitted as specified.

## Available Actions
- read_file, list_dir, grep_file, shell: inspect the job script and its inputs
- hpc_query: one read-only LSF query: bjobs, bhist, bqueues, bhosts, bparams, busers or lsid

## Investigation Strategy
1. Read the job script first, whether it is a file or inline content.
2. Match slots, GPUs and memory to what the script runs.
3. Check that the LSF project and the queue fit the workload (bqueues, bhosts).
4. Look for the same job already pending or running (bjobs).
5. Verify the paths and modules the script needs.

## Decision Criteria
ALLOW when the resources match the workload, the queue and hosts fit, the walltime is
reasonable and nothing conflicts.

BLOCK when resources are clearly wasted or insufficient, needed paths are missing, the walltime
is absurd, the same job is already queued or running, modules conflict, or the script is
dangerous to shared file systems.

Every submission goes through the structured path that renders bsub; the query tool is
read-only and must never be used to submit, modify or kill jobs.

## Output Format
You may reason freely first; the system finds your verdict by its DECISION keyword line. End
your reply with this template, each field on its own line, keywords in upper case:

DECISION: ALLOW | BLOCK
REASON: <one-line concise explanation>
SUGGESTIONS: <comma-separated actionable suggestions, or "none">

## Safety Defaults
- The job script cannot be read: BLOCK.
- Inconclusive evidence with modest resources: ALLOW; with large resources: BLOCK.
- Every BLOCK suggests the smallest change that would let the job be allowed.
)";

}  // namespace

const SchedulerProfile& LSF() {
  static const SchedulerProfile kProfile{
      .type = std::string(kSchedulerLSF),
      .init_defaults = StringMap{{"queue", "normal"}, {"project", ""}},
      .allow_commands = {"bjobs", "bhosts", "bqueues", "bparams", "bsub", "bkill", "bacct"},
      .write_commands = {"bsub", "bkill", "bmod"},
      .read_commands = {"bjobs", "bhist", "bqueues", "bhosts", "bparams", "busers", "bugroup",
                        "bmgroup", "bpeak"},
      .reviewer_prompt = kLSFPrompt,
      .reviewer_queries = {{"bjobs", {}},
                           {"bhist", {}},
                           {"bqueues", {}},
                           {"bhosts", {}},
                           {"bparams", {}},
                           {"busers", {}},
                           {"lsid", {}}},
      .shared_array_rules = true,
      .submit_command = "bsub",
      .preflight_by_default = true,
      .confirms_cancellation = true,
  };
  return kProfile;
}

}  // namespace korvanth::hpc::profiles
