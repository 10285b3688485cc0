/*
 * Records scheduler submissions durably and guards against sending the same one twice.
 * HPCSubmissionStore passes its changes through Apply, which alters the run and saves it as one
 * operation and can put the old record back. A record moves from submitting to submitted once its
 * job ID is known; when no result arrives in time, the watchdog marks it unknown and runs the
 * reconcile callback it was given. A late result and a reconciliation can meet on one record, so
 * the store's methods look at the current record inside the mutation.
 */
#include "worker/hpcjobs/submissions.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>

#include "hpc/types.h"
#include "util/hash.h"
#include "util/logging/logger.h"
#include "util/text.h"
#include "worker/hpcjobs/tracker.h"

namespace korvanth::worker::hpcjobs {

namespace {

using pipeline::HPCSubmissionState;

Error WrapState(std::string_view token, std::string_view state, const Error& cause) {
  return Errorf("persist HPC submission {} in state {}: {}", Quote(token), Quote(state), cause);
}

}  // namespace

// --- Idempotency pairs ---

IdempotencyStore::IdempotencyStore(const pipeline::Run* run) {
  if (run == nullptr) return;
  if (auto subs = run->SnapshotHPCSubmissions()) {
    for (const auto& [token, s] : *subs) {
      // A failed submission gives its pair back so that the key can be used again. Submitting and
      // unknown ones keep it, because the scheduler may have taken the job.
      if (s.state == pipeline::kSubmissionFailed) continue;
      if (!s.stage_name.empty() && !s.idempotency_key.empty()) {
        store_.insert(Pair(s.stage_name, s.idempotency_key));
      }
    }
  }
  if (auto jobs = run->SnapshotHPCJobs()) {
    for (const auto& [id, j] : *jobs) {
      if (!j.stage_name.empty() && !j.idempotency_key.empty()) {
        store_.insert(Pair(j.stage_name, j.idempotency_key));
      }
    }
  }
}

std::string IdempotencyStore::Pair(std::string_view stage, std::string_view key) {
  return std::string(stage) + ":" + std::string(key);
}

bool IdempotencyStore::Exists(std::string_view stage, std::string_view key) const {
  std::lock_guard lock(mu_);
  return store_.contains(Pair(stage, key));
}

void IdempotencyStore::Put(std::string_view stage, std::string_view key) {
  std::lock_guard lock(mu_);
  store_.insert(Pair(stage, key));
}

void IdempotencyStore::Delete(std::string_view stage, std::string_view key) {
  std::lock_guard lock(mu_);
  store_.erase(Pair(stage, key));
}

// Example: 90 minutes on 2 nodes with 8 CPUs per task and no task count is 90 * 60 * 2 * 1 * 8 =
// 86400 core seconds. A count of zero or less is taken as 1, so an unset field does not bring the
// estimate to zero; without a walltime the estimate is 0.
int64_t EstimateHPCCoreSeconds(const hpc::HPCJobSpec* spec) {
  if (spec == nullptr || spec->walltime_minutes <= 0) return 0;
  auto at_least_one = [](int64_t v) { return v <= 0 ? int64_t{1} : v; };
  return spec->walltime_minutes * 60 * at_least_one(spec->nodes) *
         at_least_one(spec->ntasks_per_node) * at_least_one(spec->cpus_per_task);
}

// --- Durable submission records ---

Status HPCSubmissionStore::Apply(std::string_view token, const std::function<Status(Undo&)>& mutate,
                                 const std::function<Error(const Error&)>& wrap) {
  if (!Configured()) return Fail("durable HPC submission state is not configured");
  // Both callbacks share this. The mutations arm it only after the run has accepted the change, so
  // the rollback leaves the record alone if the change was refused. State checks belong inside the
  // mutation as well; made beforehand, they would let another thread move the record between the
  // check and the change.
  Undo undo;
  Status st = state_->MutateAndSave(
      run_, [&] { return mutate(undo); },
      [&] {
        if (undo.armed) run_->RollbackHPCSubmission(token, undo.previous);
      });
  if (!st) return Fail(wrap(st.error()));
  return {};
}

Status HPCSubmissionStore::Create(const HPCSubmissionState& submission) {
  const std::string token = submission.token;
  return Apply(
      token,
      [&](Undo& undo) -> Status {
        // If creation is refused, undo stays unarmed, so the rollback cannot remove a record that
        // was there before.
        KV_RETURN_IF_ERROR(run_->CreateHPCSubmission(submission));
        undo.armed = true;  // previous stays empty: remove the record
        return {};
      },
      [&](const Error& e) { return WrapState(token, submission.state, e); });
}

Status HPCSubmissionStore::Transition(std::string_view token, const HPCSubmissionState& target) {
  return Apply(
      token,
      [&](Undo& undo) -> Status {
        auto [current, found] = run_->HPCSubmission(token);
        if (!found) {
          return Fail(fmt::format("transition HPC submission {}: token not found", Quote(token)));
        }
        KV_RETURN_IF_ERROR(run_->TransitionHPCSubmission(token, target));
        undo = {true, current};
        return {};
      },
      [&](const Error& e) { return WrapState(token, target.state, e); });
}

Status HPCSubmissionStore::PersistSubmitted(std::string_view token, std::string_view job_id) {
  return Apply(
      token,
      [&](Undo& undo) -> Status {
        auto [current, found] = run_->HPCSubmission(token);
        if (!found) {
          return Fail(
              fmt::format("persist HPC submission {} result: token not found", Quote(token)));
        }
        // Reconciliation may have found the job before the submit command returned. If it stored
        // 4711, a late 4711 is success with nothing to do, while a late 4712 is an error, as one
        // submission must not own two jobs.
        if (current.state == pipeline::kSubmissionSubmitted) {
          if (current.job_id == job_id) return {};
          return Fail(fmt::format(
              "submission reconciliation recovered job ID {} but the late scheduler result "
              "returned {}",
              current.job_id, job_id));
        }
        if (current.state == pipeline::kSubmissionFailed) {
          return Fail(fmt::format("persist HPC submission {} result: state {} cannot accept job ID",
                                  Quote(token), Quote(current.state)));
        }
        HPCSubmissionState update = current;
        update.state = std::string(pipeline::kSubmissionSubmitted);
        update.job_id = std::string(job_id);
        // A record coming from unknown still carries the reason for that state, which no longer
        // holds.
        update.last_error.clear();
        KV_RETURN_IF_ERROR(run_->TransitionHPCSubmission(token, update));
        undo = {true, current};
        return {};
      },
      [&](const Error& e) {
        return Errorf("persist HPC submission {} result: {}", Quote(token), e);
      });
}

Result<bool> HPCSubmissionStore::MarkUnknown(std::string_view token, std::string_view reason) {
  bool changed = false;
  Status st = Apply(
      token,
      [&](Undo& undo) -> Status {
        auto [current, found] = run_->HPCSubmission(token);
        if (!found) {
          return Fail(fmt::format("mark HPC submission {} unknown: token not found", Quote(token)));
        }
        // Only a submission still in flight can become unknown. A watchdog that fires just after
        // the result was stored gets false and leaves the state and job ID as they are.
        if (current.state != pipeline::kSubmissionSubmitting) return {};
        HPCSubmissionState update = current;
        update.state = std::string(pipeline::kSubmissionUnknown);
        update.last_error = std::string(reason);
        KV_RETURN_IF_ERROR(run_->TransitionHPCSubmission(token, update));
        undo = {true, current};
        // The flag reaches the caller only when Apply succeeded too, so true means that the new
        // state was also saved.
        changed = true;
        return {};
      },
      [&](const Error& e) { return WrapState(token, pipeline::kSubmissionUnknown, e); });
  if (!st) return Fail(st.error());
  return changed;
}

Result<bool> HPCSubmissionStore::ReconcileSubmitted(std::string_view token, std::string_view job_id,
                                                    Time at) {
  bool changed = false;
  Status st = Apply(
      token,
      [&](Undo& undo) -> Status {
        auto [current, found] = run_->HPCSubmission(token);
        if (!found) {
          return Fail(fmt::format("reconcile HPC submission {}: token not found", Quote(token)));
        }
        if (current.state == pipeline::kSubmissionSubmitted) {
          if (current.job_id == job_id) return {};
          return Fail(fmt::format("reconcile HPC submission {}: scheduler IDs conflict ({}, {})",
                                  Quote(token), current.job_id, job_id));
        }
        // Reconciliation settles unknown records only, so a submitting one has to go through
        // MarkUnknown first. Another state, such as failed, gives false without an error.
        if (current.state != pipeline::kSubmissionUnknown) return {};
        HPCSubmissionState update = current;
        update.state = std::string(pipeline::kSubmissionSubmitted);
        update.job_id = std::string(job_id);
        update.last_error.clear();
        update.last_reconcile_at = at.UTC().FormatRFC3339Nano();
        KV_RETURN_IF_ERROR(run_->TransitionHPCSubmission(token, update));
        undo = {true, current};
        changed = true;
        return {};
      },
      [&](const Error& e) {
        return Errorf("persist reconciled HPC submission {}: {}", Quote(token), e);
      });
  if (!st) return Fail(st.error());
  return changed;
}

// Stamps a reconciliation attempt without looking at the record's state first; the three-argument
// IfUnknown form skips a record that was settled while the query ran.
Status HPCSubmissionStore::UpdateReconcile(std::string_view token, Time at, const Error* cause) {
  auto updated = UpdateReconcileIfUnknown(token, at, cause, /*only_unknown=*/false);
  if (!updated) return Fail(updated.error());
  return {};
}

Result<bool> HPCSubmissionStore::UpdateReconcileIfUnknown(std::string_view token, Time at,
                                                          const Error* cause) {
  return UpdateReconcileIfUnknown(token, at, cause, /*only_unknown=*/true);
}

Result<bool> HPCSubmissionStore::UpdateReconcileIfUnknown(std::string_view token, Time at,
                                                          const Error* cause, bool only_unknown) {
  bool updated = false;
  Status st = Apply(
      token,
      [&](Undo& undo) -> Status {
        auto [current, found] = run_->HPCSubmission(token);
        if (!found) {
          return Fail(fmt::format("update HPC submission reconciliation {}: token not found",
                                  Quote(token)));
        }
        if (only_unknown && current.state != pipeline::kSubmissionUnknown) return {};
        KV_RETURN_IF_ERROR(run_->UpdateHPCSubmissionReconcile(token, at, cause));
        undo = {true, current};
        updated = true;
        return {};
      },
      [&](const Error& e) {
        return Errorf("persist HPC submission {} reconciliation: {}", Quote(token), e);
      });
  if (!st) return Fail(st.error());
  return updated;
}

Status MarkSubmissionUnknown(HPCSubmissionStore& store, std::string_view token,
                             std::string_view reason) {
  auto changed = store.MarkUnknown(token, reason);
  if (!changed) return Fail(changed.error());
  return {};
}

Status PersistHPCSubmissionResult(HPCSubmissionStore& store, std::string_view token,
                                  std::string_view job_id) {
  return store.PersistSubmitted(token, job_id);
}

std::string SubmissionPersistenceGuidance(const Error& err) {
  // This only words the message; keeping the quota and the idempotency pair is up to the caller.
  return fmt::format(
      "scheduler submission state could not be durably persisted: {}; quota and idempotency are "
      "retained because scheduler launch state cannot be changed safely. An operator must inspect "
      "the worker state file and scheduler before retrying",
      err.message());
}

// --- Watchdog ---

Context SubmissionWatchdogContext(const Context& ctx, const HPCJobTracker* tracker) {
  if (tracker != nullptr && tracker->SubmissionWatchdogContext()) {
    return *tracker->SubmissionWatchdogContext();
  }
  return ctx;
}

Status StartSubmissionWatchdog(util::ThreadGroup& group, const Context& ctx,
                               std::shared_ptr<HPCSubmissionStore> store, std::string token,
                               Duration submit_timeout, const util::Clock* clock,
                               ReconcileFunc reconcile) {
  // The thread keeps a reference to this clock, so a clock passed in must outlive the thread.
  const util::Clock& c = clock != nullptr ? *clock : util::RealClock();
  // The timer starts here, before the submit command does.
  const auto deadline = c.Now() + std::chrono::duration_cast<SteadyClock::duration>(
                                      submit_timeout + std::chrono::seconds(5));
  // The deadline lies 5 seconds past the submit timeout: with 30 seconds the thread wakes after
  // 35, which leaves a command that stops at its timeout a moment to have its result stored. The
  // thread holds its own share of the store and its own token, because both are used after this
  // function has returned.
  return group.Start([ctx, store = std::move(store), token = std::move(token), &c, deadline,
                      reconcile = std::move(reconcile)](const Context& group_ctx) {
    if (ctx.IsDone() || group_ctx.IsDone()) return;
    // A value from WaitAny means that a context ended, no value that the deadline passed. The
    // contexts are tested once more afterwards, since one can end right at the deadline.
    if (c.WaitAny({&ctx.Done(), &group_ctx.Done()}, deadline).has_value()) return;
    if (ctx.IsDone() || group_ctx.IsDone()) return;
    auto log = util::logging::Root();
    if (auto marked = store->MarkUnknown(token, kWatchdogReason); !marked) {
      log->Warnw("mark scheduler submission unknown after watchdog", "submission_token", token,
                 "error", marked.error().message());
      return;
    }
    // MarkUnknown also succeeds without changing anything, so the record is read again: if the
    // result came in meanwhile, there is nothing to reconcile.
    auto [record, found] = store->RunRecord()->HPCSubmission(token);
    if (!found || record.state != pipeline::kSubmissionUnknown || !reconcile) return;
    if (Status st = reconcile(ctx); !st) {
      log->Warnw("reconcile scheduler submission after watchdog", "submission_token", token,
                 "error", st.error().message());
    }
  });
}

// --- Tokens, names, recovered jobs ---

Result<std::string> NewHPCSubmissionToken() {
  unsigned char raw[16];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked for, so the loop goes on until
  // all 16 are there; they give a token of 32 hex digits.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because building the error text may change errno.
      int code = errno;
      return Fail(Error::Wrap("generate HPC submission token",
                              Error(ErrnoText(code)).WithDetail(SysErrno{code})));
    }
    got += static_cast<size_t>(n);
  }
  return HexLower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

