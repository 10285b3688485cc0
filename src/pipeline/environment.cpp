/*
 * Builds the "NAME=value" lists that hooks and stage scripts run with. HookEnvironment puts the
 * stage's own entries first, then the run parameters, then the entries of TrustedEnvLocked, which
 * TrustedPipelineRuntimeEnv also returns on their own. Names may repeat within a list, so order
 * carries meaning: MergePipelineEnv lets the last entry of a name win. Both public builders take
 * the run's guard before they read its fields.
 */
#include "pipeline/environment.h"

#include <map>
#include <mutex>

#include "pipeline/params.h"
#include "pipeline/run_guard.h"
#include "util/text.h"

namespace korvanth::pipeline {

// Without an "=", find returns npos and substr then yields the whole entry.
std::string_view PipelineEnvKey(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// For example, base {A=1, B=2} with overrides {B=3, C=4, C=5} gives {A=1, B=3, C=5}: B is replaced
// in its place, C is appended, and the second C overwrites the first through the index.
EnvList MergePipelineEnv(const EnvList& base, const EnvList& overrides) {
  EnvList out = base;
  std::map<std::string, size_t, std::less<>> index;
  // A later duplicate overwrites the earlier position, so an override replaces the last occurrence
  // and leaves the earlier ones as they are.
  for (size_t i = 0; i < out.size(); ++i) index[std::string(PipelineEnvKey(out[i]))] = i;
  for (const std::string& entry : overrides) {
    std::string key(PipelineEnvKey(entry));
    if (auto it = index.find(key); it != index.end()) {
      out[it->second] = entry;
      continue;
    }
    // Must come before the push_back, while the size is still the position the new entry will
    // take.
    index[key] = out.size();
    out.push_back(entry);
  }
  return out;
}

// For example, "min-depth" becomes PARAM_MIN_DEPTH. Names that differ only in case or in "-"
// against "_" give the same variable.
std::string ParamEnvName(std::string_view name) {
  std::string upper = ToUpper(name);
  for (char& c : upper) {
    if (c == '-') c = '_';
  }
  return "PARAM_" + upper;
}

// A run of the command line keeps everything in the project directory (its
// work directory) and records neither directory of its own.
std::string HookProjectWorkdir(const Run& run) {
  // Trimming only decides whether the field is blank; a directory that is set is returned
  // untrimmed.
  const std::string dir = TrimSpace(run.project_work_dir);
  return dir.empty() ? run.work_dir : run.project_work_dir;
}
std::string HookRunWorkdir(const Run& run) {
  const std::string dir = TrimSpace(run.run_work_dir);
  return dir.empty() ? run.work_dir : run.run_work_dir;
}

namespace {

std::string Entry(std::string_view key, std::string_view value) {
  std::string out(key);
  out += '=';
  out += value;
  return out;
}

// The trusted entries; the caller holds the run's lock (the directory and
// identifier resolvers take none).
EnvList TrustedEnvLocked(const Run& run, std::string_view stage_key) {
  const RuntimeContext& rc = run.runtime_context;
  const std::string session = TrimSpace(run.session_id);
  const std::string stage_run = run.StageRunIDByID(stage_key);
  const std::string attempt = run.StageAttemptIDByID(stage_key);
  const std::string workdir = run.StageWorkdirByID(stage_key);
  return {
      Entry("__ORG_ID__", rc.org_id),
      Entry("__PROJECT_ID__", rc.project_id),
      Entry("__WORKER_ID__", rc.worker_id),
      Entry("__APPLICATION_VERSION_ID__", rc.application_version_id),
      Entry("__PIPELINE_RUN_ID__", run.id),
      Entry("__STAGE_RUN_ID__", stage_run),
      Entry("__SESSION_ID__", session),
      Entry("__ATTEMPT_ID__", attempt),
      Entry("__CURRENT_WORKDIR__", workdir),
      Entry("__RUNTIME_BUNDLE_DIR__", rc.runtime_bundle_dir),
      Entry("PROJECT_WORKDIR", HookProjectWorkdir(run)),
      Entry("RUN_WORKDIR", HookRunWorkdir(run)),
      Entry("STAGE_WORKDIR", workdir),
      Entry("STAGE_ROOT_WORKDIR", run.StageRootWorkdirByID(stage_key)),
      Entry("STAGE_OUTPUT_DIR", workdir),
      Entry("PIPELINE_INPUTS_FILE", run.StageInputsFileByID(stage_key)),
      Entry("WORKDIR", run.work_dir),
      Entry("RUN_ID", run.id),
      Entry("STAGE_RUN_ID", stage_run),
      Entry("ATTEMPT_ID", attempt),
      Entry("SESSION_ID", session),
  };
}

}  // namespace

EnvList HookEnvironment(const Stage& stage, const Run& run) {
  const std::string key = StageKey(stage);
  // Held until the list is complete, so that the directories, parameters and identifiers are all
  // read under one lock.
  RunGuard lock(run);
  EnvList env = {
      Entry("PIPELINE_NAME", run.pipeline_name),
      Entry("STAGE_NAME", stage.name),
      Entry("STAGE_DIR", stage.dir_name),
      Entry("PROJECT_WORKDIR", HookProjectWorkdir(run)),
      Entry("RUN_WORKDIR", HookRunWorkdir(run)),
      Entry("STAGE_WORKDIR", run.StageWorkdir(&stage)),
      Entry("STAGE_ROOT_WORKDIR", run.StageRootWorkdir(&stage)),
      Entry("STAGE_OUTPUT_DIR", run.StageWorkdir(&stage)),
      Entry("PIPELINE_INPUTS_FILE", run.StageInputsFile(&stage)),
      Entry("WORKDIR", run.work_dir),
      Entry("RUN_ID", run.id),
      Entry("STAGE_RUN_ID", run.StageRunIDByID(key)),
      Entry("ATTEMPT_ID", run.StageAttemptIDByID(key)),
      Entry("SESSION_ID", TrimSpace(run.session_id)),
  };
  for (const auto& [name, value] : run.parameters) {
    env.push_back(Entry(ParamEnvName(name), PlainText(value)));
  }
  // Appended last because names such as RUN_ID and WORKDIR already occur above, and under the
  // last-wins rule these entries must be the ones that count. The Locked helper is called directly
  // since the guard is already held.
  EnvList trusted = TrustedEnvLocked(run, key);
  env.insert(env.end(), trusted.begin(), trusted.end());
  return env;
}

EnvList TrustedPipelineRuntimeEnv(const Run* run, std::string_view stage_key) {
  if (run == nullptr) return {};
  RunGuard lock(*run);
  return TrustedEnvLocked(*run, stage_key);
}

}  // namespace korvanth::pipeline
