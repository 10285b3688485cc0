/*
 * Brings the tracker's active jobs up to date by running the scheduler driver's query steps in
 * turn, each for the jobs that earlier steps left open. Sync does this under sync_mu_: it retries
 * unsaved state, resumes pending cancellations where the driver confirms them, queries, applies
 * what was observed to the tracker and then reports every tracked job. Jobs still open after the
 * last step become an error, while changes already applied stay.
 */
#include "worker/hpcjobs/syncer.h"

#include <fmt/format.h>

#include <set>

#include "hpc/profile.h"
#include "util/text.h"

namespace korvanth::worker::hpcjobs {

namespace {

std::string JoinIDs(const std::vector<hpc::JobRef>& refs) {
  std::string out;
  for (const hpc::JobRef& r : refs) {
    if (!out.empty()) out += ',';
    out += r.id;
  }
  return out;
}

}  // namespace

// The map drops duplicate ids, the last state winning, and sorts the references by id as text, so
// "10" comes before "9".
std::vector<hpc::JobRef> JobRefsFromStates(const std::vector<pipeline::HPCJobState>& jobs) {
  std::map<std::string, hpc::JobRef> by_id;
  for (const auto& j : jobs) {
    by_id[j.job_id] = {
        .id = j.job_id, .array_spec = j.array_spec, .array_expected_count = j.array_expected_count};
  }
  std::vector<hpc::JobRef> out;
  for (auto& [id, r] : by_id) out.push_back(std::move(r));
  return out;
}

// Reports an outage only when each unresolved job has attempts and all of them failed as
// unavailable. One success or another kind of failure gives nullopt, and the caller reports the
// jobs as unresolved instead.
std::optional<Error> QueryUnavailableError(const hpc::SchedulerDriver& driver,
                                           const std::vector<hpc::JobRef>& unresolved,
                                           const QueryAttemptEvidenceByRef& evidence) {
  const std::string_view head = driver.QueryUnavailableMessage();
  if (head.empty() || unresolved.empty()) return std::nullopt;
  std::string last;
  for (const hpc::JobRef& r : unresolved) {
    auto it = evidence.find(r.id);
    // A job that was never queried proves nothing about the scheduler.
    if (it == evidence.end() || it->second.empty()) return std::nullopt;
    for (const QueryAttemptEvidence& ev : it->second) {
      if (ev.success || ev.kind != hpc::kSchedulerUnavailable) return std::nullopt;
    }
    // Overwritten for each job, so the message ends with the last attempt of the last unresolved
    // job.
    last = it->second.back().message;
  }
  std::string message = std::string(head) + JoinIDs(unresolved);
  if (std::string trimmed = TrimSpace(last); !trimmed.empty()) message += ": " + trimmed;
  return hpc::NewSchedulerError(hpc::kSchedulerUnavailable, true, std::move(message));
}

Result<int> SchedulerStateSyncer::SyncAll(const Context& ctx) {
  SyncOutcome out = Sync(ctx);
  // The count is lost on this path, but the changes it stood for remain in the tracker.
  if (out.err) return Fail(*out.err);
  return out.changes;
}

void SchedulerStateSyncer::ReportAll() {
  if (tracker_ == nullptr || !report_status_) return;
  for (const auto& job : tracker_->AllJobs()) report_status_(job);
}

SyncOutcome SchedulerStateSyncer::Sync(const Context& ctx) {
  if (tracker_ == nullptr) return {};
  std::lock_guard lock(sync_mu_);
  SyncOutcome out = SyncLocked(ctx);
  // Runs after a failed sync too. The lifecycle lock is released by now, while sync_mu_ is still
  // held during the callbacks.
  ReportAll();
  return out;
}

SyncOutcome SchedulerStateSyncer::SyncLocked(const Context& ctx) {
  // A save that failed earlier is tried again before anything new happens.
  (void)tracker_->FlushUnsaved();  // a failure stays logged and marked unsaved
  if (backend_ == nullptr || !backend_->Driver()) {
    return {0, hpc::NewSchedulerError(hpc::kInvalidConfig, false,
                                      "scheduler backend is not configured")};
  }
  const hpc::SchedulerDriver& driver = *backend_->Driver();
  // Owns no mutex unless the driver confirms cancellations. When it does, the lock lasts until
  // this function returns, so the queries and their results are covered as well.
  std::unique_lock<std::mutex> lifecycle;
  std::optional<Error> kept;
  if (driver.Profile().confirms_cancellation) {
    lifecycle = std::unique_lock(tracker_->LifecycleMutex());
    if (Status resumed = tracker_->ResumePendingCancellationsLocked(ctx); !resumed) {
      // Does not stop the sync; it is returned only if the sync has no error of its own.
      kept = resumed.error();
    }
  }
  // Read after the resume step so that the list reflects what that step changed.
  std::vector<pipeline::HPCJobState> active = tracker_->AllActiveJobs();
  if (active.empty()) return {0, kept};
  if (executor_ == nullptr) {
    return {0, hpc::NewSchedulerError(hpc::kInvalidConfig, false,
                                      "scheduler executor is not configured")};
  }
  // Checks every job before the first query, so one without a usable driver stops the sync before
  // any step runs.
  for (const auto& job : active) {
    if (auto d = tracker_->DriverFor(job); !d) return {0, d.error()};
  }
  SyncOutcome out = SyncOne(ctx, driver, active);
  if (!out.err) out.err = kept;
  return out;
}

SyncOutcome SchedulerStateSyncer::SyncOne(const Context& ctx, const hpc::SchedulerDriver& driver,
                                          const std::vector<pipeline::HPCJobState>& active) {
  SyncOutcome out;
  const std::vector<hpc::JobRef> refs = JobRefsFromStates(active);
  auto plan = driver.QueryPlan(refs);
  if (!plan) return {0, Error::Wrap("build query plan", plan.error())};
  // The full plan sets just the number of passes. Pass i rebuilds the plan for the open jobs and
  // takes its step i: with jobs 1, 2, 3 and only 2 resolved in pass 0, pass 1 runs step 1 of a
  // plan for 1 and 3.
  const size_t passes = plan->steps.size();
  std::set<std::string> resolved;
  QueryAttemptEvidenceByRef evidence;
  QueryStepRuntime runtime{.executor = executor_,
                           .exec_ctx = exec_ctx_,
                           .tracker = tracker_,
                           .query_timeout = backend_->QueryTimeout()};
  for (size_t i = 0; i < passes; ++i) {
    std::vector<hpc::JobRef> open;
    for (const hpc::JobRef& r : refs) {
      if (!resolved.contains(r.id)) open.push_back(r);
    }
    if (open.empty()) break;
    auto fallback = driver.QueryPlan(open);
    if (!fallback) {
      out.err = Error::Wrap("build fallback query plan", fallback.error());
      return out;
    }
    // A plan for fewer jobs can be shorter than the first one.
    if (fallback->steps.size() <= i) break;
    hpc::QueryPlan single{.steps = {fallback->steps[i]}};
    auto prepared = backend_->PrepareQuery(&single);
    if (!prepared) {
      out.err = prepared.error();
      return out;
    }
    const hpc::QueryStep& step = prepared->steps.at(0);
    QueryStepOutcome got =
        RunQueryStepWithEvidence(ctx, runtime, driver, open, step.commands, step.purpose);
    // Gathered over all passes, because the outage decision needs every attempt for a job.
    for (auto& [id, attempts] : got.evidence) {
      auto& all = evidence[id];
      all.insert(all.end(), attempts.begin(), attempts.end());
    }
    for (const auto& [id, obs] : got.observations) {
      // A live status counts even from an incomplete observation, but a terminal one needs a
      // complete observation; otherwise a job could be closed on partial data.
      const bool counts = !obs.native_status.empty() &&
                          (obs.observation_complete || !driver.IsTerminal(obs.native_status));
      if (counts || !obs.metadata.empty()) {
        hpc::JobState applied = obs;
        // The status is withheld and the metadata still applied.
        if (!counts) applied.native_status.clear();
        if (tracker_->CompareAndApplyObservation(&driver, id, applied)) ++out.changes;
      }
      // Separate from whether the status counted: an incomplete live status is applied, yet the
      // job stays open for the next step unless the driver calls its array resolved.
      if (obs.observation_complete || driver.ArrayObservationResolved(obs)) resolved.insert(id);
    }
  }
  std::vector<hpc::JobRef> unresolved;
  for (const hpc::JobRef& r : refs) {
    if (!resolved.contains(r.id)) unresolved.push_back(r);
  }
  if (unresolved.empty()) return out;
  if (auto unavailable = QueryUnavailableError(driver, unresolved, evidence)) {
    out.err = *unavailable;
    return out;
  }
  out.err = hpc::NewSchedulerError(hpc::kQueryUnresolved, true,
                                   fmt::format("hpc sync: status unresolved for jobs ({}): {}",
                                               driver.Type(), JoinIDs(unresolved)));
  return out;
}

}  // namespace korvanth::worker::hpcjobs
