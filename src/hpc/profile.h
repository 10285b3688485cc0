// What differs between schedulers beyond the driver's plans and parsers: the
// defaults `init` writes, the command lists the sandbox and the command review
// check, the batch-job reviewer's prompt and read-only queries, the few rules
// other parts apply differently, and the texts of the batch-job tools. One
// constant profile per scheduler (hpc/profiles), handed out by its driver; it
// links nothing of the drivers, so the parts outside the worker read it
// without loading their libraries.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hpc/types.h"

namespace korvanth::hpc {

// Whether the batch-job reviewer may run one read-only query the allow list
// already admitted by name (program name, arguments).
using ReviewerQueryCheck = bool (*)(const std::string& name, const std::vector<std::string>& args);

// One word of the reviewer's and the scheduler's own word for it.
struct TermPair {
  std::string_view from;
  std::string_view to;
};

// An option of the scheduler's own that submit_hpc_job takes under
// "native_options" (a string of at most max_length characters).
struct NativeSubmitOption {
  std::string_view name;
  int max_length = 0;
  std::string_view description;
};

// The batch-job tools' texts in the scheduler's words.
struct SchedulerToolTexts {
  // The job_id parameter of cancel_hpc_job and wait_hpc_job.
  std::string_view job_id{};
  // cancel_hpc_job: its first sentence, the program it stands in for, what a
  // submission made by mistake got wrong, and its last sentence.
  std::string_view cancel_first{};
  std::string_view cancel_binary{};
  std::string_view cancel_mistakes{};
  std::string_view cancel_closing{};
  // wait_hpc_job: its first two paragraphs.
  std::string_view wait_first{};
  std::string_view wait_second{};
  // submit_hpc_job: the end of a reviewer's refusal, and what follows "call
  // wait_hpc_job with job_id=<id>" when a job was submitted.
  std::string_view review_tail{};
  std::string_view next_step{};
  // Where a cancellation waits for the scheduler to confirm it: what the
  // accepted request waits for.
  std::string_view cancel_awaiting{};
  // Where a lost submission is found again by its name: what to inspect
  // when no job has that name.
  std::string_view unmatched_submission{};
};

// The submit_hpc_job definition: its description and the descriptions of the
// parameters worded per scheduler; a parameter without one is not offered.
// A partition is required where it is offered.
struct SubmitSchemaTexts {
  std::string_view description{};
  std::string_view queue{};
  std::string_view partition{};
  std::string_view nodes{};
  std::string_view ntasks_per_node{};
  std::string_view cpus_per_task{};
  std::string_view gpus{};
  std::string_view gpu_type{};
  std::string_view memory{};
  std::string_view job_name{};
  std::string_view output_path{};
  std::string_view error_path{};
  std::string_view dependency{};
  std::string_view array{};
  std::string_view qos{};
  std::string_view account{};
  std::string_view extra_args{};
  // "native_options" and its fields, offered only when the scheduler has
  // such options and the configuration enables them.
  std::string_view native_options{};
  std::vector<NativeSubmitOption> native_option_fields{};
};

struct SchedulerProfile {
  SchedulerType type{};
  // The defaults of the `hpc.schedulers` entry `init` writes; absent when the
  // scheduler runs without an entry of its own.
  std::optional<StringMap> init_defaults{};
  // Programs `init` adds to the default sandbox allow list.
  std::vector<std::string> allow_commands{};
  // The command review's view of the scheduler's programs: those that change
  // jobs and those that only read.
  std::vector<std::string_view> write_commands{};
  std::vector<std::string_view> read_commands{};
  // The batch-job reviewer's system prompt.
  std::string_view reviewer_prompt{};
  // Program name to the word prefixes its arguments must begin with (none:
  // any arguments), and the check asked after that list.
  std::map<std::string, std::vector<std::vector<std::string>>> reviewer_queries{};
  ReviewerQueryCheck reviewer_query_check = nullptr;
  // Array jobs are judged by the review's shared array rules.
  bool shared_array_rules = false;
  // Where a job's standard output goes, in its work directory, when the
  // request names no file; empty: the scheduler's own choice.
  std::string_view default_output_file{};
  // The bare name of the submit program.
  std::string_view submit_command{};
  // What the scheduler's own programs read to reach it, beside their
  // executables: the configuration and the directory of the socket of the
  // service that vouches for the user. A sandbox that lets the programs run
  // shows these read-only. An entry that begins with "$" is the directory
  // or file an environment variable of that name holds, when it is set.
  std::vector<std::string_view> client_paths{};
  // The runtime preflight runs unless the configuration turns it off.
  bool preflight_by_default = false;
  // An accepted cancel command is not the end of a job: the job counts as
  // cancelled once the scheduler reports it so (or the run ends).
  bool confirms_cancellation = false;
  SchedulerToolTexts tool_texts{};
  SubmitSchemaTexts submit_schema{};
  // The reviewer's words as this scheduler's users know them: read left to
  // right, the first pair whose `from` begins at a place is replaced there.
  // None: the reviewer's text is shown as it is.
  std::vector<TermPair> user_terms{};
  // A job's record keeps its parsed array expression (the normalised form
  // and the expected number of tasks).
  bool records_array_expression = false;
  // The name a job is submitted under carries the submission token, so a
  // submission of unknown outcome can be found again by name.
  bool submission_name_carries_token = false;
};

}  // namespace korvanth::hpc
