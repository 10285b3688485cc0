/*
 * Supplies the one constant profile that describes LSF to the rest of the program: defaults,
 * command lists, the reviewer's prompt and queries, and the texts of the batch-job tools. It holds
 * data and no decisions; what a field leads to is decided by the code that reads it. The two long
 * texts are constants of their own, and LSF() ties them together with the remaining values in a
 * single object. Fields it does not set keep the defaults declared in hpc/profile.h, and some of
 * those defaults carry meaning, such as a parameter not being offered.
 */
#include <string>
#include <string_view>

#include "hpc/profiles/profiles.h"

namespace korvanth::hpc::profiles {
namespace {

// The raw string goes to the reviewer exactly as typed, so line breaks and indentation are part of
// the text, and a closing parenthesis directly followed by a double quote would end it early. The
// programs listed under hpc_query are the same seven as the keys of reviewer_queries below; change
// both together, or the reviewer is told of a query it cannot run. The upper-case keywords of the
// output template are what the verdict is found by, so rewording them also affects whatever reads
// the reply.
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

constexpr std::string_view kLSFSubmitDescription =
    "Submit an IBM Spectrum LSF 10.1+ job through bsub. This is the structured entry "
    "point; do not invoke bsub through the bash tool.\n\nRequests use portable queue, "
    "slot, memory, GPU, dependency, and array fields. LSF stdout defaults use %J for the "
    "job ID and %I for an array index. Structured requests are screened by HPCReviewer "
    "before submission.";

}  // namespace

// The profile is built during the first call and shared by later ones. C++ guarantees that this
// happens once even when several threads arrive together, and building it inside the function
// avoids depending on the order in which source files initialise their globals.
const SchedulerProfile& LSF() {
  // The initialisers must keep the order in which SchedulerProfile declares its fields. An empty
  // prefix list in reviewer_queries admits any arguments, and with no reviewer_query_check set
  // nothing further is asked. Partition, cpus_per_task, qos and extra_args have no text, so they
  // are not offered. The native option lengths count characters while the limits in their texts
  // count UTF-8 bytes: 59 two-byte characters fit the schema but make 118 bytes. Without the
  // "queue/partition" pair in user_terms, that phrase would come out as "queue/queue".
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
      .client_paths = {"/etc/lsf.conf", "$LSF_ENVDIR", "/opt/lsf/conf", "/usr/share/lsf/conf"},
      .preflight_by_default = true,
      .confirms_cancellation = true,
      .tool_texts =
          {
              .job_id = "IBM Spectrum LSF job ID returned by submit_hpc_job",
              .cancel_first = "Cancel an IBM Spectrum LSF job by its job ID.",
              .cancel_binary = "bkill",
              .cancel_mistakes = "wrong script/queue/input",
              .cancel_closing = "Prefer letting LSF reach a terminal state naturally.",
              .wait_first = "Wait for a submitted IBM Spectrum LSF job using the worker's "
                            "structured scheduler tracker.",
              .wait_second =
                  "Use this after submit_hpc_job when the current pipeline stage needs the final "
                  "scheduler state before it can continue. Do not hand-roll polling with "
                  "poll_wait or raw bjobs: completed jobs may leave the active view, so this tool "
                  "follows the configured bjobs and bhist query path.",
              .review_tail = "\n\nAdjust the job spec (queue/slots/gpus/walltime/script) and "
                             "retry, or report this as a pipeline failure.",
              .next_step = ". The worker follows the IBM Spectrum LSF bjobs and bhist status path.",
              .cancel_awaiting = "waiting for bjobs/bhist terminal confirmation",
              .unmatched_submission = "inspect bjobs and bhist",
          },
      .submit_schema =
          {
              .description = kLSFSubmitDescription,
              .queue = "IBM Spectrum LSF queue, e.g. 'normal' or 'gpu'",
              .nodes = "Number of hosts requested (default 1)",
              .ntasks_per_node = "LSF slots per selected host",
              .gpus = "Number of GPUs",
              .gpu_type = "GPU model, e.g. 'a100'",
              .memory = "Memory reserved per selected host, e.g. '64G'",
              .job_name = "LSF job name",
              .output_path = "Stdout file path; LSF %J and %I tokens are supported",
              .error_path = "Stderr file path; omitted means stderr remains joined with stdout",
              .dependency = "Portable dependency expression, e.g. 'afterok:1234'",
              .array = "LSF array indices, e.g. '1-10'",
              .account = "LSF project name passed to bsub",
              .native_options = "Administrator-enabled, structured IBM Spectrum LSF options",
              .native_option_fields =
                  {
                      {"application_profile", 59,
                       "LSF application profile passed with bsub -app; server validates at most "
                       "59 UTF-8 bytes and schema length is advisory"},
                      {"service_class", 59,
                       "LSF service class passed with bsub -sla; server validates at most 59 "
                       "UTF-8 bytes and schema length is advisory"},
                      {"reservation_id", 120,
                       "LSF advance reservation ID passed with bsub -U; server validates at most "
                       "120 UTF-8 bytes and schema length is advisory"},
                  },
          },
      .user_terms = {{"queue/partition", "queue"},
                     {"Queue/partition", "Queue"},
                     {"partition", "queue"},
                     {"Partition", "Queue"},
                     {"Slurm", "IBM Spectrum LSF"},
                     {"slurm", "IBM Spectrum LSF"},
                     {"squeue", "bjobs"},
                     {"sacct", "bhist"},
                     {"scontrol", "bhist"}},
      .records_array_expression = true,
      .submission_name_carries_token = true,
  };
  // The object lives until the program ends and its views point at string literals, so a caller
  // may hold on to the reference or to a view taken from it.
  return kProfile;
}

}  // namespace korvanth::hpc::profiles
