/*
 * Works out which directories a stage's commands may read and which they may write, from the paths
 * held in the run record. Both builders start from empty lists and return them unfilled for a null
 * run. The cleaning helper they share brings different spellings of a path to one form and turns a
 * blank path into an empty string that can be skipped.
 */
#include "worker/runs/exec_paths.h"

#include <algorithm>
#include <set>

#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::worker::runs {

namespace fp = util::filepath;

std::string CleanStageExecutionPath(std::string_view path) {
  std::string trimmed = TrimSpace(path);
  if (trimmed.empty()) return "";
  std::string cleaned = fp::Clean(trimmed);
  return cleaned == "." ? "" : cleaned;
}

ExecutionPaths StageScopedExecutionPaths(const pipeline::Run* run, std::string_view stage_id) {
  ExecutionPaths out;
  if (run == nullptr) return out;
  out.read_only.push_back(run->project_work_dir);
  out.read_only.push_back(fp::Join({run->run_work_dir, "inputs"}));
  // A stage may be recorded under both its key and its name with the same root; the set folds such
  // entries into one.
  std::set<std::string> roots;
  // Held just for the walk over the map; the lookups by stage further down run after the release.
  run->Lock();
  for (const auto& [key, dir] : run->stage_workdirs) {
    if (std::string cleaned = CleanStageExecutionPath(dir); !cleaned.empty()) roots.insert(cleaned);
  }
  run->Unlock();
  out.read_only.insert(out.read_only.end(), roots.begin(), roots.end());

  out.writable.push_back(fp::Join({run->run_work_dir, "outputs"}));
  std::string workdir = CleanStageExecutionPath(run->StageWorkdirByID(stage_id));
  std::string root = CleanStageExecutionPath(run->StageRootWorkdirByID(stage_id));
  if (!workdir.empty() && root != fp::Join({run->run_work_dir, "stages", "unknown"})) {
    out.writable.push_back(workdir);
  }
  return out;
}

ExecutionPaths HookDiagnosisExecutionPaths(const pipeline::Run* run, std::string_view stage_id) {
  ExecutionPaths out;
  if (run == nullptr) return out;
  std::string root = CleanStageExecutionPath(run->StageRootWorkdirByID(stage_id));
  std::string attempt = TrimSpace(run->StageAttemptIDByID(stage_id));
  // With either part missing, the joined path would name some other directory, so the caller gets
  // empty lists instead.
  if (root.empty() || attempt.empty()) return out;
  out.workdir = fp::Join({root, "attempts", attempt, "diagnostics"});
  for (const std::string& p :
       {run->project_work_dir, fp::Join({run->run_work_dir, "inputs"}), root}) {
    if (std::string cleaned = CleanStageExecutionPath(p); !cleaned.empty()) {
      out.read_only.push_back(cleaned);
    }
  }
  // This directory lies below the stage root listed as read-only, so the writable entry is nested
  // inside a read-only one.
  out.writable.push_back(out.workdir);
  return out;
}

}  // namespace korvanth::worker::runs
