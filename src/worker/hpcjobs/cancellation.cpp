/*
 * Turns a wish to cancel tracked jobs into scheduler commands and saved record changes.
 * CancelAllTrackedJobs asks the active backend's profile whether to make one attempt per job or
 * send a single command for all active ids. An attempt has a fixed order: checks, request saved,
 * audit saved, context tested, ambiguity saved, command run, answer saved. The resumption goes
 * through that same attempt, so a lost answer is settled by asking again. AttemptRecorder makes
 * the saves, and one that fails before the command ends the attempt there. The per-job path needs
 * LifecycleMutex() held throughout; the direct path takes no lock here.
 */
#include "worker/hpcjobs/cancellation.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "hpc/profile.h"
#include "worker/hpcjobs/command.h"

namespace korvanth::worker::hpcjobs {

namespace {

using hpc::NewSchedulerError;

std::string ContextErrText(const Context& ctx) {
  auto err = ctx.Err();
  return err ? err->message() : std::string("context canceled");
}

// The record steps of one attempt; each saves through UpdateCancellation.
class AttemptRecorder {
 public:
  AttemptRecorder(HPCJobTracker& tracker, std::string job_id, bool prior_ambiguous)
      : tracker_(tracker), job_id_(std::move(job_id)), prior_ambiguous_(prior_ambiguous) {}

  // Fills in only what is still unset, so a repeated request keeps the first request time, and a
  // record in "command_succeeded" is not moved back to "cancel_requested". The ambiguity flag is
  // cleared only along with an empty state; on a retry it must survive until the new answer is
  // known.
  Status Request() {
    return Save("persist cancellation request", [](HPCJobState& j) {
      if (j.cancel_requested_at.IsZero()) j.cancel_requested_at = Time::NowUTC();
      if (j.cancel_state.empty()) {
        j.cancel_state = std::string(kCancelRequested);
        j.cancel_attempt_ambiguous = false;
      }
    });
  }

  Status Audit(const hpc::CancelPlan& plan, Duration timeout) {
    // duration_cast drops the fraction, so 1500.9 ms would be recorded as 1500.
    const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    return Save("persist cancellation audit", [&](HPCJobState& j) {
      j.last_cancel_logical_binary = plan.logical_binary;
      j.last_cancel_resolved_binary = plan.binary;
      j.last_cancel_args = plan.args;
      j.last_cancel_timeout_millis = millis;
    });
  }

  Status MarkAmbiguous() {
    return Save("persist ambiguous cancellation attempt",
                [](HPCJobState& j) { j.cancel_attempt_ambiguous = true; });
  }

  // A failed save of a failure is not reported: the attempt's own error is.
  void Failure(const Error& err) { (void)Outcome("", err.message(), false); }
  // The command gave no answer of its own, so the flag goes back to what it was before the
  // attempt: an earlier lost outcome stays lost, and a fresh request does not become ambiguous.
  Status Unstarted(const Error& err, std::string_view what) {
    return Outcome(what, err.message(), prior_ambiguous_);
  }
  Status Ambiguous(const Error& err) {
    return Outcome("persist ambiguous cancellation result", err.message(), true);
  }

  // `note` is kept in cancel_error (an idempotent success names why).
  Status Succeeded(std::string_view what, std::string note) {
    return Save(what, [&](HPCJobState& j) {
      j.cancel_state = std::string(kCancelCommandSucceeded);
      // Keeps the time of the first accepted command when a later attempt succeeds again.
      if (j.cancel_command_at.IsZero()) j.cancel_command_at = Time::NowUTC();
      j.cancel_attempt_ambiguous = false;
      // An empty note also wipes the error text left by an earlier failed attempt.
      j.cancel_error = note;
    });
  }

 private:
  Status Outcome(std::string_view what, const std::string& text, bool ambiguous) {
    return Save(what, [&](HPCJobState& j) {
      // One accepted command is not undone by a later failure: "command_succeeded" stays and only
      // the error text and flag change. Any other state becomes "cancel_requested", which the
      // resumption looks for.
      if (j.cancel_state != kCancelCommandSucceeded) j.cancel_state = std::string(kCancelRequested);
      j.cancel_attempt_ambiguous = ambiguous;
      j.cancel_error = text;
    });
  }

