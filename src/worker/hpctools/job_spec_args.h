// The job specification in the arguments of "submit_hpc_job", as the model
// sends them: read apart from the tool so that the reading can be tried on
// its own (the fuzz target beside it).
#pragma once

#include <string_view>

#include "hpc/jobspec.h"
#include "sandbox/context.h"
#include "util/error.h"

namespace korvanth::worker::hpctools {

// The job specification of the tool's arguments. Keys match the fields
// case-insensitively; a key that names no field, a value of the
// wrong type or a number with a fraction fails; null leaves a field as it
// is. No arguments are an empty specification.
Result<hpc::HPCJobSpec> DecodeHPCJobSpec(const nlohmann::json& arguments);

// Fills the job's directory and, on Slurm, its output file from the call's
// work directory, and makes paths relative to the home directory absolute
// where they start with the work directory's path below the home.
void NormalizeHPCJobPaths(hpc::HPCJobSpec& spec, std::string_view scheduler_type,
                          const sandbox::ExecutionContext& call_ctx);

}  // namespace korvanth::worker::hpctools
