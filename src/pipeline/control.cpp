/*
 * Carries a stage's outcome from the agent's tools to the reconciler and copies a run into a view
 * for stage checks. BeginStage opens a fresh record, MarkCurrentStage fills it at most once, and
 * Snapshot hands out a copy. One mutex guards the record together with the two diagnosis flags, so
 * a report sees either all of a switch or none of it.
 */
#include "pipeline/control.h"

#include <fmt/format.h>

#include "pipeline/run_guard.h"

namespace korvanth::pipeline {

std::string HPCStageKey(const Stage& stage) { return stage.name.empty() ? stage.id : stage.name; }

RunView ViewOfRun(const Run& run) {
  RunGuard lock(run);
  RunView view;
  view.id = run.id;
  view.workdir_mode = run.workdir_mode;
  view.work_dir = run.work_dir;
  view.run_work_dir = run.run_work_dir;
  view.project_work_dir = run.project_work_dir;
  view.current_stage = run.current_stage;
  view.completed_stages = run.completed_stages;
  view.stage_manifests = run.stage_manifests;
  view.parameters = run.parameters;
  // Looks the directories up on each call rather than copying them here, by which time the guard
  // above has been released.
  view.stage_dirs = [&run](std::string_view key) {
    return StageRunDirs{.stage_run_id = run.StageRunIDByID(key),
                        .attempt_id = run.StageAttemptIDByID(key),
                        .root_workdir = run.StageRootWorkdirByID(key),
                        .workdir = run.StageWorkdirByID(key)};
  };
  return view;
}

void StageControl::BeginStage(std::string_view stage_name) {
  std::lock_guard lock(mu_);
  current_stage_ = std::string(stage_name);
  // Replacing the whole record clears the previous stage's status, message and output along with
  // its called flag.
  completion_ = StageCompletion{.stage_name = current_stage_};
}

Status StageControl::MarkCurrentStage(std::string_view status, std::string_view message,
                                      std::string_view output) {
  std::lock_guard lock(mu_);
  // Tested ahead of the other checks, so during a diagnosis even a second report returns success
  // and leaves completion_ untouched.
  if (disabled_) return {};
  if (current_stage_.empty()) return Fail("no active stage");
  // The first report stands: once "align" has reported success, a later "failed" gets this error
  // and changes nothing.
  if (completion_.called) {
    return Fail(fmt::format("stage {} already reported completion", current_stage_));
  }
  completion_ = StageCompletion{.called = true,
                                .stage_name = current_stage_,
                                .status = std::string(status),
                                .message = std::string(message),
                                .output = std::string(output)};
  return {};
}

StageCompletion StageControl::Snapshot() const {
  std::lock_guard lock(mu_);
  return completion_;
}

std::string StageControl::CurrentStage() const {
  std::lock_guard lock(mu_);
  return current_stage_;
}

bool StageControl::DiagnosisActive() const {
  std::lock_guard lock(mu_);
  return diagnosing_;
}

std::function<void()> StageControl::DisableDuringDiagnosis() {
  {
    std::lock_guard lock(mu_);
    disabled_ = true;
    diagnosing_ = true;
  }
  // Holds a plain pointer to the control, which must therefore outlive the returned function. The
  // flags are cleared, not counted, so diagnoses must not overlap: the first to end would switch
  // reports on for both.
  return [this] {
    std::lock_guard lock(mu_);
    disabled_ = false;
    diagnosing_ = false;
  };
}

std::shared_ptr<StageControl> NewStageControl() { return std::make_shared<StageControl>(); }

}  // namespace korvanth::pipeline
