/*
 * Keeps the tracked jobs in a map and mirrors their changes into the run record. A mutating method
 * changes the entry under mu_, clones it, releases the lock and then hands the clones to
 * PersistJobs or PersistJobsChecked, which upserts them into the run and saves. Ids whose save
 * failed wait in unsaved_ and travel with the next save. IsJobTerminal is the shared gate: it
 * decides which jobs still take observations and which ones the stage and active lists return.
 */
#include "worker/hpcjobs/tracker.h"

#include <fmt/format.h>

#include <charconv>

#include "hpc/profile.h"
#include "util/logging/logger.h"
#include "util/text.h"
#include "worker/hpcjobs/cancellation.h"

namespace korvanth::worker::hpcjobs {

namespace {

// Parses a counter strictly, so that bad scheduler output leaves the stored number alone: "4" and
// "+4" give 4, while "", "+", "-1", "4x" and a number too large for int64_t give nothing.
std::optional<int64_t> CountValue(const hpc::StringMap& metadata, const char* key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  std::string_view text = it->second;
  // std::from_chars does not accept a leading plus sign, so it is removed here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the parse to end at the end of the text rejects trailing characters, which
  // from_chars alone would accept.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// A missing backend or driver counts as "does not confirm", so a true answer also tells the caller
// that Driver() can be dereferenced.
bool ConfirmsCancellation(const hpc::SchedulerBackend* backend) {
  return backend != nullptr && backend->Driver() &&
         backend->Driver()->Profile().confirms_cancellation;
}

// Copies the array counters into the job and tells whether one of them really moved; the caller
// saves only then.
bool ApplyCounters(HPCJobState& job, const hpc::JobState& obs) {
  bool changed = false;
  // An absent or unreadable value keeps the old field, and an equal one is not a change.
  auto set = [&changed](int64_t& field, std::optional<int64_t> v) {
    if (v && field != *v) {
      field = *v;
      changed = true;
    }
  };
  const hpc::StringMap& m = obs.metadata;
  // Only a complete observation may set the total or lower the observed count. With 5 stored, a
  // complete "3" gives 3; an incomplete "3" keeps 5, and an incomplete "6" raises it to 6.
  if (obs.observation_complete) {
    set(job.array_expected_count, CountValue(m, "array_total"));
    set(job.array_observed_count, CountValue(m, "array_observed"));
  } else if (auto v = CountValue(m, "array_observed"); v && *v > job.array_observed_count) {
    set(job.array_observed_count, v);
  }
  set(job.array_queued_count, CountValue(m, "array_queued"));
  set(job.array_running_count, CountValue(m, "array_running"));
  set(job.array_paused_count, CountValue(m, "array_paused"));
  set(job.array_done_count, CountValue(m, "array_done"));
  set(job.array_failed_count, CountValue(m, "array_failed"));
  return changed;
}

}  // namespace

// Works on a snapshot, so the type filled in here reaches the run only when that job is next
// persisted. No lock is taken, since no other thread can know the tracker yet.
HPCJobTracker::HPCJobTracker(HPCExecutor* executor, sandbox::ExecutionContext exec_ctx,
                             pipeline::Run* run, pipeline::StateManager* state,
                             hpc::SchedulerBackend* backend)
    : executor_(executor),
      exec_ctx_(std::move(exec_ctx)),
      run_(run),
      state_(state),
      backend_(backend) {
  if (run_ == nullptr) return;
  auto snapshot = run_->SnapshotHPCJobs();
  if (!snapshot) return;
  const std::string type = BackendType();
  for (auto& [id, job] : *snapshot) {
    // Only blank types are filled. A value such as "SLURM " stays as written and is normalised
    // when DriverFor compares it.
    if (TrimSpace(job.scheduler_type).empty()) job.scheduler_type = type;
    jobs_.emplace(id, std::move(job));
  }
}

std::unique_ptr<HPCJobTracker> NewHPCJobTrackerWithState(HPCExecutor* executor, pipeline::Run* run,
                                                         pipeline::StateManager* state,
                                                         hpc::SchedulerBackend* backend,
                                                         sandbox::ExecutionContext exec_ctx) {
  auto tracker =
      std::make_unique<HPCJobTracker>(executor, std::move(exec_ctx), run, state, backend);
  // Installed after construction because it needs the finished tracker. A tracker built directly
  // has no canceller and refuses CancelAll.
  InstallCancellation(*tracker);
  return tracker;
}

// Empty without a backend or driver, in which case a blank scheduler type stays blank in effect.
std::string HPCJobTracker::BackendType() const {
  if (backend_ == nullptr || !backend_->Driver()) return "";
  return backend_->Type();
}

void HPCJobTracker::RegisterJob(HPCJobState job) {
  if (job.job_id.empty()) return;
  if (TrimSpace(job.scheduler_type).empty()) job.scheduler_type = BackendType();
  HPCJobState copy;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job.job_id);
    // A new id is merged over a default record, so first registration and update share one path.
    HPCJobState merged =
        pipeline::MergeHPCJobState(it == jobs_.end() ? HPCJobState{} : it->second, job);
    copy = pipeline::CloneHPCJobState(merged);
    jobs_[job.job_id] = std::move(merged);
  }
  // Runs after the lock scope has closed: PersistJobsChecked locks mu_ itself, and std::mutex is
  // not recursive.
  PersistJobs({copy});
}

