/*
 * Translates what the submit flow knows about a job into the records and string maps the platform
 * receives. BuildTrackedHPCJobState makes the starting record from the specification, and
 * AddSubmissionKeys enlarges a caller's map in place once a job has been accepted.
 * UnresolvedSubmissionMetadata supplies a complete map of its own for the case where no job id
 * came back. No state is kept between calls, and ReportHPCSubmitFailure is the one function that
 * sends anything, through the reporter it is handed.
 */
#include "worker/hpctools/job_metadata.h"

#include <fmt/format.h>

#include "hpc/types.h"
#include "setup/tool_wrappers.h"
#include "util/text.h"

namespace korvanth::worker::hpctools {

pipeline::HPCJobState BuildTrackedHPCJobState(const hpc::HPCJobSpec& spec, std::string_view job_id,
                                              std::string_view run_id,
                                              std::string_view stage_run_id,
                                              std::string_view attempt_id,
                                              const TrackedJobOptions& options) {
  pipeline::HPCJobState job;
  job.job_id = std::string(job_id);
  job.run_id = std::string(run_id);
  job.stage_run_id = std::string(stage_run_id);
  job.attempt_id = std::string(attempt_id);
  job.stage_name = options.stage_name;
  // Trimmed here, so " slurm\n" is stored as "slurm"; the other options are copied as they stand.
  job.scheduler_type = TrimSpace(options.scheduler_type);
  job.job_name = spec.job_name;
  job.queue_name = spec.EffectiveQueue();
  job.account_name = spec.account;
  job.native_status = std::string(hpc::kNativeSubmitted);
  job.normalized_status = "queued";
  job.submitted_at = options.submitted_at;
  job.stdout_path = spec.output_path;
  job.stderr_path = spec.error_path;
  // For an inline job `script` holds the script's text, such as "echo hi", which must not end up
  // in a field read as a path.
  if (!spec.script_inline) job.submit_script_ref = spec.script;
  job.requested_memory = spec.memory;
  job.idempotency_key = options.idempotency_key;
  job.node_count = spec.nodes;
  job.gpu_count = spec.gpus;
  job.walltime_minutes = spec.walltime_minutes;
  return job;
}

void AddSubmissionKeys(Metadata& metadata, const Context& ctx, std::string_view idempotency_key,
                       std::string_view synopsis) {
  metadata["idempotency_key"] = std::string(idempotency_key);
  metadata["dispatch_status"] = "accepted";
  if (std::string id = setup::InvocationIDFromContext(ctx); !id.empty()) {
    metadata["submission_invocation_id"] = id;
  }
  auto evidence = setup::ToolInvocationEvidenceFromContextIfAny(ctx);
  // Written in either case, so a reader can rely on the key; the invocation id above is left out
  // when the context has none.
  metadata["attempt"] = std::to_string(evidence ? evidence->attempt : 0);
  if (evidence) {
    if (!evidence->retry_of_invocation_id.empty()) {
      metadata["retry_of_submission_invocation_id"] = evidence->retry_of_invocation_id;
    }
    // Three states: unset writes neither key, while an explicit false is still reported as "false"
    // with its source. The condition tests presence, the dereference below reads the value.
    if (evidence->required) {
      metadata["required"] = *evidence->required ? "true" : "false";
      metadata["required_source"] = evidence->required_source;
    }
  }
  if (!synopsis.empty()) metadata["submit_synopsis"] = std::string(synopsis);
}

Metadata UnresolvedSubmissionMetadata(std::string_view idempotency_key,
                                      std::string_view submit_stdout) {
  // Success of the command stands beside an unknown status because only reading the id failed: a
  // job may well exist.
  return Metadata{
      {"dispatch_status", "unknown"},
      {"native_status", "SUBMIT_RESULT_UNRESOLVED"},
      {"normalized_status", "unknown"},
      {"submission_command_succeeded", "true"},
      {"reconciliation_required", "true"},
      {"failure_phase", "job_id_extraction"},
      {"idempotency_key", std::string(idempotency_key)},
      {"submit_stdout", std::string(submit_stdout)},
  };
}

void ReportHPCSubmitFailure(hpcjobs::HPCTaskReporter* reporter, std::string_view task_id,
                            std::string_view run_id, std::string_view stage,
                            std::string_view reservation_ref, std::string_view message) {
  if (reporter == nullptr || TrimSpace(reservation_ref).empty()) return;
  // The status stays "running", so this notice does not end the task; the failure is carried by
  // the message and the metadata.
  reporter->SendStatusUpdate(task_id, run_id, "running", stage, message,
                             Metadata{
                                 {"hpc_submission_failed", "true"},
                                 {"hpc_submission_source", std::string(kSubmitToolSource)},
                                 {"hpc_quota_reservation_ref", std::string(reservation_ref)},
                             });
}

}  // namespace korvanth::worker::hpctools
