// The execution context of a stage agent. The stage's hooks and scripts run
// from the pipeline's directory outside the sandbox and the review gate (the
// hook retry after a diagnosis re-reads the script from disk), so the agent
// must not be able to change them: the pipeline's directory is read-only to
// its file tools and commands.
#pragma once

#include "pipeline/definition.h"
#include "sandbox/context.h"

namespace korvanth::pipeline {

// `base` with the pipeline's directory added to its read-only paths (once;
// nothing when the pipeline has no directory). Read-only paths win over the
// work directory and writable paths that contain them. Note that a context
// with task paths limits the file tools' reads to its work directory and
// task paths: give the read roots the stage needs in `base`.
sandbox::ExecutionContext StageAgentExecutionContext(sandbox::ExecutionContext base,
                                                     const Pipeline& pipeline);

}  // namespace korvanth::pipeline
