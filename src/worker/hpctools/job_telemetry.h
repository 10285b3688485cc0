// Job telemetry: what the worker last knew of batch jobs a stage agent
// started with its own shell commands, kept per pipeline run and stage (the
// blank stage as the run-wide entry "*"), so every status update for that
// run and stage can carry it. In memory only; one store serves every task of
// the worker. Statuses only move forward by rank (queued < running < paused
// < completed = failed); unranked ones fill only a blank status.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pipeline/hpc_records.h"
#include "sandbox/job_observation.h"
#include "worker/hpcjobs/recovery.h"

namespace korvanth::worker::hpctools {

struct JobTelemetry {
  std::string external_job_id;
  std::string scheduler_type;
  std::string job_name;
  std::string queue_name;
  std::string node_list;
  std::string stdout_path;
  std::string stderr_path;
  std::string submit_script_ref;
  std::string native_status;
  std::string normalized_status;
  std::string submitted_at;
};

// 1 queued, 2 running, 3 paused, 4 completed or failed (trimmed, any case);
// 0 for anything else.
int JobStatusRank(std::string_view normalized_status);
// Whether `next` may replace `current`.
bool ShouldAdvanceJobStatus(std::string_view current, std::string_view next);

// The telemetry keys of one observation (fields trimmed), or none.
std::optional<std::map<std::string, std::string>> JobObservationMetadata(
    const sandbox::JobObservation& observation);

class JobTelemetryStore final : public hpcjobs::JobTelemetrySeeder {
 public:
  // Merges one observation into the run's entry for the stage; ignored for
  // a blank run id or an observation naming no job id, script, native
  // status or queue.
  void UpdateFromObservation(std::string_view run_id, std::string_view stage_name,
                             const sandbox::JobObservation& observation);
  // The keys of the stage's entry, else of the run-wide one; none when
  // neither has any.
  std::optional<std::map<std::string, std::string>> Metadata(std::string_view run_id,
                                                             std::string_view stage_name) const;
  // Seeds the store from a resumed run's persisted jobs.
  void RestoreFromRun(std::string_view run_id, const pipeline::HPCJobMap& jobs) override;
  // Forgets the run.
  void ClearRun(std::string_view run_id);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, JobTelemetry>, std::less<>> by_run_;
};

// The status-update metadata with the telemetry of the run and stage filled
// into keys that are absent or blank; unchanged without a store, for a
// failed submission, or for a submit-tool job that already names its id.
std::map<std::string, std::string> MergeJobTelemetryMetadata(
    const JobTelemetryStore* store, std::string_view run_id, std::string_view stage,
    std::map<std::string, std::string> metadata);

}  // namespace korvanth::worker::hpctools
