/*
 * Derives the key of a stage and finds a stage by it, scanning in execution order, skipping null
 * entries and returning the first match.
 */
#include "pipeline/definition.h"

namespace korvanth::pipeline {

bool IsReservedOutputName(std::string_view name) { return name.starts_with(kReservedOutputPrefix); }

std::string StageKey(const Stage& stage) { return stage.id.empty() ? stage.name : stage.id; }

const Stage* FindStageByKey(const Pipeline& pipeline, std::string_view key) {
  for (const auto& stage : pipeline.stages) {
    if (stage && StageKey(*stage) == key) return stage.get();
  }
  return nullptr;
}

}  // namespace korvanth::pipeline
