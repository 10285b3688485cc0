// Submissions that must never be lost or repeated: the per-task set of
// (stage, job idempotency key) pairs already submitted, the durable submission
// records in the run's `hpc_submissions` with their state machine, and the
// watchdog that marks a submission whose outcome never came back.
//
// A submission record is written before the submit command runs. Its states:
// "submitting" (outcome open), "submitted" (job id known; final), "failed"
// (the command exited non-zero; final) and "submission_unknown" (the
// scheduler may have the job; only reconciliation or a late result moves it
// to "submitted"). An uncertain submission is never retried automatically.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "hpc/backend.h"
#include "hpc/jobspec.h"
#include "pipeline/hpc_records.h"
#include "pipeline/run.h"
#include "pipeline/state.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/thread_group.h"
#include "util/time.h"

namespace korvanth::worker::hpcjobs {

class HPCJobTracker;

// The (stage, idempotency key) pairs of one task. Thread-safe; its lock is
// a leaf.
class IdempotencyStore {
 public:
  IdempotencyStore() = default;
  // Seeded from the run: every submission not "failed", and every job
  // whatever its status, that has both a stage and a key. Empty for no run.
  explicit IdempotencyStore(const pipeline::Run* run);

  bool Exists(std::string_view stage, std::string_view key) const;
  void Put(std::string_view stage, std::string_view key);
  void Delete(std::string_view stage, std::string_view key);

 private:
  static std::string Pair(std::string_view stage, std::string_view key);
  mutable std::mutex mu_;
  std::set<std::string> store_;
};

// walltime minutes x 60 x nodes x tasks per node x CPUs per task, counts
// below 1 taken as 1; 0 without a job request or a positive walltime.
int64_t EstimateHPCCoreSeconds(const hpc::HPCJobSpec* spec);

// Changes submission records of one run, each read-decide-write inside one
// mutate-and-save of the state manager; a failed save puts the record back
// as it was. Holds only the two pointers, which must outlive it; a store
// missing either refuses everything with "durable HPC submission state is
// not configured".
class HPCSubmissionStore {
 public:
  HPCSubmissionStore(pipeline::Run* run, pipeline::StateManager* state)
      : run_(run), state_(state) {}

  bool Configured() const { return run_ != nullptr && state_ != nullptr; }
  pipeline::Run* RunRecord() const { return run_; }
  pipeline::StateManager* State() const { return state_; }

  // Adds a "submitting" record.
  Status Create(const pipeline::HPCSubmissionState& submission);
  // Moves the record to target.state through the run's transition rules.
  Status Transition(std::string_view token, const pipeline::HPCSubmissionState& target);
  // Records the job id the submit command returned (also from
  // "submission_unknown"); the same id again changes nothing.
  Status PersistSubmitted(std::string_view token, std::string_view job_id);
  // "submitting" -> "submission_unknown" with the reason; true when changed.
  Result<bool> MarkUnknown(std::string_view token, std::string_view reason);
  // "submission_unknown" -> "submitted" with the job id reconciliation
  // found; true when changed.
  Result<bool> ReconcileSubmitted(std::string_view token, std::string_view job_id, Time at);
  // Stamps last_reconcile_at and last_error (empty without a cause).
  Status UpdateReconcile(std::string_view token, Time at, const Error* cause);
  // The same, only while the record is "submission_unknown"; true when
  // stamped.
  Result<bool> UpdateReconcileIfUnknown(std::string_view token, Time at, const Error* cause);

 private:
  // What a mutation leaves for the roll-back: nothing, or the record to put
  // back (none: remove the token's record).
  struct Undo {
    bool armed = false;
    std::optional<pipeline::HPCSubmissionState> previous{};
  };
  Status Apply(std::string_view token, const std::function<Status(Undo&)>& mutate,
               const std::function<Error(const Error&)>& wrap);
  Result<bool> UpdateReconcileIfUnknown(std::string_view token, Time at, const Error* cause,
                                        bool only_unknown);

  pipeline::Run* run_;
  pipeline::StateManager* state_;
};

// MarkUnknown without the flag.
Status MarkSubmissionUnknown(HPCSubmissionStore& store, std::string_view token,
                             std::string_view reason);
// PersistSubmitted.
Status PersistHPCSubmissionResult(HPCSubmissionStore& store, std::string_view token,
                                  std::string_view job_id);
// What the model is told when a record could not be moved after it existed.
std::string SubmissionPersistenceGuidance(const Error& err);

inline constexpr std::string_view kWatchdogReason =
    "scheduler submission watchdog expired after submit timeout plus 5s";
inline constexpr std::string_view kRestartReason =
    "worker restarted while scheduler submission was still submitting";

// Reconciles one submission; given the watchdog's context.
using ReconcileFunc = std::function<Status(const Context&)>;

// The tracker's watchdog context when it has one, else `ctx`.
Context SubmissionWatchdogContext(const Context& ctx, const HPCJobTracker* tracker);

// Arms the watchdog of one submission on a thread of `group` and returns at
// once: after submit_timeout + 5 s on `clock` (the real clock when null) it
// marks the record unknown and, when the record is then
// "submission_unknown" and `reconcile` is given, reconciles it. Ending
// `ctx` (or the group) first ends it without touching the record. Failures
// are logged, never reported. The store must outlive the group's threads.
Status StartSubmissionWatchdog(util::ThreadGroup& group, const Context& ctx,
                               std::shared_ptr<HPCSubmissionStore> store, std::string token,
                               Duration submit_timeout, const util::Clock* clock,
                               ReconcileFunc reconcile);

// 32 lower-case hex characters from the system's cryptographic source.
Result<std::string> NewHPCSubmissionToken();
// Whether the backend's driver reconciles submissions.
bool SubmissionReconciliationSupported(const hpc::SchedulerBackend* backend);
// The planned job with its id, the run's stored record of that id merged
// over it (stored values win, but planned array fields stay where the
// stored ones are empty), and blank statuses as SUBMITTED / queued.
pipeline::HPCJobState RecoveredHPCJob(const pipeline::Run* run, std::string_view job_id,
                                      const pipeline::HPCSubmissionState& submission);

}  // namespace korvanth::worker::hpcjobs
