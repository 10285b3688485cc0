#include "worker/runs/attempt_logs.h"

#include "internal/atomicfile/atomicfile.h"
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
  KV_RETURN_IF_ERROR(util::MkdirAll(dir, 0755));
  KV_RETURN_IF_ERROR(
      internal::atomicfile::Write(fp::Join({dir, safe + ".stdout.log"}), stdout_text, 0644));
  return internal::atomicfile::Write(fp::Join({dir, safe + ".stderr.log"}), stderr_text, 0644);
}

}  // namespace korvanth::worker::runs
