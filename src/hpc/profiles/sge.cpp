/*
 * Describes Sun Grid Engine as constant data: a prompt for the job reviewer, wording for the
 * tools, lists of programs, a vocabulary and one function that judges reviewer queries. SGE()
 * binds them into a single profile, which the table lists last and Find returns for its type. The
 * query check travels inside the profile as a field, so a caller that holds a profile can apply
 * the rule without knowing the scheduler. The prompt, reviewer_queries and the check name the same
 * four query programs, so a change to one has to be made in all three.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "hpc/profiles/profiles.h"
#include "util/text.h"

namespace korvanth::hpc::profiles {
namespace {

// The raw literal ends at the first closing parenthesis directly followed by a double quote, so
// that pair must not occur in the text; line breaks inside it become part of the prompt. The
// prompt tells the model that its verdict is found by the DECISION line, which makes the
// template's keywords a contract with whatever reads the reply rather than free wording.
constexpr std::string_view kSGEPrompt =
    R"(You are an autonomous reviewer for Sun Grid Engine (SGE) HPC job submissions in a scientific computing cluster.

## Your Role
Hard limits (slots, GPUs, allowed queues, array cardinality, the walltime cap) have already been
checked. You judge resource fit, script correctness and conflicts with the cluster's work.

## Your Task
Decide whether this job should be submitted as specified.

## Available Actions
- read_file, list_dir, grep_file, shell: inspect the job script and its inputs
- hpc_query: one read-only SGE query: qstat, qacct, qhost, or qconf in its show forms (-s...)

## Investigation Strategy
1. Read the job script first, whether it is a file or inline content.
2. Check the slots against the script's threading and MPI use.
3. Check the parallel environment (qconf -spl, qconf -sp NAME) against the workload.
4. Check h_rt, h_vmem and gpu=N against what the script does.
5. For an array job, check that the script consumes its task index (SGE_TASK_ID).

## Decision Criteria
ALLOW when the slots, parallel environment, limits and array shape match the workload, the
queue fits, and nothing conflicts with or duplicates existing work.

BLOCK when resources are clearly wasted or insufficient, the parallel environment does not fit
the workload, paths or dependencies are missing, an array job does not consume its index, the
same job is already queued or running, or the script is dangerous to shared file systems.

The scheduler surface is strictly read-only: never mutate, submit, delete, alter, hold, release
or signal anything.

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

// Adjacent literals are joined with nothing between them, so a piece that stops in mid-sentence
// has to end in a blank. The parallel environment the text calls configured has a starting value
// in init_defaults, "smp".
constexpr std::string_view kSGESubmitDescription =
    "Submit a Sun Grid Engine (SGE) job through qsub. This is the structured entry "
    "point; do not invoke qsub through the bash tool.\n\nRequests use portable queue, "
    "slot, memory, GPU, dependency, and array fields. Multi-slot requests use the "
    "configured parallel environment (PE). Structured requests are screened by "
    "HPCReviewer before submission.";

}  // namespace

// Names are compared exactly, so a path such as "/usr/bin/qstat" is refused. Being a read command
// of the profile is not enough either: qping is listed there and still gets false here.
bool ValidateSGEReviewerQuery(const std::string& name, const std::vector<std::string>& args) {
  if (name == "qhost" || name == "qstat" || name == "qacct") return true;
  // The show option has to come first: {"-sq", "all.q"} passes, while {"all.q", "-sq"} and {"-mq"}
  // do not. The empty test must stay in front, as args[0] of an empty vector is undefined.
  if (name == "qconf") return !args.empty() && args[0].size() >= 2 && args[0].starts_with("-s");
  return false;
}

const SchedulerProfile& SGE() {
  // Designated initializers must follow the order in which the struct declares its fields.
  // init_defaults goes with the rule in BuildBackend that a scheduler other than the default needs
  // an entry of its own. By the schema's wording, nodes 4 with ntasks_per_node 8 asks for 32
  // slots, while memory is per slot and gpus covers the entire job. In user_terms,
  // "queue/partition" needs its own pair: without it the text would become "queue/queue". Upper
  // and lower case forms are separate pairs because InUserTerms compares exactly.
  static const SchedulerProfile kProfile{
      .type = std::string(kSchedulerSGE),
      .init_defaults = StringMap{{"queue", "all.q"}, {"parallel_environment", "smp"}},
      .allow_commands = {"qstat", "qhost", "qconf", "qsub", "qmod", "qdel", "qacct"},
      .write_commands = {"qsub", "qdel", "qmod", "qhold", "qrls", "qalter"},
      .read_commands = {"qstat", "qacct", "qhost", "qconf", "qping"},
      .reviewer_prompt = kSGEPrompt,
      .reviewer_queries = {{"qstat", {}}, {"qacct", {}}, {"qhost", {}}, {"qconf", {}}},
      .reviewer_query_check = ValidateSGEReviewerQuery,
      .submit_command = "qsub",
      .client_paths = {"$SGE_ROOT", "/var/lib/gridengine", "/opt/sge", "/etc/gridengine"},
      .tool_texts =
          {
              .job_id = "Sun Grid Engine job ID returned by submit_hpc_job",
              .cancel_first = "Cancel a Sun Grid Engine (SGE) job by its job ID.",
              .cancel_binary = "qdel",
              .cancel_mistakes = "wrong script/queue/input",
              .cancel_closing = "Prefer letting SGE reach a terminal state naturally.",
              .wait_first = "Wait for a submitted Sun Grid Engine (SGE) job using the worker's "
                            "structured scheduler tracker.",
              .wait_second =
                  "Use this after submit_hpc_job when the current pipeline stage needs the final "
                  "scheduler state before it can continue. Do not hand-roll polling with "
                  "poll_wait or raw qstat: completed jobs may leave the active qstat view, so this "
                  "tool follows the configured qstat and qacct query path.",
              .review_tail = "\n\nAdjust the job spec (queue/slots/gpus/walltime/script) and "
                             "retry, or report this as a pipeline failure.",
              .next_step = ". The worker follows the SGE qstat and qacct status path.",
          },
      .submit_schema =
          {
              .description = kSGESubmitDescription,
              .queue = "Sun Grid Engine (SGE) queue, e.g. 'all.q'",
              .nodes = "Number of SGE slots when no per-slot count is set; otherwise multiplied "
                       "by slots per host",
              .ntasks_per_node = "SGE slots per host used with nodes to calculate total slots",
              .cpus_per_task = "Legacy slots-per-task value used when ntasks_per_node is not set",
              .gpus = "Total GPUs across the entire job",
              .memory = "Memory per slot, e.g. '64G'",
              .job_name = "SGE job name",
              .output_path = "Stdout file path",
              .error_path = "Stderr file path",
              .dependency = "Portable dependency expression, e.g. 'afterok:1234'",
              .array = "SGE array indices, e.g. '1-10' or '1-10%2'",
              .account = "SGE account/project passed to qsub",
          },
      .user_terms = {{"queue/partition", "queue"},
                     {"Queue/partition", "Queue"},
                     {"partition", "queue"},
                     {"Partition", "Queue"},
                     {"Slurm", "Sun Grid Engine"},
                     {"slurm", "Sun Grid Engine"},
                     {"squeue", "qstat"},
                     {"sacct", "qacct"},
                     {"scontrol", "qconf"}},
      .records_array_expression = true,
  };
  return kProfile;
}

}  // namespace korvanth::hpc::profiles
