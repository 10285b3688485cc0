#include "pipeline/control.h"

#include <fmt/format.h>

namespace korvanth::pipeline {

std::string HPCStageKey(const Stage& stage) { return stage.name.empty() ? stage.id : stage.name; }

void StageControl::BeginStage(std::string_view stage_name) {
  std::lock_guard lock(mu_);
  current_stage_ = std::string(stage_name);
  completion_ = StageCompletion{.stage_name = current_stage_};
}

Status StageControl::MarkCurrentStage(std::string_view status, std::string_view message,
                                      std::string_view output) {
  std::lock_guard lock(mu_);
  if (disabled_) return {};
  if (current_stage_.empty()) return Fail("no active stage");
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
  return [this] {
    std::lock_guard lock(mu_);
    disabled_ = false;
    diagnosing_ = false;
  };
}

std::shared_ptr<StageControl> NewStageControl() { return std::make_shared<StageControl>(); }

}  // namespace korvanth::pipeline
