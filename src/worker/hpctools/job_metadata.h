// What the platform is told about a task's batch jobs: the tracked record a
// new submission starts from, the job snapshot of a TaskStatusUpdate, the
// keys the submit tool adds for a job it just placed, and the two notices of
// the submission flow (an accepted command without a job id, and a granted
// quota reservation that went unused).
//
// Every function builds a fresh map or record and never fails.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "hpc/jobspec.h"
#include "pipeline/hpc_records.h"
#include "util/context.h"
#include "util/time.h"
#include "worker/hpcjobs/cancel_tool.h"

namespace korvanth::worker::hpctools {

using Metadata = std::map<std::string, std::string>;

inline constexpr std::string_view kSubmitToolSource = "submit_hpc_job_tool";

struct TrackedJobOptions {
  std::string stage_name;
  std::string idempotency_key;
  std::string submitted_at;
  std::string scheduler_type;
};

// The run's record of a job built from its specification: identity, queue
// (EffectiveQueue), account, paths, resources, "SUBMITTED" / "queued"; the
// script path is kept only for a script given as a file.
pipeline::HPCJobState BuildTrackedHPCJobState(const hpc::HPCJobSpec& spec, std::string_view job_id,
                                              std::string_view run_id,
                                              std::string_view stage_run_id,
                                              std::string_view attempt_id,
                                              const TrackedJobOptions& options);

// hpcjobs::BuildHPCJobSnapshotMetadata, arguments in the submit tool's order.
inline Metadata BuildHPCJobSnapshotMetadata(Time observed, const pipeline::HPCJobState& job) {
  return hpcjobs::BuildHPCJobSnapshotMetadata(job, observed);
}

// The keys the submit tool adds to the snapshot of a job it placed: the
// idempotency key, "dispatch_status" accepted, the tool invocation's id,
// attempt ("0" without evidence), retry and required flags as the call's
// context carries them, and the plan's synopsis when there is one.
void AddSubmissionKeys(Metadata& metadata, const Context& ctx, std::string_view idempotency_key,
                       std::string_view synopsis);

// The notice of a submit command that exited 0 without a job id we could
// read: reconciliation is required before anyone retries.
Metadata UnresolvedSubmissionMetadata(std::string_view idempotency_key,
                                      std::string_view submit_stdout);

// Tells the platform that a granted quota reservation went unused; nothing
// without a reporter or with a blank reference.
void ReportHPCSubmitFailure(hpcjobs::HPCTaskReporter* reporter, std::string_view task_id,
                            std::string_view run_id, std::string_view stage,
                            std::string_view reservation_ref, std::string_view message);

}  // namespace korvanth::worker::hpctools