// Compares and writes under one hold of mu_, so the terminal check cannot go stale before the
// update. An observation that alters nothing causes no save.
bool HPCJobTracker::CompareAndApplyObservation(const hpc::SchedulerDriver* driver,
                                               std::string_view job_id, const hpc::JobState& obs) {
  if (driver == nullptr || job_id.empty()) return false;
  HPCJobState copy;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(std::string(job_id));
    if (it == jobs_.end() || IsJobTerminal(it->second)) return false;
    HPCJobState& job = it->second;
    bool changed = false;
    if (!obs.native_status.empty()) {
      if (obs.native_status != job.native_status) {
        job.native_status = obs.native_status;
        changed = true;
      }
      std::string normalized = driver->NormalizeStatus(obs.native_status);
      // Settling needs a complete observation. An incomplete one may still change the statuses
      // below, but cancel_state stays "command_succeeded" and the job stays active.
      if (driver->Profile().confirms_cancellation && job.cancel_state == kCancelCommandSucceeded &&
          obs.observation_complete) {
        // An empty outcome means the status does not settle the cancellation yet, as with a job
        // still seen running.
        if (std::string settled = driver->CancellationOutcome(obs.native_status);
            !settled.empty()) {
          job.cancel_state = std::string(kCancelConfirmed);
          // The outcome replaces the ordinary mapping: an LSF exit that would normalise to failed
          // is recorded as cancelled.
          normalized = std::move(settled);
          changed = true;
        }
      }
      // A status the driver cannot normalise does not erase the last known normalised status.
      if (!normalized.empty() && normalized != job.normalized_status) {
        job.normalized_status = normalized;
        changed = true;
      }
    }
    // Stands outside the status branch so that an observation with counters but no status still
    // counts.
    if (ApplyCounters(job, obs)) changed = true;
    if (!changed) return false;
    copy = pipeline::CloneHPCJobState(job);
  }
  PersistJobs({copy});
  return true;
}

void HPCJobTracker::AppendQuerySnapshot(const std::vector<std::string>& job_ids,
                                        const hpc::QuerySnapshot& snapshot) {
  if (job_ids.empty()) return;
  // Built once before locking; each tracked job gets its own copy in its history.
  pipeline::QuerySnapshotEntry entry{
      .at = snapshot.at,
      .step = snapshot.step,
      .command = snapshot.command,
      .logical_binary = snapshot.logical_binary,
      .resolved_binary = snapshot.resolved_binary,
      .args = snapshot.args,
      .timeout_millis = snapshot.timeout_millis,
      .stdout_text = snapshot.stdout_text,
      .stderr_text = snapshot.stderr_text,
      .exit_code = static_cast<int>(snapshot.exit_code),
  };
  std::vector<HPCJobState> changed;
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : job_ids) {
      auto it = jobs_.find(id);
      if (it == jobs_.end()) continue;
      HPCJobState& job = it->second;
      job.last_query_at = snapshot.at;
      job.last_query_command = snapshot.command;
      job.last_query_stdout = snapshot.stdout_text;
      job.last_query_stderr = snapshot.stderr_text;
      job.last_query_step = snapshot.step;
      job.query_history.push_back(entry);
      // Drops from the front, oldest first: 11 entries lose one. A longer history loaded from the
      // run is cut to the limit in the same step.
      if (job.query_history.size() > kQueryHistoryLimit) {
        job.query_history.erase(job.query_history.begin(),
                                job.query_history.end() - kQueryHistoryLimit);
      }
      changed.push_back(pipeline::CloneHPCJobState(job));
    }
  }
  if (!changed.empty()) PersistJobs(changed);
}

