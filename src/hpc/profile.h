// What differs between schedulers beyond the driver's plans and parsers: the
// defaults `init` writes, the command lists the sandbox and the command review
// check, the batch-job reviewer's prompt and read-only queries, and the few
// rules other parts apply differently. One constant profile per scheduler
// (hpc/profiles), handed out by its driver; it links nothing of the drivers,
// so the parts outside the worker read it without loading their libraries.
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
  // The runtime preflight runs unless the configuration turns it off.
  bool preflight_by_default = false;
  // An accepted cancel command is not the end of a job: the job counts as
  // cancelled once the scheduler reports it so (or the run ends).
  bool confirms_cancellation = false;
};

}  // namespace korvanth::hpc
