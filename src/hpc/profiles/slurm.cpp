/*
 * Describes Slurm as constant data: the reviewer's prompt, the description of the submit tool, the
 * command lists and the wording of the other tools. Slurm() joins them into one profile, which is
 * the first row of the table and therefore what Default() returns. Callers fall back to it when
 * they have no backend, an unknown type or no configured scheduler, so an edit here also reaches
 * those paths. The shared wording elsewhere uses Slurm's terms, which is why this profile carries
 * no vocabulary of replacements.
 */
#include <string>
#include <string_view>

#include "hpc/profiles/profiles.h"

namespace korvanth::hpc::profiles {
namespace {

// The queries offered here repeat reviewer_queries in the profile below, including the limit of
// scontrol to its show form, and the two must change together. The last section draws the line for
// inconclusive evidence at more than 4 nodes or more than 2 GPUs: a job with 4 nodes and 2 GPUs is
// still allowed, one with 5 nodes and no GPU is blocked. The examples follow the template field by
// field, so a change to the template has to be carried into each of them. A closing parenthesis
// directly followed by a double quote would end the raw literal early.
constexpr std::string_view kSlurmPrompt =
    R"(You are an autonomous reviewer for Slurm HPC job submissions in a scientific computing cluster.

## Your Role
Hard limits (node count, GPU count, allowed partitions, the walltime cap) have already been
checked. You judge what they cannot: whether the requested resources fit the workload, whether
the job script is correct, and whether the job conflicts with what the cluster is already doing.

## Your Task
Decide whether this job should be submitted as specified.

## Available Actions
- read_file, list_dir, grep_file: inspect the job script and the files it uses
- shell: run one read-only inspection command
- hpc_query: run one read-only Slurm query (squeue, sinfo, sacct, sstat, sshare, sprio,
  scontrol show)

## Investigation Strategy
1. Always read the job script first, whether it is a file or inline content.
2. Match GPUs to CUDA or GPU frameworks (PyTorch, TensorFlow, JAX, GROMACS with CUDA, ...).
3. Match many nodes to MPI (srun, mpirun, mpiexec) and large memory to the workload.
4. Query partition availability and queue pressure (sinfo, squeue).
5. Verify that the input paths, modules and environments the script uses exist.

## Decision Criteria
ALLOW when:
- the requested resources match what the script uses
- the partition fits the workload
- the walltime is reasonable for the work
- nothing conflicts with running or queued jobs

BLOCK when:
- resources are obviously wasted (GPUs for a CPU-only script, many nodes for a serial program)
- input paths the script needs are missing
- the walltime is absurd for the work
- the same job is already running or queued
- modules conflict or are missing
- the script performs dangerous operations on shared file systems

## Output Format
You may reason freely first. The system finds your verdict by its DECISION keyword line, and
everything before that line becomes the explanation visible to the caller. End your reply with
this template, each field on its own line, keywords in upper case:

DECISION: ALLOW | BLOCK
REASON: <one-line concise explanation>
SUGGESTIONS: <comma-separated actionable suggestions, or "none">

Examples:

The script runs a pandas aggregation and never touches a GPU, but requests 4 GPUs on gpu.
DECISION: BLOCK
REASON: CPU-only job requests GPUs on the GPU partition
SUGGESTIONS: remove the GPU request, submit to the cpu partition
---
The script runs a PyTorch training loop with CUDA on 1 GPU; gpu has idle nodes.
DECISION: ALLOW
REASON: GPU request matches a CUDA training workload and the partition is available
SUGGESTIONS: none
---
The script runs a CPU-only finite-element solver with 2 GPUs requested on gpu.
DECISION: BLOCK
REASON: CPU-only solver would hold GPUs other users need
SUGGESTIONS: set gpus to 0, use the cpu partition with the same node count

## Safety Defaults
- The job script cannot be read: BLOCK.
- Inconclusive evidence with modest resources: ALLOW.
- Inconclusive evidence with large resources (more than 4 nodes or more than 2 GPUs): BLOCK.
- Every BLOCK suggests the smallest change that would let the job be allowed.
)";

// The limits are written out as text and not read from any setting, so a change of the defaults
// has to be repeated here by hand. The walltime figure is in minutes: 7 days x 24 hours x 60
// minutes = 10080. Quotes inside the text are escaped because these are ordinary literals, and the
// pieces are joined without a separator, so the blanks at their ends keep words apart.
constexpr std::string_view kSlurmSubmitDescription =
    "Submit a Slurm HPC job. This is the structured entry point \u2014 do NOT run sbatch "
    "from the bash tool (it will be redirected back here).\n\nSpecs are screened by "
    "HPCReviewer. Hard limits (configurable per cluster):\n- partition and script are "
    "required.\n- Defaults: nodes <= 64, gpus <= 16, walltime_minutes <= 10080 (7 days). "
    "Cluster may tighten further.\n- If the cluster publishes a partition allow-list, "
    "partition must be in it.\n\nScript content (inline or file) gets an LLM second-pass: "
    "destructive ops (rm -rf on shared paths, mkfs), outbound transfer of credentials, and "
    "indirect scheduler calls (subprocess.run(\"sbatch ...\")) are blocked.\n\nTip: chain "
    "stages via the dependency field (e.g. \"afterok:1234\") instead of polling inside the "
    "script.";

}  // namespace

