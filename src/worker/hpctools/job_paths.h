// Where a batch job's files may be: the paths a job names (its script, its
// directory, its output and error files) are turned into absolute paths
// below the tenant's work directory, with the rules the work-directory
// operations apply there: nothing outside it, no ".." that leaves it, no
// symbolic link at any component below it, and nothing the worker hides
// (its certificates, configuration, logs and records). The scheduler is
// handed the path resolved here, so it reads and writes exactly what the
// review was shown.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "hpc/jobspec.h"
#include "util/error.h"

namespace korvanth::worker::hpctools {

struct JobPathRules {
  // The tenant's work directory (absolute); empty: nothing is confined.
  std::string root;
  // Whether an absolute path is, or lies below, one the worker hides; empty:
  // nothing is hidden.
  std::function<bool(std::string_view)> hidden;
};

// The absolute form of a path field: `value` taken relative to `base` (an
// absolute directory below the root) when it is not absolute, and cleaned.
// Refused, naming the field, when it leaves the root, when a component below
// the root is a symbolic link or a non-directory before the last, or when it
// is hidden. Components that do not exist yet are accepted (an output file,
// or its directory, that the job creates).
Result<std::string> ResolveJobPath(const JobPathRules& rules, std::string_view field,
                                   std::string_view value, std::string_view base);

// Every path field of the job through ResolveJobPath, in place: the work
// directory against `call_workdir`, the script (unless inline) against
// `call_workdir`, output and error files against the resolved work
// directory. Empty fields stay empty.
Status ConfineJobPaths(hpc::HPCJobSpec& spec, const JobPathRules& rules,
                       std::string_view call_workdir);

// The script's path below the root ("a/b.sh") for the confined reads.
Result<std::string> RelativeToRoot(const JobPathRules& rules, std::string_view absolute);

}  // namespace korvanth::worker::hpctools