  // Puts the step's name before the store's error, as in "persist cancellation audit: write state
  // file: disk full", so the caller can tell which save stopped the attempt.
  Status Save(std::string_view what, const std::function<void(HPCJobState&)>& change) {
    auto saved = tracker_.UpdateCancellation(job_id_, change);
    if (!saved) return Fail(Error::Wrap(what, saved.error()));
    return {};
  }

  HPCJobTracker& tracker_;
  std::string job_id_;
  // Taken from the record before the attempt's first save, because MarkAmbiguous() later
  // overwrites the stored flag.
  bool prior_ambiguous_;
};

// For exits before the command reaches the executor, hence no attempt in the outcome.
HPCCancelOutcome Failed(Error err) { return {std::nullopt, Fail(std::move(err))}; }

Status CancelAllAwaitingConfirmation(HPCJobTracker& tracker, const Context& ctx) {
  // Held over the whole loop, which is why the Locked variant is called below; the public one
  // would take the same mutex again.
  std::lock_guard lock(tracker.LifecycleMutex());
  std::optional<Error> first;
  for (const HPCJobState& job : tracker.AllActiveJobs()) {
    HPCCancelOutcome out = CancelJobAwaitingConfirmationLocked(tracker, ctx, job.job_id, false);
    if (!out.status && !first) first = out.status.error();
  }
  if (first) return Fail(*first);
  return {};
}

Status CancelAllDirect(HPCJobTracker& tracker, const Context& ctx) {
  std::vector<HPCJobState> active = tracker.AllActiveJobs();
  // Tested before the executor, so with nothing to cancel the call succeeds even without one.
  if (active.empty()) return {};
  if (tracker.Executor() == nullptr) {
    return Fail(
        NewSchedulerError(hpc::kInvalidConfig, false, "scheduler executor is not configured"));
  }
  const hpc::SchedulerDriver* driver = nullptr;
  std::vector<std::string> ids;
  for (const HPCJobState& job : active) {
    // A job whose driver can't be had stops the whole call here, before a command is built for the
    // others. The list is not empty, so `driver` is set once the loop ends.
    auto d = tracker.DriverFor(job);
    if (!d) return Fail(d.error());
    driver = *d;
    ids.push_back(job.job_id);
  }
  hpc::SchedulerBackend* backend = tracker.Backend();
  auto plan = driver->CancelPlan(ids);
  if (!plan) return Fail(plan.error());
  auto prepared = backend->PrepareCancel(&*plan);
  if (!prepared) return Fail(prepared.error());
  const Duration timeout = backend->CancelTimeout();
  auto ran = tracker.Executor()->RunDirect(
      ctx, RenderCancelCommand(&*prepared),
      SchedulerExecOptions(prepared->env, timeout, tracker.ExecCtx()));
  if (!ran) return Fail(ran.error());
  if (ran->exit_code != 0) {
    return Fail(fmt::format("{} exit code {}: {}", prepared->logical_binary, ran->exit_code,
                            driver->RenderHelpfulError(prepared->logical_binary, ran->stdout_text,
                                                       ran->stderr_text, ran->exit_code)));
  }
  // Reached only on exit code 0. The ids share one command, so they also share its plan and
  // time-out in the audit.
  tracker.RecordCancellations(ids, driver->CancelledNativeStatus(), &*prepared, timeout);
  return {};
}

// Without a backend or driver the answer is false, which sends a bulk cancel down the direct path
// and makes the resumption do nothing.
bool AwaitsConfirmation(const HPCJobTracker& tracker) {
  const hpc::SchedulerBackend* b = tracker.Backend();
  return b != nullptr && b->Driver() && b->Driver()->Profile().confirms_cancellation;
}

}  // namespace

HPCCancelOutcome CancelJobAwaitingConfirmation(HPCJobTracker* tracker, const Context& ctx,
                                               std::string_view job_id) {
  if (tracker == nullptr) {
    return Failed(
        NewSchedulerError(hpc::kInvalidConfig, false, "scheduler tracker is not configured"));
  }
  std::lock_guard lock(tracker->LifecycleMutex());
  return CancelJobAwaitingConfirmationLocked(*tracker, ctx, job_id, false);
}

// The checks come before the first save, so a refused job keeps its record untouched. From
// Request() on, each exit leaves a trace in the record unless saving itself fails.
HPCCancelOutcome CancelJobAwaitingConfirmationLocked(HPCJobTracker& tracker, const Context& ctx,
                                                     std::string_view job_id, bool resuming) {
  auto job = tracker.TrackedJob(job_id);
  if (!job) return Failed(NewSchedulerError(hpc::kJobNotFound, false, "job is not tracked"));
  auto driver = tracker.DriverFor(*job);
  if (!driver) return Failed(driver.error());
  if (!(*driver)->Profile().confirms_cancellation) {
    // The message names LSF, the scheduler whose profile confirms
    // cancellations: it is the text callers know.
    return Failed(NewSchedulerError(hpc::kInvalidConfig, false,
                                    "confirmed cancellation is only available for LSF jobs"));
  }
  HPCExecutor* executor = tracker.Executor();
  if (executor == nullptr) {
    return Failed(
        NewSchedulerError(hpc::kInvalidConfig, false, "scheduler executor is not configured"));
  }
  // A resumed job may have ended while its outcome was unknown; it still needs an attempt to clear
  // the ambiguity, so being terminal does not stop it.
  if (!resuming && tracker.IsJobTerminal(*job)) {
    return Failed(NewSchedulerError(
        hpc::kCancelFailed, false,
        fmt::format("job {} is already terminal ({})", job_id, job->native_status)));
  }
  // Read before this attempt changes anything; it decides below whether "job not found" is good
  // news.
  const bool prior_succeeded = job->cancel_state == kCancelCommandSucceeded;
  AttemptRecorder record(tracker, std::string(job_id), job->cancel_attempt_ambiguous);
  if (Status st = record.Request(); !st) return {std::nullopt, st};

  hpc::SchedulerBackend* backend = tracker.Backend();
  auto plan = (*driver)->CancelPlan({std::string(job_id)});
  if (!plan) {
    record.Failure(plan.error());
    return {std::nullopt, Fail(plan.error())};
  }
  auto prepared = backend->PrepareCancel(&*plan);
  if (!prepared) {
    record.Failure(prepared.error());
    return {std::nullopt, Fail(prepared.error())};
  }
  HPCCancelAttempt attempt{.command = RenderCancelCommand(&*prepared), .result = std::nullopt};
  const Duration timeout = backend->CancelTimeout();
  // Saved ahead of the context test, so even an attempt that never starts shows the command it
  // would have run.
  if (Status st = record.Audit(*prepared, timeout); !st) return {std::nullopt, st};

  // Tested before the ambiguity is saved: a context that has already ended surely started nothing,
  // and the record should not claim doubt.
  if (ctx.IsDone()) {
    Error err = NewSchedulerError(
        hpc::kSchedulerUnavailable, true,
        "scheduler cancellation not started because context already ended: " + ContextErrText(ctx));
    if (Status st = record.Unstarted(err, "persist unstarted cancellation result"); !st) {
      return {std::nullopt, st};
    }
    return {std::nullopt, Fail(err)};
  }
  // The last save before the command. If the process dies while it runs, the record already says
  // the outcome is unknown. Each path below then replaces the flag with what it learned.
  if (Status st = record.MarkAmbiguous(); !st) return {std::nullopt, st};

  auto ran = executor->RunDirect(ctx, attempt.command,
                                 SchedulerExecOptions(prepared->env, timeout, tracker.ExecCtx()));
  // No result at all counts as not started, so the prior flag is restored; the attempt still
  // carries the command line.
  if (!ran) {
    if (Status st = record.Unstarted(ran.error(), "persist unstarted cancellation result"); !st) {
      return {attempt, st};
    }
    return {attempt, Fail(ran.error())};
  }
  attempt.result = *ran;
  // Comes before the exit code: with a time-out or an ended context even a 0 is not taken for an
  // answer, and the flag stays set for the resumption.
  if (ran->timed_out || ctx.IsDone()) {
    Error err = NewSchedulerError(
        hpc::kSchedulerUnavailable, true,
        ran->timed_out
            ? std::string("scheduler cancellation timed out after command started; outcome is "
                          "unknown and will be reconciled")
            : "scheduler cancellation context ended after command started; outcome is unknown "
              "and will be reconciled: " +
                  ContextErrText(ctx));
    if (Status st = record.Ambiguous(err); !st) return {attempt, st};
    return {attempt, Fail(err)};
  }
  if (ran->exit_code == 0) {
    return {attempt, record.Succeeded("persist successful cancellation command", "")};
  }
  hpc::SchedulerError classified = (*driver)->ClassifyError(
      prepared->logical_binary, ran->stdout_text, ran->stderr_text, ran->exit_code);
  // With "Job <4711> is not found", a record already in "command_succeeded" counts as cancelled,
  // while a first request falls through to the failure below, since nothing shows that the job was
  // ever being killed.
  if (classified.kind == hpc::kJobNotFound && (resuming || prior_succeeded)) {
    // The scheduler no longer knows a job that was already being killed.
    return {attempt, record.Succeeded("persist idempotent cancellation result", classified.Text())};
  }
  Error err = classified.ToError();
  record.Failure(err);
  return {attempt, Fail(err)};
}

Status ResumePendingCancellations(HPCJobTracker* tracker, const Context& ctx) {
  if (tracker == nullptr || !AwaitsConfirmation(*tracker)) return {};
  std::lock_guard lock(tracker->LifecycleMutex());
  return ResumePendingCancellationsLocked(*tracker, ctx);
}

Status ResumePendingCancellationsLocked(HPCJobTracker& tracker, const Context& ctx) {
  std::optional<Error> first;
  for (const HPCJobState& job : tracker.AllJobs()) {
    const bool requested = job.cancel_state == kCancelRequested;
    // A terminal job is retried from "cancel_requested" only if its outcome was lost; with a
    // definite failure on record there is nothing left to settle.
    const bool selected = (requested && job.cancel_attempt_ambiguous) ||
                          (requested && !tracker.IsJobTerminal(job)) ||
                          job.cancel_state == kCancelCommandSucceeded;
    if (!selected) continue;
    // False for "command_succeeded" records, yet "job not found" is still a success for them
    // through the attempt's own look at the prior state.
    const bool resuming = requested && job.cancel_attempt_ambiguous;
    HPCCancelOutcome out = CancelJobAwaitingConfirmationLocked(tracker, ctx, job.job_id, resuming);
    if (!out.status && !first) first = out.status.error();
  }
  if (first) return Fail(*first);
  return {};
}

Status CancelAllTrackedJobs(HPCJobTracker* tracker, const Context& ctx) {
  if (tracker == nullptr) return {};
  if (AwaitsConfirmation(*tracker)) return CancelAllAwaitingConfirmation(*tracker, ctx);
  return CancelAllDirect(*tracker, ctx);
}

// Both callbacks hold a reference to the tracker, so it must stay at its address while they can be
// called. The resumer does not lock: whoever calls it must already hold LifecycleMutex().
void InstallCancellation(HPCJobTracker& tracker) {
  tracker.SetCanceller(
      [&tracker](const Context& ctx) { return CancelAllTrackedJobs(&tracker, ctx); });
  tracker.SetCancellationResumer(
      [&tracker](const Context& ctx) { return ResumePendingCancellationsLocked(tracker, ctx); });
}

}  // namespace korvanth::worker::hpcjobs
