// The definition of the "submit_hpc_job" tool as the model sees it: one
// description and parameter set per scheduler, taken from the profile of the
// backend's driver when the tool is built (the default scheduler's without a
// backend or driver).
#pragma once

#include "core/tools/tool.h"
#include "hpc/backend.h"

namespace korvanth::worker::hpctools {

// The tool with the scheduler's description, its parameters and `handler`.
// "queue" is required for LSF, PBS and SGE unless the backend's defaults
// give a non-blank queue; LSF offers "native_options" only when the
// defaults entry native_options_enabled is exactly "true".
core::tools::Tool NewSubmitHPCJobToolDefinition(const hpc::SchedulerBackend* backend,
                                                core::tools::ToolHandlerFunc handler);

}  // namespace korvanth::worker::hpctools
