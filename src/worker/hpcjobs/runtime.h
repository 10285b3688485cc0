// The worker's trusted view of its batch scheduler, derived once from the
// configuration: the backend, the default scheduler type and the absolute
// path of that scheduler's submit command, and the effective HPC limits.
// What the worker tells the platform about its scheduler comes from this
// one view; it is never rebuilt or changed after the build.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "config/config.h"
#include "hpc/backend.h"
#include "review/hpc_reviewer.h"
#include "util/error.h"

namespace korvanth::worker::hpcjobs {

struct TrustedSchedulerRuntime {
  std::shared_ptr<hpc::SchedulerBackend> backend;  // absent without a configuration
  std::string default_type;  // the backend's type when its submit command resolved
  std::map<std::string, std::string> submit_executables;  // the default type alone, or nothing
  review::EffectiveHPCLimits limits;
};

// Without a configuration: no backend and the default limits. Otherwise the
// backend of `hpc` (its error is the build error) and, when the submit
// command resolves, the default type and its path. An explicit
// `hpc.default_scheduler` whose submit command does not resolve fails with
// "default scheduler <type> is unavailable: <cause>".
Result<TrustedSchedulerRuntime> BuildTrustedSchedulerRuntime(const config::Config* cfg);

// The cleaned path of the backend's submit command (sbatch, bsub, qsub):
// under the configured bin_path when one is set, else found on PATH. It
// must be a regular file, after following links, with an execute bit.
Result<std::string> ResolveSchedulerSubmitExecutable(const hpc::SchedulerBackend* backend);

}  // namespace korvanth::worker::hpcjobs
