// The read-only and writable roots of commands run for a stage: by the
// stage's agent and its hooks (stage form), or by a hook-failure diagnosis
// (diagnosis form). Pure functions of the run record: they touch no file and
// return new lists that the caller owns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pipeline/run.h"

namespace korvanth::worker::runs {

struct ExecutionPaths {
  std::string workdir{};  // the diagnosis form's working directory; empty in the stage form
  std::vector<std::string> read_only{};
  std::vector<std::string> writable{};
};

// Trimmed and lexically cleaned; empty stays empty and "." becomes empty.
std::string CleanStageExecutionPath(std::string_view path);

// Read-only: the project directory as recorded, <run>/inputs and every
// distinct stage root (sorted). Writable: <run>/outputs and the stage's work
// directory, unless the stage's root is the <run>/stages/unknown fallback.
ExecutionPaths StageScopedExecutionPaths(const pipeline::Run* run, std::string_view stage_id);

// The attempt's diagnostics directory (also the working directory) as the
// only writable root; the project directory, <run>/inputs and the stage
// root read-only. Everything empty without a stage root or attempt.
ExecutionPaths HookDiagnosisExecutionPaths(const pipeline::Run* run, std::string_view stage_id);

}  // namespace korvanth::worker::runs
