// Cancelling a task's tracked batch jobs.
//
// On a scheduler whose profile confirms cancellations an accepted cancel
// command does not mean the job is gone, so such a job is cancelled by a
// small state machine kept in its record (`cancel_state`: empty,
// "cancel_requested", "command_succeeded", "confirmed"). Every step is saved
// before the command runs, so a crash or a lost outcome leaves the record
// "cancel_requested" with `cancel_attempt_ambiguous` set, and the resumption
// retries it, counting "job not found" as success. The job stays active
// until a complete scheduler observation (read by the driver's
// CancellationOutcome) or the pipeline's cancellation finaliser confirms the
// end.
//
// The other schedulers cancel every active job with one command and take the
// scheduler's exit status for the answer.
//
// Confirmed attempts, the resumption and the confirmed bulk cancellation
// hold the tracker's LifecycleMutex() for their whole run, the command
// included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sandbox/types.h"
#include "util/context.h"
#include "util/error.h"
#include "worker/hpcjobs/tracker.h"

namespace korvanth::worker::hpcjobs {

// One confirmed cancel command handed to the executor: the rendered line and what
// it returned (absent when it did not run or returned nothing).
struct HPCCancelAttempt {
  std::string command;
  std::optional<sandbox::CommandResult> result;
};

// An attempt is present whenever the command was handed to the executor,
// also together with an error.
struct HPCCancelOutcome {
  std::optional<HPCCancelAttempt> attempt;
  Status status;
};

// Takes LifecycleMutex() and runs one attempt (not resuming). Without a
// tracker: invalid_config "scheduler tracker is not configured".
HPCCancelOutcome CancelJobAwaitingConfirmation(HPCJobTracker* tracker, const Context& ctx,
                                               std::string_view job_id);

// One attempt; the caller holds LifecycleMutex(). `resuming` skips the
// terminal check and takes "job not found" for success; the resumption sets
// it for records left ambiguous.
HPCCancelOutcome CancelJobAwaitingConfirmationLocked(HPCJobTracker& tracker, const Context& ctx,
                                                     std::string_view job_id, bool resuming);

// On a backend that confirms cancellations, under LifecycleMutex():
// ResumePendingCancellationsLocked. Nothing on any other scheduler.
Status ResumePendingCancellations(HPCJobTracker* tracker, const Context& ctx);

// One attempt, in job id order, for every record "cancel_requested" that is
// ambiguous or not terminal and every record "command_succeeded"; an error
// does not stop the loop, the first one is returned at the end.
Status ResumePendingCancellationsLocked(HPCJobTracker& tracker, const Context& ctx);

// Cancels every active job. Confirmed: one attempt each under LifecycleMutex(),
// the first error returned after all. Others: one cancel command for all
// ids in job id order; on exit 0 every job is recorded cancelled, on any
// failure none is ("<binary> exit code <n>: <diagnostic>").
Status CancelAllTrackedJobs(HPCJobTracker* tracker, const Context& ctx);

// Installs CancelAllTrackedJobs as the tracker's canceller and
// ResumePendingCancellationsLocked as its resumer.
void InstallCancellation(HPCJobTracker& tracker);

}  // namespace korvanth::worker::hpcjobs
