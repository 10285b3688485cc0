// The batch jobs of one running pipeline task, keyed by the scheduler's job
// id, each kept as the run record's HPCJobState. Every change is written
// back into the run's `hpc_jobs` and saved, so a restarted worker finds the
// jobs again in state.json.
//
// The tracker is the reconciler's view of the cluster (HPCPoller). It is
// built once per task and dropped with it; records are never removed while
// the task runs.
//
// Locks, in order: the syncer's lock, LifecycleMutex(), then the tracker's
// own map lock, a leaf held only for map reads and writes, never across a
// command, a save or another lock. SubmissionLifecycleMutex() is separate
// and belongs to the submit tool. Every record handed out or persisted is a
// copy.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hpc/backend.h"
#include "hpc/driver.h"
#include "hpc/types.h"
#include "pipeline/control.h"
#include "pipeline/hpc_records.h"
#include "pipeline/run.h"
#include "pipeline/state.h"
#include "sandbox/context.h"
#include "sandbox/executor.h"
#include "util/context.h"
#include "util/error.h"
#include "util/thread_group.h"
#include "worker/hpcjobs/command.h"

namespace korvanth::worker::hpcjobs {

using pipeline::HPCJobState;

// The states of `cancel_state` on a scheduler that confirms cancellations.
inline constexpr std::string_view kCancelRequested = "cancel_requested";
inline constexpr std::string_view kCancelCommandSucceeded = "command_succeeded";
inline constexpr std::string_view kCancelConfirmed = "confirmed";

// How many query snapshots a job keeps.
inline constexpr size_t kQueryHistoryLimit = 10;

class HPCJobTracker final : public pipeline::HPCPoller,
                            public pipeline::HPCJobCancellationFinalizer {
 public:
  // Runs the task's bulk cancellation; installed by whoever owns it.
  using Canceller = std::function<Status(const Context&)>;
  // Resumes pending confirmed cancellations; called with LifecycleMutex()
  // held.
  using CancellationResumer = std::function<Status(const Context&)>;

  // Seeds the jobs from the run's `hpc_jobs` (none without a run); a record
  // whose scheduler type is blank gets the backend's type in memory. Every
  // pointer may be null; those given must outlive the tracker.
  HPCJobTracker(HPCExecutor* executor, sandbox::ExecutionContext exec_ctx, pipeline::Run* run,
                pipeline::StateManager* state, hpc::SchedulerBackend* backend);
  HPCJobTracker(const HPCJobTracker&) = delete;
  HPCJobTracker& operator=(const HPCJobTracker&) = delete;

  // Adds or merges one job (MergeHPCJobState over the stored record) and
  // saves it; a record without job id is ignored.
  void RegisterJob(HPCJobState job);

  // Applies one scheduler observation to a tracked, non-terminal job; true
  // when the record changed (it is then saved). Terminal jobs ignore every
  // later observation. A complete observation of a job whose accepted
  // cancellation awaits confirmation settles it as the driver's
  // CancellationOutcome says.
  bool CompareAndApplyObservation(const hpc::SchedulerDriver* driver, std::string_view job_id,
                                  const hpc::JobState& observation);

  // Attaches one executed query to every listed job that is tracked (the
  // last 10 snapshots are kept), then saves once.
  void AppendQuerySnapshot(const std::vector<std::string>& job_ids,
                           const hpc::QuerySnapshot& snapshot);

  // Records an accepted cancel of one tracked job on a scheduler that does
  // not confirm cancellations; nothing without a plan.
  void RecordCancellation(std::string_view job_id, std::string_view native_status,
                          const hpc::CancelPlan* plan, Duration timeout);
  // As RecordCancellation for every listed job that is tracked, with one
  // save (a failure is logged).
  void RecordCancellations(const std::vector<std::string>& job_ids, std::string_view native_status,
                           const hpc::CancelPlan* plan, Duration timeout);

  // Applies `change` to the stored record of a tracked job and saves a copy
  // (PersistJobsChecked) after the map lock is released. False with no error
  // for an empty id, no change or an untracked job; the save's error.
  Result<bool> UpdateCancellation(std::string_view job_id,
                                  const std::function<void(HPCJobState&)>& change);

  // On a scheduler that confirms cancellations only: every record whose
  // cancel command succeeded and whose normalised status is not yet terminal
  // becomes "confirmed", with the driver's CancelledNativeStatus and
  // normalised cancelled; the changed records are saved once.
  void FinalizeAcceptedCancellations() override;

  bool Has(std::string_view job_id) const;
  // A copy, or nothing for an empty or untracked id.
  std::optional<HPCJobState> TrackedJob(std::string_view job_id) const;

  // On a scheduler that confirms cancellations, with cancel_state
  // "command_succeeded": never terminal until the scheduler confirms. Else terminal when the driver
  // calls the native status terminal, else when the normalised status is completed, failed or
  // cancelled. Takes no lock.
  bool IsJobTerminal(const HPCJobState& job) const;
  // The backend's driver, refused when absent ("scheduler backend is not
  // configured") or when the record names another scheduler ("persisted
  // scheduler type %q conflicts with active backend %q"); kind
  // invalid_config. Takes no lock.
  Result<const hpc::SchedulerDriver*> DriverFor(const HPCJobState& job) const;

  // Copies sorted by job id (byte order).
  std::vector<HPCJobState> ActiveJobsForStage(std::string_view stage) override;
  std::vector<HPCJobState> AllActiveJobs() override;
  std::vector<HPCJobState> AllJobs() const;
  bool HasFailedJobsForStage(std::string_view stage) override;

  // The installed canceller; without one the cancellation is refused, so
  // the reconciler never takes the jobs for cancelled.
  Status CancelAll(const Context& ctx) override;
  void SetCanceller(Canceller canceller) { canceller_ = std::move(canceller); }
  void SetCancellationResumer(CancellationResumer resumer) { resumer_ = std::move(resumer); }
  // With LifecycleMutex() held: the installed resumer's answer, or nothing.
  Status ResumePendingCancellationsLocked(const Context& ctx);

  // Writes the records (and every record a failed save left unsaved) into
  // the run and saves it once; the save's error. Nothing without a run.
  Status PersistJobsChecked(const std::vector<HPCJobState>& jobs);
  // As PersistJobsChecked, logging a failure ("persist hpc state failed").
  void PersistJobs(const std::vector<HPCJobState>& jobs);
  // Saves again when an earlier save failed; true when nothing is left
  // unsaved afterwards.
  bool FlushUnsaved();
  bool HasUnsaved() const;

  std::mutex& LifecycleMutex() { return lifecycle_mu_; }
  std::mutex& SubmissionLifecycleMutex() { return submission_lifecycle_mu_; }

  // The task's context, under which submission watchdogs live.
  void SetSubmissionWatchdogContext(Context ctx) { submission_watchdog_ctx_ = std::move(ctx); }
  const std::optional<Context>& SubmissionWatchdogContext() const {
    return submission_watchdog_ctx_;
  }
  void SetWorkdirDispatcher(std::shared_ptr<sandbox::WorkdirDispatcher> d) {
    workdir_dispatcher_ = std::move(d);
  }
  const std::shared_ptr<sandbox::WorkdirDispatcher>& WorkdirDispatcher() const {
    return workdir_dispatcher_;
  }

  HPCExecutor* Executor() const { return executor_; }
  const sandbox::ExecutionContext& ExecCtx() const { return exec_ctx_; }
  pipeline::Run* RunRecord() const { return run_; }
  pipeline::StateManager* State() const { return state_; }
  hpc::SchedulerBackend* Backend() const { return backend_; }

  // The threads of the task's submission watchdogs; ended and joined before
  // the tracker's other members go.
  util::ThreadGroup& Watchdogs() { return watchdogs_; }

 private:
  std::string BackendType() const;
  std::vector<HPCJobState> Select(const std::function<bool(const HPCJobState&)>& keep) const;

  mutable std::mutex mu_;
  std::mutex lifecycle_mu_;
  std::mutex submission_lifecycle_mu_;
  std::map<std::string, HPCJobState> jobs_;
  std::set<std::string> unsaved_;
  HPCExecutor* executor_;
  sandbox::ExecutionContext exec_ctx_;
  pipeline::Run* run_;
  pipeline::StateManager* state_;
  hpc::SchedulerBackend* backend_;
  std::optional<Context> submission_watchdog_ctx_;
  std::shared_ptr<sandbox::WorkdirDispatcher> workdir_dispatcher_;
  Canceller canceller_;
  CancellationResumer resumer_;
  util::ThreadGroup watchdogs_;  // last: joined first
};

// A tracker with the cancellations of cancellation.h installed.
std::unique_ptr<HPCJobTracker> NewHPCJobTrackerWithState(HPCExecutor* executor, pipeline::Run* run,
                                                         pipeline::StateManager* state,
                                                         hpc::SchedulerBackend* backend,
                                                         sandbox::ExecutionContext exec_ctx);

}  // namespace korvanth::worker::hpcjobs
