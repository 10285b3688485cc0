/*
 * Remembers the latest facts about batch jobs by run and stage, and fills them into status
 * metadata. Observations, live or rebuilt from persisted jobs, are trimmed and merged into one
 * entry per stage, where a blank field leaves the old value alone. Readers get a copy as a flat
 * map of the non-blank fields, so nothing they hold points into the store. One mutex guards the
 * store: updates and clearing take it exclusively, lookups share it.
 */
#include "worker/hpctools/job_telemetry.h"

#include <mutex>

#include "hpc/profiles/profiles.h"
#include "util/text.h"

namespace korvanth::worker::hpctools {

namespace {

using Map = std::map<std::string, std::string>;

// Trimming makes " build " and "build" one stage. A stage that is really named "*" shares the
// run-wide entry.
std::string StageKey(std::string_view stage) {
  std::string key = TrimSpace(stage);
  return key.empty() ? "*" : key;
}

void MergeTelemetry(JobTelemetry& entry, const JobTelemetry& obs) {
  auto replace = [](std::string& field, const std::string& value) {
    if (!value.empty()) field = value;
  };
  replace(entry.external_job_id, obs.external_job_id);
  replace(entry.scheduler_type, obs.scheduler_type);
  replace(entry.job_name, obs.job_name);
  replace(entry.queue_name, obs.queue_name);
  replace(entry.node_list, obs.node_list);
  replace(entry.stdout_path, obs.stdout_path);
  replace(entry.stderr_path, obs.stderr_path);
  replace(entry.submit_script_ref, obs.submit_script_ref);
  const std::string before = entry.normalized_status;
  const bool advances = ShouldAdvanceJobStatus(before, obs.normalized_status);
  // The native status moves together with the normalized one, so the pair stays in step: a late
  // "queued" after "running" changes neither. The exception is a blank native status, which is
  // filled even by an observation that doesn't advance.
  if (!obs.native_status.empty() && (advances || entry.native_status.empty())) {
    entry.native_status = obs.native_status;
  }
  if (!obs.normalized_status.empty() && advances) entry.normalized_status = obs.normalized_status;
  // The first submission time is kept, whereas the fields above take the latest value.
  if (entry.submitted_at.empty() && !obs.submitted_at.empty())
    entry.submitted_at = obs.submitted_at;
}

// The job id and the queue are each written under two keys, "job_id" and "partition" being the
// second names. Blank fields get no key, so an empty map means that nothing is known.
Map Keys(const JobTelemetry& t) {
  Map m;
  auto put = [&m](const char* key, const std::string& value) {
    if (!value.empty()) m[key] = value;
  };
  put("external_job_id", t.external_job_id);
  put("job_id", t.external_job_id);
  put("scheduler_type", t.scheduler_type);
  put("job_name", t.job_name);
  put("queue_name", t.queue_name);
  put("partition", t.queue_name);
  put("node_list", t.node_list);
  put("stdout_path", t.stdout_path);
  put("stderr_path", t.stderr_path);
  put("submit_script_ref", t.submit_script_ref);
  put("native_status", t.native_status);
  put("normalized_status", t.normalized_status);
  put("submitted_at", t.submitted_at);
  return m;
}

// Values are matched to JobTelemetry's members by position. All are strings, so a changed order
// there would still compile and mix up the fields.
JobTelemetry Trimmed(const sandbox::JobObservation& o) {
  return JobTelemetry{
      TrimSpace(o.external_job_id),   TrimSpace(o.scheduler_type),    TrimSpace(o.job_name),
      TrimSpace(o.queue_name),        TrimSpace(o.node_list),         TrimSpace(o.stdout_path),
      TrimSpace(o.stderr_path),       TrimSpace(o.submit_script_ref), TrimSpace(o.native_status),
      TrimSpace(o.normalized_status), TrimSpace(o.submitted_at)};
}

}  // namespace

int JobStatusRank(std::string_view normalized_status) {
  const std::string s = ToLower(TrimSpace(normalized_status));
  if (s == "queued") return 1;
  if (s == "running") return 2;
  if (s == "paused") return 3;
  if (s == "completed" || s == "failed") return 4;
  return 0;
}

bool ShouldAdvanceJobStatus(std::string_view current, std::string_view next) {
  const int rank = JobStatusRank(next);
  // An unranked status, blank included, passes only when there is no current one.
  if (rank == 0) return TrimSpace(current).empty();
  const int now = JobStatusRank(current);
  // Equal rank passes, so "failed" may replace "completed" and a repeated "running" may refresh
  // the native status. Rank 1 after rank 2 is refused, and an unranked current status gives way to
  // any ranked one.
  return now == 0 || rank >= now;
}

std::optional<Map> JobObservationMetadata(const sandbox::JobObservation& observation) {
  Map m = Keys(Trimmed(observation));
  // Any single field is enough here, and no default scheduler is filled in, unlike in the store.
  if (m.empty()) return std::nullopt;
  return m;
}

void JobTelemetryStore::UpdateFromObservation(std::string_view run_id, std::string_view stage_name,
                                              const sandbox::JobObservation& observation) {
  if (TrimSpace(run_id).empty()) return;
  JobTelemetry obs = Trimmed(observation);
  if (obs.scheduler_type.empty()) obs.scheduler_type = hpc::profiles::Default().type;
  // The scheduler type is left out of this test because it has just been given a default.
  // Returning before the map is indexed keeps empty entries from being created.
  if (obs.external_job_id.empty() && obs.submit_script_ref.empty() && obs.native_status.empty() &&
      obs.queue_name.empty()) {
    return;
  }
  std::unique_lock lock(mu_);
  // The run id is trimmed only for the blank check; the key is the id as given, so lookups must
  // spell it the same way.
  auto& stages = by_run_[std::string(run_id)];
  MergeTelemetry(stages[StageKey(stage_name)], obs);
}

std::optional<Map> JobTelemetryStore::Metadata(std::string_view run_id,
                                               std::string_view stage_name) const {
  if (TrimSpace(run_id).empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  auto run = by_run_.find(run_id);
  if (run == by_run_.end() || run->second.empty()) return std::nullopt;
  // The stage's own entry is used whole if it has anything; it is not mixed with the run-wide one.
  for (const std::string& key : {StageKey(stage_name), std::string("*")}) {
    auto it = run->second.find(key);
    if (it == run->second.end()) continue;
    Map m = Keys(it->second);
    if (!m.empty()) return m;
  }
  return std::nullopt;
}

// No lock is taken here, since UpdateFromObservation locks for each job and the mutex can't be
// locked twice by one thread. Jobs of the same stage merge into one entry, in the order of the
// map.
void JobTelemetryStore::RestoreFromRun(std::string_view run_id, const pipeline::HPCJobMap& jobs) {
  if (TrimSpace(run_id).empty() || jobs.empty()) return;
  for (const auto& [id, job] : jobs) {
    sandbox::JobObservation obs;
    obs.external_job_id = TrimSpace(job.job_id);
    obs.scheduler_type = TrimSpace(job.scheduler_type);
    if (obs.scheduler_type.empty()) obs.scheduler_type = hpc::profiles::Default().type;
    obs.job_name = TrimSpace(job.job_name);
    obs.queue_name = TrimSpace(job.queue_name);
    obs.native_status = TrimSpace(job.native_status);
    obs.normalized_status = TrimSpace(job.normalized_status);
    obs.submitted_at = TrimSpace(job.submitted_at);
    UpdateFromObservation(run_id, job.stage_name, obs);
  }
}

void JobTelemetryStore::ClearRun(std::string_view run_id) {
  std::unique_lock lock(mu_);
  if (auto it = by_run_.find(run_id); it != by_run_.end()) by_run_.erase(it);
}

Map MergeJobTelemetryMetadata(const JobTelemetryStore* store, std::string_view run_id,
                              std::string_view stage, Map metadata) {
  if (store == nullptr) return metadata;
  // A missing key reads as blank, so both are treated alike below.
  auto value = [&metadata](const char* key) {
    auto it = metadata.find(key);
    return it == metadata.end() ? std::string() : TrimSpace(it->second);
  };
  // Telemetry of an earlier job in the stage must not be shown as belonging to a submission that
  // failed.
  if (value("hpc_submission_failed") == "true") return metadata;
  // Either id key is enough: the metadata already names its job, and the stored entry may describe
  // another one.
  if (value("hpc_submission_source") == "submit_hpc_job_tool" &&
      (!value("external_job_id").empty() || !value("job_id").empty())) {
    return metadata;
  }
  auto telemetry = store->Metadata(run_id, stage);
  if (!telemetry) return metadata;
  // The caller's values win. A "running" status stays although the store says "queued", while a
  // blank queue name takes the stored "gpu".
  for (const auto& [key, v] : *telemetry) {
    auto it = metadata.find(key);
    if (it == metadata.end() || TrimSpace(it->second).empty()) metadata[key] = v;
  }
  return metadata;
}

}  // namespace korvanth::worker::hpctools
