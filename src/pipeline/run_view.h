// What the stage inputs manifest and the stage output contract read of a
// run record. The run record fills this view; both checks read it without
// the run's lock, so its values must not change while a stage starts or
// while a success report is checked.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/params.h"

namespace korvanth::pipeline {

// The isolated run layout: each attempt of a stage has its own directory.
inline constexpr std::string_view kWorkdirModeIsolatedV1 = "isolated_v1";

// The current identifiers and directories of one stage of a run.
struct StageRunDirs {
  std::string stage_run_id{};  // the stage's current stage run ID
  std::string attempt_id{};    // the stage's current attempt ID
  std::string root_workdir{};  // the stage's root work directory
  std::string workdir{};       // the current attempt's output directory
};

struct RunView {
  std::string id{};
  std::string workdir_mode{};  // kWorkdirModeIsolatedV1 or another layout
  std::string work_dir{};
  std::string run_work_dir{};
  std::string project_work_dir{};
  std::string current_stage{};
  std::vector<std::string> completed_stages{};
  std::map<std::string, std::string> stage_manifests{};  // stage key -> JSON text
  ParamValues parameters{};
  // The identifiers and directories of the stage with this key (or ID);
  // empty texts where the run has none. Must be set.
  std::function<StageRunDirs(std::string_view stage_key)> stage_dirs{};
};

}  // namespace korvanth::pipeline
