// The agent tool "submit_hpc_job": one call turns one job specification of
// the model into at most one scheduler submission. The job is checked,
// reviewed, priced against the platform's quota and written as a durable
// "submitting" record (with a watchdog) before the scheduler command runs,
// and refused when the same specification was already submitted in the
// stage, so a job the scheduler may have accepted is neither lost nor
// submitted twice. Every outcome that leaves the scheduler's answer open is
// kept as "submission_unknown" and reported to the model as unsafe to retry.
//
// Only a reviewer verdict "allow" lets a job through: "redirect" has no
// meaning for a job that already came through the structured tool, so it is
// refused like "block". Generated job scripts are removed when a submission
// fails or never starts, and kept for the job's lifetime otherwise (see
// GeneratedJobFiles).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/tools/tool.h"
#include "env/resolver.h"
#include "hpc/backend.h"
#include "hpc/jobspec.h"
#include "pipeline/control.h"
#include "review/rules.h"
#include "sandbox/context.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "worker/hpcjobs/cancel_tool.h"
#include "worker/hpcjobs/command.h"
#include "worker/hpcjobs/preflight.h"
#include "worker/hpcjobs/submissions.h"
#include "worker/hpcjobs/tracker.h"
#include "worker/hpctools/job_quota.h"
#include "worker/hpctools/job_scripts.h"
#include "worker/hpctools/job_spec_args.h"

namespace korvanth::worker::hpctools {

// The HPC reviewer's one operation: a verdict, or an error when the review
// itself could not be made.
using HPCReviewFunc =
    std::function<Result<review::Verdict>(const Context&, const review::ReviewContext&)>;

inline constexpr int64_t kDefaultMaxArraySize = 1000;

// What the tool captures when it is built. Pointers may be null unless
// marked; those given must outlive the tool (and the watchdog threads the
// tracker owns).
struct SubmitHPCJobToolDeps {
  hpcjobs::HPCTaskReporter* reporter = nullptr;  // revision guard and status updates
  std::string task_id;
  std::string run_id;
  hpcjobs::HPCExecutor* executor = nullptr;         // runs the submit command
  HPCReviewFunc reviewer;                           // required
  sandbox::ExecutionContext exec_ctx;               // the task's sandbox context
  const pipeline::StageControl* control = nullptr;  // required
  hpcjobs::HPCJobTracker* tracker = nullptr;
  hpcjobs::IdempotencyStore* idempotency = nullptr;  // required
  hpc::SchedulerBackend* backend = nullptr;
  const env::Resolver* env_resolver = nullptr;  // a container image runs the job inside it
  hpcjobs::HPCPreflightFunc preflight;          // may be empty
  int64_t plan_revision = 0;                    // 0: not bound
  int64_t max_array_size = 0;                   // below 1: 1000
  JobQuotaFunc quota;                           // empty: every job is granted without a reservation
  std::shared_ptr<GeneratedJobFiles> generated_files;  // empty: files are never removed
  const util::Clock* watchdog_clock = nullptr;         // null: the real clock
  // Whether an absolute path is one the worker hides from every tenant (the
  // work-directory service's table); empty: nothing is hidden.
  std::function<bool(std::string_view)> hidden;
};

// The tool, its schema chosen by the backend's scheduler (Slurm when there
// is none). Never fails.
core::tools::Tool NewSubmitHPCJobTool(SubmitHPCJobToolDeps deps);

// The reviewer's words in the active scheduler's vocabulary (unchanged for
// Slurm and any type other than lsf, pbs, sge).
std::string SchedulerUserFacingTerminology(std::string_view text, std::string_view scheduler_type);

// What the model is told when the reviewer refused a job.
std::string HPCReviewBlockMessage(const review::Verdict& verdict, std::string_view scheduler_type);

}  // namespace korvanth::worker::hpctools