void HPCJobTracker::RecordCancellation(std::string_view job_id, std::string_view native_status,
                                       const hpc::CancelPlan* plan, Duration timeout) {
  RecordCancellations({std::string(job_id)}, native_status, plan, timeout);
}

void HPCJobTracker::RecordCancellations(const std::vector<std::string>& job_ids,
                                        std::string_view native_status, const hpc::CancelPlan* plan,
                                        Duration timeout) {
  if (plan == nullptr) return;
  std::vector<HPCJobState> changed;
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : job_ids) {
      auto it = jobs_.find(id);
      if (it == jobs_.end()) continue;
      HPCJobState& job = it->second;
      job.native_status = std::string(native_status);
      // No confirmation will follow on such a scheduler, so the normalised status becomes
      // cancelled at once and IsJobTerminal answers true from here on.
      job.normalized_status = std::string(hpc::kStatusCancelled);
      job.last_cancel_logical_binary = plan->logical_binary;
      job.last_cancel_resolved_binary = plan->binary;
      job.last_cancel_args = plan->args;
      job.last_cancel_timeout_millis =
          std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
      changed.push_back(pipeline::CloneHPCJobState(job));
    }
  }
  if (!changed.empty()) PersistJobs(changed);
}

// The callback runs with mu_ held, so it must not call a tracker method that locks. When the save
// fails the change stays in memory, the id is kept in unsaved_ and the caller gets the error.
Result<bool> HPCJobTracker::UpdateCancellation(std::string_view job_id,
                                               const std::function<void(HPCJobState&)>& change) {
  if (job_id.empty() || !change) return false;
  HPCJobState copy;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(std::string(job_id));
    if (it == jobs_.end()) return false;
    change(it->second);
    copy = pipeline::CloneHPCJobState(it->second);
  }
  KV_RETURN_IF_ERROR(PersistJobsChecked({copy}));
  return true;
}

void HPCJobTracker::FinalizeAcceptedCancellations() {
  // Also guarantees the driver dereferenced on the next line.
  if (!ConfirmsCancellation(backend_)) return;
  const std::string native = backend_->Driver()->CancelledNativeStatus();
  std::vector<HPCJobState> changed;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, job] : jobs_) {
      // A record whose normalised status is already terminal, failed for instance, keeps its
      // statuses and its cancel state.
      if (job.cancel_state != kCancelCommandSucceeded ||
          hpc::IsCanonicalTerminal(job.normalized_status)) {
        continue;
      }
      job.native_status = native;
      job.normalized_status = std::string(hpc::kStatusCancelled);
      job.cancel_state = std::string(kCancelConfirmed);
      job.cancel_attempt_ambiguous = false;
      changed.push_back(pipeline::CloneHPCJobState(job));
    }
  }
  if (!changed.empty()) PersistJobs(changed);
}

bool HPCJobTracker::Has(std::string_view job_id) const {
  if (job_id.empty()) return false;
  std::lock_guard lock(mu_);
  return jobs_.contains(std::string(job_id));
}

std::optional<HPCJobState> HPCJobTracker::TrackedJob(std::string_view job_id) const {
  if (job_id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = jobs_.find(std::string(job_id));
  if (it == jobs_.end()) return std::nullopt;
  return pipeline::CloneHPCJobState(it->second);
}

// The returned pointer is not owned by the caller; the driver belongs to the backend.
Result<const hpc::SchedulerDriver*> HPCJobTracker::DriverFor(const HPCJobState& job) const {
  if (backend_ == nullptr || !backend_->Driver()) {
    return Fail(
        hpc::NewSchedulerError(hpc::kInvalidConfig, false, "scheduler backend is not configured"));
  }
  // Normalising lets "SLURM " match the active "slurm". A record with a blank type is accepted for
  // whatever backend is active.
  std::string type = hpc::NormalizeSchedulerType(job.scheduler_type);
  std::string active = backend_->Type();
  if (!type.empty() && type != active) {
    return Fail(hpc::NewSchedulerError(
        hpc::kInvalidConfig, false,
        fmt::format("persisted scheduler type {} conflicts with active backend {}", Quote(type),
                    Quote(active))));
  }
  return backend_->Driver().get();
}

// Called with mu_ held by CompareAndApplyObservation and by the Select predicates, which is why
// neither this nor DriverFor may lock.
bool HPCJobTracker::IsJobTerminal(const HPCJobState& job) const {
  // Must come first. An incomplete exit can leave the normalised status at failed; if that made
  // the job terminal, the complete observation needed to confirm the cancellation would be
  // ignored.
  if (ConfirmsCancellation(backend_) && job.cancel_state == kCancelCommandSucceeded) {
    return false;
  }
  // A record of another scheduler yields no driver here, so its native status is not interpreted
  // and the normalised one decides.
  if (auto driver = DriverFor(job); driver && (*driver)->IsTerminal(job.native_status)) {
    return true;
  }
  return hpc::IsCanonicalTerminal(job.normalized_status);
}

// The predicate runs under mu_ and must not lock it. The order is that of the map's string keys,
// so "1000" comes before "999".
std::vector<HPCJobState> HPCJobTracker::Select(
    const std::function<bool(const HPCJobState&)>& keep) const {
  std::vector<HPCJobState> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, job] : jobs_) {
    if (keep(job)) out.push_back(pipeline::CloneHPCJobState(job));
  }
  return out;
}

