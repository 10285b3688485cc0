// The captured output of commands run on a stage's behalf outside the
// agent's own tool calls (hooks, batch submissions), kept in the attempt's
// log directory of an isolated run, where the stage manifest lists them.
#pragma once

#include <string_view>

#include "pipeline/run.h"
#include "util/error.h"

namespace korvanth::worker::runs {

// Writes <stage root>/attempts/<attempt>/logs/<name>.stdout.log and then
// .stderr.log (mode 0644, atomically, replacing an earlier pair of the same
// name) in the worker's own file system. Nothing for a run that is absent or
// not isolated. `name` is made one safe path component first. Fails with
// "missing stage attempt workdir identity" (before making any directory)
// or the first write error.
Status PersistAttemptLogs(const pipeline::Run* run, std::string_view stage_id,
                          std::string_view name, std::string_view stdout_text,
                          std::string_view stderr_text);

}  // namespace korvanth::worker::runs
