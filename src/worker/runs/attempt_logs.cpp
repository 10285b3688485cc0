/*
 * Stores the two captured output streams of a stage's command as files in the log directory of
 * that attempt. The directory is first built from the stage root and attempt identifier, then
 * turned back into a path relative to the run directory, because the secure writer takes a base
 * directory and a path below it.
 */
#include "worker/runs/attempt_logs.h"

#include "internal/securefile/securefile.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/text.h"
#include "worker/runs/paths.h"
#include "worker/runs/validate.h"

namespace korvanth::worker::runs {

namespace fp = util::filepath;

Status PersistAttemptLogs(const pipeline::Run* run, std::string_view stage_id,
                          std::string_view name, std::string_view stdout_text,
                          std::string_view stderr_text) {
  if (run == nullptr || run->workdir_mode != kWorkdirModeIsolated) return {};
  const std::string attempt = TrimSpace(run->StageAttemptIDByID(stage_id));
  const std::string root = TrimSpace(run->StageRootWorkdirByID(stage_id));
  if (attempt.empty() || root.empty()) return Fail("missing stage attempt workdir identity");
  const std::string safe = SafeWorkdirComponent(name);
  const std::string dir = fp::Join({root, "attempts", attempt, "logs"});
  // The stage's commands own everything below the run directory and may
  // have planted links there: the logs are written below the run directory
  // held open, never through a link.
  const std::string run_dir = TrimSpace(run->run_work_dir);
  // With run directory /r, stage root /r/stages/s1 and attempt a1 this gives
  // stages/s1/attempts/a1/logs.
  auto rel =
      run_dir.empty() ? Result<std::string>(Fail("no run directory")) : fp::Rel(run_dir, dir);
  // The test looks for .. as a whole component, so a directory named ..x still passes.
  if (!rel || *rel == ".." || rel->starts_with("../") || fp::IsAbs(*rel)) {
    return Fail("stage attempt logs lie outside the run directory");
  }
  KV_RETURN_IF_ERROR(util::MkdirAll(run_dir, 0755));
  KV_RETURN_IF_ERROR(internal::securefile::WriteAtomic(
      run_dir, fp::Join({*rel, safe + ".stdout.log"}), stdout_text, 0644));
  // Reached only once the stdout file is written; if this write fails, that file stays.
  return internal::securefile::WriteAtomic(run_dir, fp::Join({*rel, safe + ".stderr.log"}),
                                           stderr_text, 0644);
}

}  // namespace korvanth::worker::runs