std::vector<HPCJobState> HPCJobTracker::ActiveJobsForStage(std::string_view stage) {
  return Select([&](const HPCJobState& j) { return j.stage_name == stage && !IsJobTerminal(j); });
}

std::vector<HPCJobState> HPCJobTracker::AllActiveJobs() {
  return Select([&](const HPCJobState& j) { return !IsJobTerminal(j); });
}

std::vector<HPCJobState> HPCJobTracker::AllJobs() const {
  return Select([](const HPCJobState&) { return true; });
}

// Needs both a terminal job and the normalised status failed, so a failed job whose cancellation
// still awaits confirmation does not count.
bool HPCJobTracker::HasFailedJobsForStage(std::string_view stage) {
  return !Select([&](const HPCJobState& j) {
            return j.stage_name == stage && IsJobTerminal(j) &&
                   j.normalized_status == hpc::kStatusFailed;
          }).empty();
}

Status HPCJobTracker::CancelAll(const Context& ctx) {
  if (!canceller_) return Fail("hpc job cancellation is not configured");
  return canceller_(ctx);
}

Status HPCJobTracker::ResumePendingCancellationsLocked(const Context& ctx) {
  if (!resumer_) return {};
  return resumer_(ctx);
}

// Adds the unsaved records to the caller's batch, upserts the batch into the run and saves once.
// It must be entered without mu_, which it takes twice but never holds during the save.
Status HPCJobTracker::PersistJobsChecked(const std::vector<HPCJobState>& jobs) {
  if (run_ == nullptr) return {};
  std::vector<HPCJobState> records = jobs;
  std::set<std::string> ids;
  for (const HPCJobState& j : jobs) ids.insert(j.job_id);
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : unsaved_) {
      // The caller's copy stands for its id, so no job is written twice in one batch.
      if (ids.contains(id)) continue;
      auto it = jobs_.find(id);
      if (it == jobs_.end()) continue;
      records.push_back(pipeline::CloneHPCJobState(it->second));
      ids.insert(id);
    }
  }
  if (records.empty()) return {};
  // Happens before the check for a state manager, so the run object is updated even when nothing
  // can be saved.
  for (const HPCJobState& j : records) run_->UpsertHPCJob(j);
  if (state_ == nullptr) return {};
  Status saved = state_->Save(run_);
  std::lock_guard lock(mu_);
  if (!saved) {
    // Marks the whole batch, carried records included, because one save covers them all.
    unsaved_.insert(ids.begin(), ids.end());
    return saved;
  }
  // Clears only the ids of this batch; an id that another failed save added meanwhile stays
  // marked.
  for (const std::string& id : ids) unsaved_.erase(id);
  return {};
}

void HPCJobTracker::PersistJobs(const std::vector<HPCJobState>& jobs) {
  Status st = PersistJobsChecked(jobs);
  if (st) return;
  // "jobs" counts the records passed in, not those carried over, so a failed flush logs 0.
  util::logging::Root()->Warnw("persist hpc state failed", "component", "hpc-tracker", "error",
                               st.error().message(), "jobs", static_cast<int64_t>(jobs.size()));
}

bool HPCJobTracker::FlushUnsaved() {
  if (!HasUnsaved()) return true;
  // An empty batch is enough, since PersistJobsChecked gathers the unsaved records itself.
  PersistJobs({});
  return !HasUnsaved();
}

bool HPCJobTracker::HasUnsaved() const {
  std::lock_guard lock(mu_);
  return !unsaved_.empty();
}

}  // namespace korvanth::worker::hpcjobs
