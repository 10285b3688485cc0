/*
 * Carries batch-job state over from a persisted run record into the live one and settles
 * submissions whose outcome is open. Restore has to come first, because recovery works from the
 * submission records found in the live run. Recovery then moves each record on by its state, and
 * the unknown ones lead to a scheduler query by job name. What the scheduler answers, including
 * its failures, is written into the record through the submission store, while failures of the
 * store itself go back to the caller.
 */
#include "worker/hpcjobs/recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "util/text.h"
#include "worker/hpcjobs/preflight.h"

namespace korvanth::worker::hpcjobs {

namespace {

using pipeline::HPCSubmissionState;

// The whole text has to be digits and fit 64 bits: "007" gives 7, while an empty text, "-3",
// "12[]" and "18446744073709551616" give nothing.
std::optional<uint64_t> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// With a tracker the job is only registered, and no error can come from here. Without one it is
// put into the run and saved at once, and a failed save is reported with `what` in front of the
// job id.
Status TrackOrSave(pipeline::Run* run, pipeline::StateManager* state, HPCJobTracker* tracker,
                   const pipeline::HPCJobState& job, std::string_view what) {
  if (tracker != nullptr) {
    tracker->RegisterJob(job);
    return {};
  }
  run->UpsertHPCJob(job);
  if (Status saved = state->Save(run); !saved) {
    return Fail(Errorf("{} {}: {}", what, Quote(job.job_id), saved.error()));
  }
  return {};
}

}  // namespace

// "9" sorts before "10" here, where plain text order would put "10" first.
bool SubmissionMatchLess(std::string_view a, std::string_view b) {
  auto x = Decimal(a), y = Decimal(b);
  if (x && y) return *x < *y;
  return a < b;
}

Result<int> RestorePersistedHPCState(pipeline::Run* run, pipeline::StateManager* state,
                                     JobTelemetrySeeder* telemetry) {
  if (run == nullptr || state == nullptr) return 0;
  auto loaded = state->Load();
  if (!loaded) return Fail(loaded.error());
  const std::unique_ptr<pipeline::Run>& stored = *loaded;
  // A stored record with a blank id is treated like none, even if the live run's id is blank too.
  if (!stored || TrimSpace(stored->id).empty() || stored->id != run->id) return 0;
  if (std::string reason = stored->DeferredPauseReason(); !reason.empty()) {
    run->DeferPause(stored->DeferredPauseKind(), reason);
  }
  run->RestorePauseControlEpoch(stored->pause_control_epoch);
  int count = 0;
  if (auto jobs = stored->SnapshotHPCJobs()) {
    for (const auto& [id, job] : *jobs) {
      run->UpsertHPCJob(job);
      ++count;
    }
  }
  if (auto subs = stored->SnapshotHPCSubmissions()) {
    for (const auto& [key, sub] : *subs) {
      // The map key and the token inside the record must agree, since later lookups go by token. A
      // mismatch ends the restore, but the pause state and the jobs have been copied by then.
      if (key != sub.token) {
        return Fail(fmt::format("persisted HPC submission map key {} conflicts with token {}",
                                Quote(key), Quote(sub.token)));
      }
      // A submission that the live run already holds is kept as it is. Jobs are treated
      // differently: the loop above upserts each stored one.
      if (run->HPCSubmission(sub.token).second) continue;
      KV_RETURN_IF_ERROR(run->ImportHPCSubmission(sub));
    }
  }
  if (telemetry != nullptr && count > 0) {
    // Telemetry is fed from the live run after the copy, so it also sees jobs that were there
    // before; it is not called when no job was restored.
    if (auto jobs = run->SnapshotHPCJobs()) telemetry->RestoreFromRun(run->id, *jobs);
  }
  return count;
}

// Each command of a step is run and the answers are united; the next step is tried only if the
// whole step found nothing. A failed, timed-out or truncated query ends the search with an error,
// because a missed job could make two matches look like one, or one look like none.
Result<std::vector<hpc::SubmissionMatch>> ReconcileHPCSubmission(
    const Context& ctx, HPCExecutor* executor, const hpc::SchedulerBackend* backend,
    const sandbox::ExecutionContext& exec_ctx, const hpc::SubmissionRef& ref) {
  if (backend == nullptr || !backend->Driver()) {
    return Fail(
        hpc::NewSchedulerError(hpc::kInvalidConfig, false, "scheduler backend is not configured"));
  }
  const hpc::SchedulerDriver& driver = *backend->Driver();
  auto plan = driver.ReconcileSubmissionPlan(ref);
  if (!plan) return Fail(plan.error());
  auto prepared = backend->PrepareQuery(&*plan);
  if (!prepared) return Fail(prepared.error());
  const Duration timeout = backend->QueryTimeout();
  // The configured scheduler environment's values never reach a record.
  const std::optional<hpc::StringMap> config_env = backend->RuntimeConfig().env;
  auto redacted = [&](std::string_view text) { return RedactSchedulerText(text, config_env); };
  std::vector<hpc::SubmissionMatch> matches;
  for (const hpc::QueryStep& step : prepared->steps) {
    // Keyed by job id, so a job reported by several commands of the step counts once and does not
    // look ambiguous.
    std::map<std::string, hpc::SubmissionMatch> found;
    for (const hpc::QueryCommand& cmd : step.commands) {
      sandbox::ExecOptions options = SchedulerExecOptions(cmd.env, timeout, exec_ctx);
      options.capture_machine_output = true;
      options.machine_output_byte_limit = 8388608;
      const std::string& bin = cmd.logical_binary;
      auto ran = executor->RunDirect(ctx, RenderShellCommand(cmd.binary, cmd.args), options);
      if (!ran) {
        return Fail(fmt::format("{} reconciliation query failed: {}", bin,
                                redacted(ran.error().message())));
      }
      if (ran->timed_out) return Fail(fmt::format("{} reconciliation query timed out", bin));
      if (ran->stdout_truncated || ran->stderr_truncated) {
        return Fail(fmt::format("{} reconciliation query output was truncated", bin));
      }
      if (ran->exit_code == 0) {
        auto parsed = driver.ParseSubmissionMatches(bin, ran->stdout_text, ref);
        if (!parsed) return Fail(redacted(parsed.error().message()));
        for (const hpc::SubmissionMatch& m : *parsed) {
          auto [it, inserted] = found.emplace(m.job_id, m);
          // The first report of a job is kept, but the array mark is added if a later one has it:
          // plain first and array second ends as an array.
          if (!inserted && m.is_array) it->second.is_array = true;
        }
        continue;
      }
      hpc::SchedulerError err =
          driver.ClassifyError(bin, ran->stdout_text, ran->stderr_text, ran->exit_code);
      // The scheduler saying that it knows no such job is an answer, not a failure, and counts as
      // no match from this command.
      if (err.kind == hpc::kJobNotFound) continue;
      err.message = redacted(err.message);
      return Fail(err.ToError());
    }
    if (!found.empty()) {
      for (auto& [id, m] : found) matches.push_back(std::move(m));
      break;
    }
  }
  // The map yields ids in text order, so "10" would come before "9"; sorting gives 9, 10.
  std::sort(matches.begin(), matches.end(),
            [](const auto& a, const auto& b) { return SubmissionMatchLess(a.job_id, b.job_id); });
  return matches;
}

Status ReconcileUnknownHPCSubmission(const Context& ctx, HPCSubmissionStore& store,
                                     HPCJobTracker* tracker, HPCExecutor* executor,
                                     const hpc::SchedulerBackend* backend, std::string_view token,
                                     const sandbox::ExecutionContext& exec_ctx, Time now) {
  if (!store.Configured()) return Fail("durable HPC submission state is not configured");
  auto [record, found] = store.RunRecord()->HPCSubmission(token);
  if (!found) {
    return Fail(fmt::format("reconcile HPC submission {}: token not found", Quote(token)));
  }
  // A record in another state is already settled or not yet open, so calling this for it does
  // nothing and succeeds.
  if (record.state != pipeline::kSubmissionUnknown) return {};
  const bool runtime = backend != nullptr && backend->Driver();
  // A driver that cannot look up submissions leaves the record untouched; not even a cause is
  // stamped.
  if (runtime && !backend->Driver()->Capabilities().submission_reconciliation) return {};
  auto stamp = [&](const Error& cause) { return store.UpdateReconcile(token, now, &cause); };
  // Used once the scheduler has been asked. The query takes time and the record may have been
  // settled meanwhile, so the cause is written only if it is still unknown; the checks before the
  // query use the unconditional form.
  auto stamp_if_unknown = [&](const Error& cause) -> Status {
    auto updated = store.UpdateReconcileIfUnknown(token, now, &cause);
    if (!updated) return Fail(updated.error());
    return {};
  };
  if (!runtime || executor == nullptr) {
    return stamp(Error("scheduler reconciliation runtime is not configured"));
  }
  std::string type = hpc::NormalizeSchedulerType(record.scheduler_type);
  // A record without a scheduler type is accepted and looked up with the active backend.
  if (!type.empty() && type != backend->Type()) {
    return stamp(Error(fmt::format("persisted scheduler type {} conflicts with active backend {}",
                                   Quote(type), Quote(backend->Type()))));
  }
  auto started = Time::ParseRFC3339(record.started_at);
  if (!started) {
    return stamp(Errorf("parse persisted submission start time {}: {}", Quote(record.started_at),
                        started.error()));
  }
  hpc::SubmissionRef ref{.token = record.token,
                         .effective_job_name = record.effective_job_name,
                         .started_at = *started};
  auto matches = ReconcileHPCSubmission(ctx, executor, backend, exec_ctx, ref);
  if (!matches) return stamp_if_unknown(matches.error());
  // Finding nothing does not prove that the submission failed, so the record gets a message
  // telling what to do before a retry instead of being closed.
  if (matches->empty()) {
    return stamp_if_unknown(
        Error(fmt::format("no matching scheduler job found for exact name {}; {} before retrying",
                          Quote(record.effective_job_name),
                          backend->Driver()->Profile().tool_texts.unmatched_submission)));
  }
  if (matches->size() > 1) {
    std::string ids;
    // The matches are already sorted, so the ids read in order, such as "9,10".
    for (const auto& m : *matches) ids += (ids.empty() ? "" : ",") + m.job_id;
    return stamp_if_unknown(
        Error(fmt::format("multiple matching scheduler jobs found for exact name {}: {}",
                          Quote(record.effective_job_name), ids)));
  }
  const std::string job_id = matches->front().job_id;
  pipeline::HPCJobState job = RecoveredHPCJob(store.RunRecord(), job_id, record);
  // The record is settled before the job is tracked. If the work stops in between, the second pass
  // of RecoverHPCSubmissions picks up the "submitted" record and tracks its job.
  auto changed = store.ReconcileSubmitted(token, job_id, now);
  if (!changed) return Fail(changed.error());
  // False means that this call did not make the change, so the job is not tracked a second time.
  if (!*changed) return {};
  return TrackOrSave(store.RunRecord(), store.State(), tracker, job, "persist reconciled job");
}

Status RecoverHPCSubmissions(const Context& ctx, pipeline::Run* run, pipeline::StateManager* state,
                             HPCJobTracker* tracker, HPCExecutor* executor,
                             const hpc::SchedulerBackend* backend,
                             const sandbox::ExecutionContext& exec_ctx, Time now) {
  if (run == nullptr || state == nullptr) return {};
  auto snapshot = run->SnapshotHPCSubmissions();
  if (!snapshot || snapshot->empty()) return {};
  // Only the tokens are taken from the snapshot. Each pass reads the record again, because the
  // passes before it may have changed its state.
  std::vector<std::string> tokens;
  for (const auto& [token, s] : *snapshot) tokens.push_back(token);  // map order is byte order
  HPCSubmissionStore store(run, state);
  auto current = [&](const std::string& token) { return run->HPCSubmission(token); };

  // This pass comes first so that records it turns unknown are reconciled by the last pass of the
  // same call.
  for (const std::string& token : tokens) {
    auto [rec, found] = current(token);
    if (!found || rec.state != pipeline::kSubmissionSubmitting) continue;
    KV_RETURN_IF_ERROR(MarkSubmissionUnknown(store, token, kRestartReason));
  }
  // Running before the last pass, this one sees only records that were submitted beforehand; jobs
  // settled by reconciliation are tracked there and not again here.
  for (const std::string& token : tokens) {
    auto [rec, found] = current(token);
    if (!found || rec.state != pipeline::kSubmissionSubmitted) continue;
    // Without a job id there is nothing to track, so the cause is stamped and the remaining tokens
    // go on.
    if (TrimSpace(rec.job_id).empty()) {
      Error cause("submitted record has no job ID; scheduler identity cannot be reconstructed");
      KV_RETURN_IF_ERROR(store.UpdateReconcile(token, now, &cause));
      continue;
    }
    KV_RETURN_IF_ERROR(TrackOrSave(run, state, tracker, RecoveredHPCJob(run, rec.job_id, rec),
                                   "persist restored submitted job"));
  }
  // Only a driver that lacks reconciliation skips the last pass. With no backend at all the pass
  // still runs, and each unknown record is stamped with the missing runtime as its cause.
  if (backend != nullptr && backend->Driver() &&
      !backend->Driver()->Capabilities().submission_reconciliation) {
    return {};
  }
  for (const std::string& token : tokens) {
    auto [rec, found] = current(token);
    if (!found || rec.state != pipeline::kSubmissionUnknown) continue;
    KV_RETURN_IF_ERROR(ReconcileUnknownHPCSubmission(ctx, store, tracker, executor, backend, token,
                                                     exec_ctx, now));
  }
  return {};
}

}  // namespace korvanth::worker::hpcjobs
