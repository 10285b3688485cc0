/*
 * Supplies the PBS profile and decides which read-only queries the batch-job reviewer may run. A
 * query is first matched against reviewer_queries, whose empty prefix lists admit any arguments,
 * and then passed to ValidatePBSReviewerQuery, which leaves pbsnodes and qmgr to a check of their
 * own. Those checks work by admission: an option, verb or object that is not listed is refused.
 * They keep no state and expect the arguments already split, one string each. PBS() places the
 * check, the prompt and the tool texts in one shared object.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "hpc/profiles/profiles.h"
#include "util/text.h"

namespace korvanth::hpc::profiles {
namespace {

// The qmgr examples here must stay within what ValidateReadOnlyQmgrArgs admits: "list server" and
// "list queue NAME" are its two-word and three-word forms. The four programs named are also the
// keys of reviewer_queries.
constexpr std::string_view kPBSPrompt =
    R"(You are an autonomous reviewer for OpenPBS/PBS Pro HPC job submissions in a scientific computing cluster.

## Your Role
Hard limits (nodes, GPUs, allowed queues, array cardinality, the walltime cap) have already been
checked. You judge resource fit, script correctness and conflicts with the cluster's work.

## Your Task
Decide whether this job should be submitted as specified.

## Available Actions
- read_file, list_dir, grep_file, shell: inspect the job script and its inputs
- hpc_query: one read-only PBS query: qstat, tracejob, pbsnodes, or qmgr in read-only forms
  such as qmgr -c "list server"

## Investigation Strategy
1. Read the job script first, whether it is a file or inline content.
2. Check the select request: ncpus, mpiprocs, ngpus and memory per chunk against the workload.
3. Check that the queue fits (qstat -Q, qmgr -c "list queue NAME").
4. For an array job, check that the script consumes its array index (PBS_ARRAY_INDEX).
5. Look for the same job already queued or running.

## Decision Criteria
ALLOW when the select resources match the workload, the queue, walltime and array shape fit,
and nothing conflicts with or duplicates existing work.

BLOCK when resources are clearly wasted or insufficient, paths or dependencies are missing, an
array job does not consume its index, the same job is already queued or running, or the script
is dangerous to shared file systems.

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

// Plain ASCII ranges keep the result independent of the locale. Brackets and the hyphen let
// "node[1-3]" pass; a blank, comma, slash, "@" or "*" does not.
bool IsNodeNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '[' || c == ']';
}

// The empty string needs its own test, because all_of is true for an empty range.
bool IsNodeName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsNodeNameChar);
}

constexpr std::string_view kPBSSubmitDescription =
    "Submit an OpenPBS/PBS Pro job through qsub. This is the structured entry point; do "
    "not invoke qsub through the bash tool.\n\nRequests use portable queue, resource, "
    "dependency, and array fields. Nodes, tasks, CPUs, GPUs, and memory are rendered as "
    "an OpenPBS select resource request. Structured requests are screened by HPCReviewer "
    "before submission.";

}  // namespace

// Admits option words made of the letters a, j, l, v and x, plus at most one node name, in any
// order. No arguments at all are fine too.
bool ValidateReadOnlyPBSNodesArgs(const std::vector<std::string>& args) {
  int names = 0;
  for (const std::string& a : args) {
    if (a.size() >= 2 && a[0] == '-') {
      // The letters after the dash are tested one by one, so bundled options work: "-av" passes,
      // "-ao" fails at the "o", and a long option fails at its second dash.
      bool letters = std::all_of(a.begin() + 1, a.end(), [](char c) {
        return c == 'a' || c == 'j' || c == 'l' || c == 'v' || c == 'x';
      });
      if (!letters) return false;
      continue;
    }
    // The count rises only for a valid name: the first makes it 1, a second makes it 2 and is
    // refused.
    if (!IsNodeName(a) || ++names > 1) return false;
  }
  return true;
}

// Admits one directive of the form "list" or "print", an object type and an optional name, given
// through -c.
bool ValidateReadOnlyQmgrArgs(const std::vector<std::string>& args) {
  // Without -c, qmgr would read its directives from standard input, where this check cannot see
  // them.
  if (args.size() != 2 || args[0] != "-c") return false;
  const std::string& directive = args[1];
  // A semicolon or line break could start a second directive and "=" belongs to setting a value,
  // so "list server; delete queue q" is refused here. The test looks at the raw text, before it is
  // split into words.
  if (directive.find_first_of(";\r\n=") != std::string::npos) return false;
  std::vector<std::string> words = Fields(directive);
  // "list server" has two words and "list queue workq" three; a fourth, such as an attribute name,
  // is refused.
  if (words.size() < 2 || words.size() > 3) return false;
  if (words[0] != "list" && words[0] != "print") return false;
  static const std::vector<std::string> kObjects = {"hook",  "node",   "queue",
                                                    "sched", "server", "resource"};
  if (std::find(kObjects.begin(), kObjects.end(), words[1]) == kObjects.end()) return false;
  return words.size() == 2 || IsNodeName(words[2]);
}

// Serves as reviewer_query_check. A program added to reviewer_queries is still refused until it
// gets a branch here, since an unknown name falls through to false.
bool ValidatePBSReviewerQuery(const std::string& name, const std::vector<std::string>& args) {
  if (name == "qstat" || name == "tracejob") return true;
  if (name == "pbsnodes") return ValidateReadOnlyPBSNodesArgs(args);
  if (name == "qmgr") return ValidateReadOnlyQmgrArgs(args);
  return false;
}

const SchedulerProfile& PBS() {
  // The initialisers follow the declaration order of SchedulerProfile. Partition, gpu_type, qos,
  // extra_args and native options have no text and so are not offered. The flags for preflight,
  // confirmed cancellation and a token in the job name stay false, which is why cancel_awaiting
  // and unmatched_submission are left empty. Both sacct and scontrol turn into tracejob in the
  // reviewer's text.
  static const SchedulerProfile kProfile{
      .type = std::string(kSchedulerPBS),
      .init_defaults = StringMap{{"queue", "workq"}},
      .allow_commands = {"qstat", "qnodes", "qsub", "qdel", "qmgr"},
      .write_commands = {"qsub", "qdel", "qhold", "qrls", "qalter"},
      .read_commands = {"qstat", "tracejob", "pbsnodes", "qmgr"},
      .reviewer_prompt = kPBSPrompt,
      .reviewer_queries = {{"qstat", {}}, {"tracejob", {}}, {"pbsnodes", {}}, {"qmgr", {}}},
      .reviewer_query_check = ValidatePBSReviewerQuery,
      .shared_array_rules = true,
      .submit_command = "qsub",
      .client_paths = {"/etc/pbs.conf", "$PBS_CONF_FILE", "/var/spool/pbs/server_name",
                       "/var/spool/torque/server_name", "/run/munge"},
      .tool_texts =
          {
              .job_id = "OpenPBS/PBS Pro job ID returned by submit_hpc_job",
              .cancel_first = "Cancel an OpenPBS/PBS Pro job by its job ID.",
              .cancel_binary = "qdel",
              .cancel_mistakes = "wrong script/queue/input",
              .cancel_closing = "Prefer letting PBS reach a terminal state naturally.",
              .wait_first = "Wait for a submitted OpenPBS/PBS Pro job using the worker's "
                            "structured scheduler tracker.",
              .wait_second =
                  "Use this after submit_hpc_job when the current pipeline stage needs the final "
                  "scheduler state before it can continue. Do not hand-roll polling with "
                  "poll_wait or raw qstat: completed jobs may leave the active view, so this tool "
                  "follows the configured qstat and tracejob query path.",
              .review_tail = "\n\nAdjust the job spec (queue/nodes/gpus/walltime/script) and "
                             "retry, or report this as a pipeline failure.",
              .next_step = ". The worker follows the OpenPBS qstat and tracejob status path.",
          },
      .submit_schema =
          {
              .description = kPBSSubmitDescription,
              .queue = "OpenPBS/PBS Pro queue, e.g. 'workq' or 'gpu'",
              .nodes = "Number of PBS chunks/nodes requested (default 1)",
              .ntasks_per_node = "MPI processes per selected PBS chunk",
              .cpus_per_task = "CPUs per task used to calculate PBS ncpus",
              .gpus = "Total GPUs across the entire job",
              .memory = "Memory per selected PBS chunk, e.g. '64G'",
              .job_name = "PBS job name",
              .output_path = "Stdout file path",
              .error_path = "Stderr file path",
              .dependency = "Portable dependency expression, e.g. 'afterok:123.server'",
              .array = "PBS array indices, e.g. '1-10' or '1-10%2'",
              .account = "PBS account/project passed to qsub",
          },
      .user_terms = {{"queue/partition", "queue"},
                     {"Queue/partition", "Queue"},
                     {"partition", "queue"},
                     {"Partition", "Queue"},
                     {"Slurm", "OpenPBS"},
                     {"slurm", "OpenPBS"},
                     {"squeue", "qstat"},
                     {"sacct", "tracejob"},
                     {"scontrol", "tracejob"}},
      .records_array_expression = true,
  };
  return kProfile;
}

}  // namespace korvanth::hpc::profiles
