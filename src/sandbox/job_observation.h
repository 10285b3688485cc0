// Noticing batch jobs submitted through the shell (sbatch), so the worker can
// track them like jobs it submitted itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/types.h"

namespace korvanth::sandbox {

struct JobObservation {
  std::string command;
  std::string external_job_id;
  std::string scheduler_type;
  std::string job_name;
  std::string queue_name;
  std::string node_list;  // never filled here
  std::string stdout_path;
  std::string stderr_path;
  std::string submit_script_ref;
  std::string native_status;
  std::string normalized_status;
  std::string submitted_at;  // RFC 3339, local time with its offset
};

// Called on the run's own thread; must be safe for concurrent calls.
using JobObserver = std::function<void(const JobObservation&)>;

// The observation of a run, or none when the command (trimmed) is empty or
// does not mention sbatch in any letter case, or when nothing about a job
// (script, output paths, partition, name, job id) could be read from it.
std::optional<JobObservation> ExtractJobObservation(std::string_view command,
                                                    const CommandResult& result);

// The job number of the first line of stdout + "\n" + stderr (trimmed) that
// is only a number, optionally followed by ";cluster", between optional
// blanks; empty when there is none.
std::string ParseObservedJobIDExact(std::string_view stdout_text, std::string_view stderr_text);

}  // namespace korvanth::sandbox
