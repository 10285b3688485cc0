// The environment that stage hooks and stage scripts run in. Entries are
// "NAME=value" texts kept verbatim; for one name the run's trusted entries
// win over the hook's entries, which win over this process's environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pipeline/definition.h"
#include "pipeline/run.h"

namespace korvanth::pipeline {

using EnvList = std::vector<std::string>;

// The text before the entry's first "=", or the whole entry without one.
std::string_view PipelineEnvKey(std::string_view entry);

// `base` with each override replacing the entry of its key in place (the
// last occurrence when base repeats a key), or appended when the key is new.
// For a key repeated in `overrides` the last one wins.
EnvList MergePipelineEnv(const EnvList& base, const EnvList& overrides);

// "PARAM_" and the name upper-cased with every "-" made "_".
std::string ParamEnvName(std::string_view name);

// PROJECT_WORKDIR and RUN_WORKDIR as hooks, scripts and the diagnosis are
// given them: the run's project_work_dir and run_work_dir, each its
// work_dir when blank.
std::string HookProjectWorkdir(const Run& run);
std::string HookRunWorkdir(const Run& run);

// The hook environment of a stage: pipeline, stage and run identity, the
// run's directories, one PARAM_* entry per run parameter and the trusted
// entries for the stage's key.
EnvList HookEnvironment(const Stage& stage, const Run& run);

// The identity and directories the platform vouches for, for one stage key;
// nothing without a run. Reads the run's fields without its lock.
EnvList TrustedPipelineRuntimeEnv(const Run* run, std::string_view stage_key);

}  // namespace korvanth::pipeline