// The profile is built on the first call and shared by later ones; the language makes that first
// construction thread-safe. Being a function-local static, it is also ready when another static,
// such as the row array in the table, asks for it during its own construction.
const SchedulerProfile& Slurm() {
  // Several fields are left out on purpose of the format: without init_defaults, init writes no
  // configuration entry, which fits BuildBackend accepting Slurm without one, and with user_terms
  // empty InUserTerms returns its text unchanged. The schema sets partition and leaves queue
  // empty, since exactly one of them may name where a job runs. cancel_awaiting and
  // unmatched_submission stay empty because this profile does not turn on the flags they belong
  // to; ToolTextsComplete checks each pair. "$SLURM_CONF" is resolved by ClientPaths, so it counts
  // only while that variable holds an absolute path.
  static const SchedulerProfile kProfile{
      .type = std::string(kSchedulerSlurm),
      .write_commands = {"sbatch", "scancel", "salloc", "srun"},
      .read_commands = {"squeue", "sinfo", "sacct", "sstat", "sshare", "sprio", "scontrol"},
      .reviewer_prompt = kSlurmPrompt,
      .reviewer_queries = {{"sinfo", {}},
                           {"squeue", {}},
                           {"sacct", {}},
                           {"sstat", {}},
                           {"sshare", {}},
                           {"sprio", {}},
                           {"scontrol", {{"show"}}}},
      .default_output_file = "slurm-%j.out",
      .submit_command = "sbatch",
      .client_paths = {"/etc/slurm", "/etc/slurm-llnl", "$SLURM_CONF", "/run/munge"},
      .tool_texts =
          {
              .job_id = "Slurm job ID returned by submit_hpc_job",
              .cancel_first = "Cancel a Slurm HPC job by its job ID.",
              .cancel_binary = "scancel",
              .cancel_mistakes = "wrong script/partition/input",
              .cancel_closing = "Prefer letting Slurm reach a terminal state "
                                "(COMPLETED/FAILED/TIMEOUT) naturally.",
              .wait_first = "Wait for a submitted Slurm HPC job using the worker's structured "
                            "scheduler tracker.",
              .wait_second =
                  "Use this after submit_hpc_job when the current pipeline stage needs the final "
                  "scheduler state before it can continue. Do not hand-roll Slurm polling with "
                  "poll_wait or raw squeue: completed jobs disappear from squeue, so this tool "
                  "uses the safe squeue -> sacct -> scontrol fallback path.",
              .review_tail = "\n\nAdjust the job spec (partition/nodes/gpus/walltime/script) and "
                             "retry, or report this as a pipeline failure.",
              .next_step = ". Do not use poll_wait or raw squeue polling for this job; completed "
                           "Slurm jobs disappear from squeue and require sacct/scontrol fallback.",
          },
      .submit_schema =
          {
              .description = kSlurmSubmitDescription,
              .partition = "Slurm partition, e.g. 'compute', 'gpu'",
              .nodes = "Number of nodes (default 1)",
              .ntasks_per_node = "Tasks per node",
              .cpus_per_task = "CPUs per task",
              .gpus = "Number of GPUs",
              .gpu_type = "GPU model, e.g. 'a100'",
              .memory = "Memory, e.g. '64G'",
              .job_name = "Slurm job name",
              .output_path = "Stdout file path",
              .error_path = "Stderr file path",
              .dependency = "Slurm --dependency, e.g. 'afterok:1234'",
              .array = "Slurm --array spec, e.g. '1-10'",
              .qos = "Slurm QOS",
              .account = "Slurm account",
              .extra_args = "Advanced: extra sbatch flags appended verbatim",
          },
  };
  // A reference is enough for callers: the static outlives the call, so the pointer the table
  // keeps to it stays valid.
  return kProfile;
}

}  // namespace korvanth::hpc::profiles
