// The agent tool "cancel_hpc_job": cancels one batch job that this pipeline
// run submitted and still tracks. On a scheduler whose profile confirms
// cancellations a job goes through the tracker's confirmed cancellation (it
// counts as cancelled only once the scheduler shows it ended); on the others
// it gets the driver's cancel command once, and the scheduler's exit status
// decides. Every failure is an error result the
// model reads; a success is reported to the platform as a status update with
// the job's cancellation metadata.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/tools/result.h"
#include "core/tools/tool.h"
#include "hpc/backend.h"
#include "pipeline/control.h"
#include "sandbox/context.h"
#include "util/error.h"
#include "util/time.h"
#include "worker/hpcjobs/command.h"
#include "worker/hpcjobs/tracker.h"

namespace korvanth::worker::hpcjobs {

// What the batch-job tools need of the worker process.
class HPCTaskReporter {
 public:
  virtual ~HPCTaskReporter() = default;
  // Refuses a side effect of a task whose execution plan moved past the
  // bound revision; revision 0 always passes.
  virtual Status EnsureExecutionPlanRevision(std::string_view task_id, int64_t revision) = 0;
  // A TaskStatusUpdate of the task; best-effort.
  virtual void SendStatusUpdate(std::string_view task_id, std::string_view run_id,
                                std::string_view status, std::string_view stage,
                                std::string_view message,
                                const std::map<std::string, std::string>& metadata) = 0;
};

// Everything the tool captures when it is built; nothing changes later.
// Pointers may be null (each missing piece is its own error result); those
// given must outlive the tool.
struct CancelHPCJobToolDeps {
  HPCTaskReporter* reporter = nullptr;
  std::string task_id;
  std::string run_id;
  // Runs the Slurm, PBS and SGE cancel command.
  HPCExecutor* runner = nullptr;
  HPCJobTracker* tracker = nullptr;
  const pipeline::StageControl* control = nullptr;
  sandbox::ExecutionContext exec_ctx;
  hpc::SchedulerBackend* backend = nullptr;
  int64_t plan_revision = 0;  // 0: no check
};

// The tool; its description follows the backend's scheduler at build time
// (Slurm when there is none).
core::tools::Tool NewCancelHPCJobTool(CancelHPCJobToolDeps deps);

// "<kind>: <text>" when the error or a cause carries a SchedulerError, else
// the error's text.
std::string FormatSchedulerError(const Error& err);

// An error result holding FormatSchedulerError; retryable (with the kind as
// reason) only when allowed and the scheduler error is retryable.
core::tools::ToolResult SchedulerToolErrorResult(const Error& err, bool allow_retry);

// "\nHint: <hint>" when the hint is not empty and differs from the error
// text, else "".
std::string HelpfulHintSuffix(std::string_view hint, std::string_view error_text);

// The status-update snapshot of one tracked job observed at `at` (written
// in UTC). Texts appear when non-empty, counts of nodes, GPUs and walltime
// always, the array counters whenever the job has an array spec, times when
// they are not the zero time; the idempotency key is never part of it.
std::map<std::string, std::string> BuildHPCJobSnapshotMetadata(const HPCJobState& job, Time at);

}  // namespace korvanth::worker::hpcjobs