bool SubmissionReconciliationSupported(const hpc::SchedulerBackend* backend) {
  return backend != nullptr && backend->Driver() &&
         backend->Driver()->Capabilities().submission_reconciliation;
}

pipeline::HPCJobState RecoveredHPCJob(const pipeline::Run* run, std::string_view job_id,
                                      const HPCSubmissionState& submission) {
  pipeline::HPCJobState job = pipeline::CloneHPCJobState(submission.planned_job);
  job.job_id = std::string(job_id);
  if (run != nullptr) {
    if (auto jobs = run->SnapshotHPCJobs()) {
      if (auto it = jobs->find(job.job_id); it != jobs->end()) {
        pipeline::HPCJobState merged = pipeline::MergeHPCJobState(job, it->second);
        // A recorded job without array data must not hide the plan's: with a planned spec "1-10"
        // and count 10 against an empty spec and 0, the result keeps "1-10" and 10.
        if (it->second.array_spec.empty()) merged.array_spec = job.array_spec;
        if (it->second.array_expected_count == 0) {
          merged.array_expected_count = job.array_expected_count;
        }
        job = std::move(merged);
      }
    }
  }
  // Filled in after the merge and only when empty, so a status the merge brought in is not reset
  // to queued.
  if (job.native_status.empty()) job.native_status = std::string(hpc::kNativeSubmitted);
  if (job.normalized_status.empty()) job.normalized_status = std::string(hpc::kStatusQueued);
  return job;
}

}  // namespace korvanth::worker::hpcjobs
