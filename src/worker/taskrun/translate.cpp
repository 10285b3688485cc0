/*
 * Builds the engine's run record and pipeline from a dispatched message, mostly field by field,
 * and settles each directory name before storing it. A work-directory name that would leave the
 * home falls back to the home, while a relative bundle directory that would leave the run
 * directory is an error. The bundle's base is the run's own work directory, so TranslateRun
 * resolves that first.
 */
#include "worker/taskrun/translate.h"

#include <algorithm>

#include "util/filepath.h"
#include "util/text.h"
#include "util/time.h"

namespace korvanth::worker::taskrun {
namespace {

// Expects a cleaned relative path, where any climb stands at the front. The slash in the prefix
// matters: "..data" is an ordinary name and passes, while ".." and "../data" leave the base.
bool LeavesBase(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

}  // namespace

std::string ResolveRunWorkdir(std::string_view home, std::string_view name) {
  std::string cleaned = util::TrimSpace(name);
  // Comes before cleaning so that "..\other" is seen as the climb "../other" and not as one odd
  // file name.
  std::replace(cleaned.begin(), cleaned.end(), '\\', '/');
  if (cleaned.empty()) return std::string(home);
  cleaned = util::filepath::Clean(cleaned);
  // Cleaning has already folded inner climbs, so "./x/../y" is judged as "y" and kept, while
  // "x/../../y" is judged as "../y" and gives the home.
  if (cleaned == "." || cleaned.starts_with("/") || LeavesBase(cleaned)) return std::string(home);
  std::string joined = util::filepath::Join({home, cleaned});
  // Checks the joined result once more against the base; if no relative path can be made, the home
  // is used too.
  auto rel = util::filepath::Rel(home, joined);
  if (!rel || LeavesBase(*rel)) return std::string(home);
  return joined;
}

std::map<std::string, std::string> ResolveStageWorkdirMap(
    std::string_view home, const google::protobuf::Map<std::string, std::string>& names) {
  std::map<std::string, std::string> out;
  for (const auto& [key, name] : names) out[key] = ResolveRunWorkdir(home, name);
  return out;
}

Result<std::string> ResolveRuntimeBundleDir(std::string_view run_dir, std::string_view value) {
  std::string trimmed = util::TrimSpace(value);
  // Both cases must return before the join, which would place the value under run_dir.
  if (trimmed.empty() || trimmed.starts_with("/")) return trimmed;
  std::string joined = util::filepath::Join({run_dir, trimmed});
  auto rel = util::filepath::Rel(run_dir, joined);
  if (!rel || LeavesBase(*rel)) {
    return Fail(
        Errorf("runtime bundle directory {} leaves the run directory", util::Quote(trimmed)));
  }
  return joined;
}

Result<std::unique_ptr<pipeline::Run>> TranslateRun(const ::worker::v1::RunContext* context,
                                                    std::string_view home) {
  // Takes the place of a null context so the reads below need no null checks; it is static because
  // rc refers to it.
  static const ::worker::v1::RunContext kEmpty;
  const ::worker::v1::RunContext& rc = context ? *context : kEmpty;
  auto run = std::make_unique<pipeline::Run>();
  for (const auto& [k, v] : rc.parameters()) run->parameters[k] = v;
  // Order, blanks and repeats are kept as sent.
  run->completed_stages.assign(rc.completed_stage_ids().begin(), rc.completed_stage_ids().end());
  std::string run_name = util::TrimSpace(rc.run_workdir_name());
  // The test follows trimming, so a name of only spaces also gives way to workdir_name, which
  // ResolveRunWorkdir trims itself.
  if (run_name.empty()) run_name = rc.workdir_name();
  run->work_dir = ResolveRunWorkdir(home, run_name);
  run->run_work_dir = run->work_dir;
  run->project_work_dir = ResolveRunWorkdir(home, rc.project_workdir_name());
  // Needs run_work_dir, so it must stay below the line that sets it. On failure the half-filled
  // record is freed with its unique_ptr.
  KV_ASSIGN_OR_RETURN(run->runtime_context.runtime_bundle_dir,
                      ResolveRuntimeBundleDir(run->run_work_dir, rc.runtime_bundle_dir()));
  run->id = rc.run_id();
  run->pipeline_name = rc.pipeline_id();
  run->status = std::string(pipeline::kRunPending);
  run->session_id = rc.platform_session_id();
  run->runtime_context.org_id = rc.org_id();
  run->runtime_context.project_id = rc.project_id();
  run->runtime_context.worker_id = rc.worker_id();
  run->runtime_context.application_version_id = rc.application_version_id();
  run->current_stage = util::TrimSpace(rc.current_stage_id());
  run->workdir_mode = util::TrimSpace(rc.workdir_mode());
  run->home_dir = std::string(home);
  run->stage_run_ids.insert(rc.stage_run_ids().begin(), rc.stage_run_ids().end());
  run->stage_attempt_ids.insert(rc.stage_attempt_ids().begin(), rc.stage_attempt_ids().end());
  run->stage_workdirs = ResolveStageWorkdirMap(home, rc.stage_workdir_names());
  run->started_at = Time::Now();
  return run;
}

std::string StageKeyFromDefinition(const ::worker::v1::StageDefinition* stage) {
  if (stage == nullptr) return "";
  std::string id = util::TrimSpace(stage->id());
  if (!id.empty()) return id;
  return util::TrimSpace(stage->name());
}

Result<std::shared_ptr<pipeline::Pipeline>> TranslatePipelineWithoutHooks(
    const ::worker::v1::PipelineDefinition& definition) {
  auto out = std::make_shared<pipeline::Pipeline>();
  out->name = definition.name();
  out->description = definition.description();
  out->sop = definition.sop();
  for (const auto& def : definition.stages()) {
    const std::string key = StageKeyFromDefinition(&def);
    // A stage with both scripts is reported for pre_exec, the first pair tried. A script of only
    // whitespace counts as none.
    for (auto [script, type] : {std::pair{&def.pre_exec_script(), "pre_exec"},
                                std::pair{&def.post_exec_script(), "post_exec"}}) {
      if (!util::TrimSpace(*script).empty()) {
        return Fail(Errorf("stage {} carries a {} hook, which needs hook materialisation",
                           util::Quote(key), type));
      }
    }
    auto stage = std::make_shared<pipeline::Stage>();
    // Copied untrimmed, unlike the key quoted in the hook error.
    stage->id = def.id();
    stage->name = def.name();
    stage->description = def.description();
    stage->sop = def.sop();
    stage->sort_order = def.sort_order();
    stage->output_mapping = def.output_mapping_json();
    out->stages.push_back(std::move(stage));
  }
  return out;
}

}  // namespace korvanth::worker::taskrun
